/* A host whose main thread ends the process with exit() while another thread is inside a call:
 * during a search, during a loop of starts and reads (with a third thread waiting on the
 * library lock) and during a loop of opens, searches and closes; on one unit and on a chain.
 * While another thread asks the sampling speed again and again, before any search (each call
 * waits for one) and during a recording: the exit ends at once and stops the recording.
 * A host whose SIGTERM handler calls exit() (a common pattern, though exit is not
 * async-signal-safe), signalled while its main thread and a second thread call the library in a
 * loop: the handler runs on whichever thread the signal lands on, anywhere inside a call. A host
 * whose own exit handler, run after the library's exit work, records and reads: its reads wait
 * for their scans as anywhere else. So do those of an exit handler registered after the first
 * open (it runs before the library's exit work, which stops its recording) and of a static
 * object's destructor (registered before the library loads, it runs after all of the library's
 * exit work, and stops and closes itself), on the units whose start reads on the calling
 * thread. Each case runs in many child processes, each ending at another moment, several side
 * by side; every child must end, with the status it gave exit(), and write nothing to stderr.
 * A host whose SIGTERM handler calls exit() while its main thread is inside a call, during a
 * recording: inside a level, a record file or a fire sent to an output, a search that deletes
 * the units it found before, a read waiting for its scans, a settings load. The thread raises the
 * signal itself at a step of the call (a trace line written, a file of the call opened, the
 * read's wait), so the handler runs inside the call every time. Its exit handler registered
 * after the first open and a static object's destructor call the library again: every call
 * returns at once (true from the open and the close, 7 from the others), and the process ends
 * at once with the handler's status.
 * Usage: exit_host LIBRARY                        runs every case
 *        exit_host LIBRARY CASE DELAY_MS TRACE   one child: runs CASE, exits after DELAY_MS; its
 *                                                 open names the trace log TRACE ("-": none) */
#define _GNU_SOURCE /* memmem, pthread_cond_clockwait, RTLD_NEXT */
#define HOST_NAME "exit_host"
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "host_api.h"
#include "in_call.h"

extern char** environ;

/* Runs per case: enough to end inside each kind of call; a child under a sanitizer starts
 * slowly, and the sanitizer reports the first fault it meets. */
#if defined(__SANITIZE_THREAD__)
enum { kRuns = 2 };
#elif defined(__SANITIZE_ADDRESS__)
enum { kRuns = 4 };
#else
enum { kRuns = 12 };
#endif
enum { kExitStatus = 37, kSignalStatus = 41 };
/* A child that has not ended by then hangs. */
static const double kChildSeconds = 60.0;
/* How long the library's exit work may take where nothing makes it wait: far less than its 5 s
 * wait for the calls under way, which a call that never leaves costs in full. */
static const double kPromptExitSeconds = 3.0;

enum {
  kTraced = 1, /* the child's trace log shows its last recording stopped and closed */
  kPrompt = 2, /* the library's exit work ends well inside its wait */
  kInCall = 4, /* the signal's handler exits inside the call the case names, at `landing` */
};

typedef struct {
  const char* name;
  const char* units;
  int checks;
  Landing landing;
  const char* needle;
} Case;

static const Case kCases[] = {
    {"search", "QLT918", 0, kNowhere, NULL},
    {"search", "QLT610,QLT610", 0, kNowhere, NULL},
    {"start", "QLT918", 0, kNowhere, NULL},
    {"start", "QLT610,QLT610", 0, kNowhere, NULL},
    {"openclose", "QLT918", 0, kNowhere, NULL},
    {"openclose", "QLT610,QLT610", 0, kNowhere, NULL},
    {"speedsearch", "QLT918", kPrompt, kNowhere, NULL},
    {"speedloop", "QLT918", kPrompt | kTraced, kNowhere, NULL},
#if !defined(__SANITIZE_THREAD__) /* its runtime reports the exit's frees inside a signal handler */
    {"sigterm", "QLT918", 0, kNowhere, NULL},
#endif
    {"handler", "QLT918", 0, kNowhere, NULL},
    /* The families whose start reads their pipe empty on the calling thread. */
    {"late", "QX-VX", kTraced, kNowhere, NULL},
    {"late", "VU-RA-517", kTraced, kNowhere, NULL},
    {"late", "QX-T4N", kTraced, kNowhere, NULL},
    {"static", "QX-VX", kTraced, kNowhere, NULL},
    {"static", "VU-RA-517", kTraced, kNowhere, NULL},
    {"static", "QX-T4N", kTraced, kNowhere, NULL},
#if !defined(__SANITIZE_THREAD__) /* as "sigterm" */
    /* Inside the output calls of a recording, at their first trace line (the trace log's lock
     * held). */
    {"SetAnalogOutputValue", "QLT918", kInCall | kPrompt, kAtTraceLine, NULL},
    {"RefireAnalogOutput", "QLT918", kInCall | kPrompt, kAtTraceLine, NULL},
    {"SetAnalogOutputSequence", "QLT918", kInCall | kPrompt, kAtFile, ".record.txt"},
    /* A search during a recording, as it closes the units it found before. */
    {"FindHardware", "QLT918", kInCall | kPrompt, kAtTraceLine, "CloseUsbDev"},
    {"FindHardware", "QLT610,QLT610", kInCall | kPrompt, kAtTraceLine, "CloseUsbDev"},
    {"ReadDataFromDevice", "QLT918", kInCall | kPrompt, kAtWait, NULL},
    {"ReadDataFromDevice", "QLT610,QLT610", kInCall | kPrompt, kAtWait, NULL},
    {"LoadConfiguration", "QLT918", kInCall | kPrompt, kAtFile, ".settings.zip"},
#endif
};

static void Find(void) {
  int model = 0;
  char name[32], instance[32];
  (void)g_api.find(&model, name, sizeof name, instance, sizeof instance);
}

static void* SearchLoop(void* arg) {
  (void)arg;
  for (;;) Find();
  return NULL;
}

static void* StartLoop(void* arg) {
  (void)arg;
  static float values[kScans * kMaxChannels];
  for (;;) {
    (void)g_api.start(kScans);
    for (int i = 0; i < 2; ++i) {
      int n = kScans, marker = -1;
      char mark[16];
      (void)g_api.read(&n, &marker, mark, sizeof mark, values, kScans * kMaxChannels);
    }
  }
  return NULL;
}

/* Waits on the library lock while the start loop holds it. */
static void* InfoLoop(void* arg) {
  (void)arg;
  for (;;) {
    float speed = 0;
    int channels = 0;
    (void)g_api.info(&speed, &channels);
  }
  return NULL;
}

/* Asks the sampling speed again and again: before a search each call waits for one. */
static void* SpeedLoop(void* arg) {
  (void)arg;
  for (;;) {
    float speed = 0, unit = 0;
    char flag = 0;
    (void)g_api.speed(&speed, &unit, &flag);
  }
  return NULL;
}

static void* OpenCloseLoop(void* arg) {
  (void)arg;
  for (;;) {
    (void)g_api.open(NULL);
    Find();
    (void)g_api.close();
  }
  return NULL;
}

/* An exit from inside a call leaves the UI toolkit up, as it was (the call never resumes): its
 * allocations go with the process, and a leak check would report them. */
static volatile sig_atomic_t g_exitFromHandler;
int __lsan_is_turned_off(void);
__attribute__((visibility("default"))) int __lsan_is_turned_off(void) { return g_exitFromHandler; }

/* When the process's exit began; checked by a handler registered before the library loaded,
 * which runs after all of the library's exit work. */
static double g_exitCalled;

/* The signal's handler: ends the process with its own status, from inside any call. */
static void ExitOnSignal(int signo) {
  (void)signo;
  g_exitFromHandler = 1;
  g_exitCalled = Now();
  exit(kSignalStatus);
}

/* Sends the process SIGTERM after `arg` microseconds; the signal lands on a thread that does not
 * block it: the main thread or the info loop (when it runs), inside a call or between two. */
static void* SignalLater(void* arg) {
  const long us = (long)(size_t)arg;
  struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  kill(getpid(), SIGTERM);
  return NULL;
}

/* The main thread's loop under the signal: a read of one scan, then the sampling info again and
 * again for as long (calls that allocate nothing, so that the exit's own frees never wait for an
 * allocation the signal stopped). */
static void SignalledLoop(int delayUs, bool infoLoop) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ExitOnSignal;
  sigaction(SIGTERM, &action, NULL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_t t;
  /* The sender blocks the signal, the info loop does not. */
  pthread_sigmask(SIG_BLOCK, &term, NULL);
  if (pthread_create(&t, NULL, SignalLater, (void*)(size_t)delayUs) != 0) _exit(3);
  pthread_sigmask(SIG_UNBLOCK, &term, NULL);
  if (infoLoop && pthread_create(&t, NULL, InfoLoop, NULL) != 0) _exit(3);
  static float values[kScans * kMaxChannels];
  for (;;) {
    int n = 1, marker = -1;
    char mark[16];
    const double read = Now();
    (void)g_api.read(&n, &marker, mark, sizeof mark, values, kMaxChannels);
    const double until = 2 * Now() - read;
    while (Now() < until) {
      float speed = 0;
      int channels = 0;
      (void)g_api.info(&speed, &channels);
    }
  }
}

/* The host's exit handler, registered before the first open: it runs after the library's exit
 * work, on the exiting thread, records afresh and reads. Each read waits for its scans; one that
 * returns without them (a wait that still gave way to the exit) ends the process with 2. The
 * recording is left running: the library's last exit handler stops it. */
static void RecordInExitHandler(void) {
  static float values[kScans * kMaxChannels];
  int model = 0;
  char name[32], instance[32];
  if (!g_api.open(NULL) || g_api.find(&model, name, sizeof name, instance, sizeof instance) != 0 ||
      g_api.start(kScans) != 0) {
    fprintf(stderr, HOST_NAME ": the exit handler cannot record\n");
    _exit(2);
  }
  for (int i = 0; i < 3; ++i) {
    int n = kScans, marker = -1;
    char mark[16];
    const int r = g_api.read(&n, &marker, mark, sizeof mark, values, kScans * kMaxChannels);
    if (r != 0 || n != kScans) {
      fprintf(stderr, HOST_NAME ": read %d of the exit handler returned %d with %d scans, not %d\n", i, r, n,
              kScans);
      _exit(2);
    }
  }
}

/* A static object's destructor, registered as the object is built before the library loads: it
 * runs after all of the library's exit work, records and reads as the exit handler above, then
 * stops and closes. */
static void RecordInStaticDestructor(void) {
  if (g_api.open == NULL) return; /* the child failed before it loaded the library */
  RecordInExitHandler();
  if (g_api.stop() != 0 || !g_api.close()) {
    fprintf(stderr, HOST_NAME ": the static destructor's stop or close failed\n");
    _exit(2);
  }
}

static void CheckPromptExit(void) {
  const double took = Now() - g_exitCalled;
  if (took > kPromptExitSeconds) {
    fprintf(stderr, HOST_NAME ": the library's exit work took %.1f s\n", took);
    _exit(4);
  }
}

/* At the armed step of the main thread's call: the signal, whose handler then runs inside the
 * call at that step. */
static void RaiseSignal(void) { raise(SIGTERM); }

/* Registered after the first open: runs before the library's exit work. */
static void StopAndCloseInLateHandler(void) {
  CallEveryExport("the exit handler registered after the first open", kPromptExitSeconds);
}
/* A static object's destructor: registered before the library loads, it runs after all of the
 * library's exit work. */
static void StopAndCloseInStaticDestructor(void) {
  if (g_api.open != NULL) CallEveryExport("the static destructor", kPromptExitSeconds);
}

static int WriteFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  CHECK(f != NULL && fputs(text, f) >= 0 && fclose(f) == 0, "cannot write %s", path);
  return 0;
}

/* One child: records, then calls `c->name` with the signal armed at the case's step; the
 * signal's handler ends the process. A call that returns has not met its step. */
static int InCallChild(const char* library, const Case* c, const char* trace) {
  atexit(CheckPromptExit);
  atexit(StopAndCloseInStaticDestructor);
  NameFiles(trace);
  CHECK(WriteFile(g_settingsPath, "not read\n") == 0 && WriteFile(g_recordPath, "not read\n") == 0, "no files");
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  CHECK(LookUpApi(lib, &g_api) == 0 && LookUpMore(lib) == 0, "exports missing");
  CHECK(g_api.open(trace), "open failed");
  Find();
  CHECK(g_api.start(kScans) == 0, "start failed");
  atexit(StopAndCloseInLateHandler);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ExitOnSignal;
  sigaction(SIGTERM, &action, NULL);
  static float values[kScans * kMaxChannels];
  int model = 0, n = kScans, marker = -1, r = 0;
  char t1[32], t2[32];
  g_atLanding = RaiseSignal;
  g_callingThread = pthread_self();
  g_needle = c->needle;
  atomic_store(&g_landing, (int)c->landing);
  if (strcmp(c->name, "SetAnalogOutputValue") == 0) r = g_more.level(0, 1.0f);
  else if (strcmp(c->name, "RefireAnalogOutput") == 0) r = g_more.refire(0);
  else if (strcmp(c->name, "SetAnalogOutputSequence") == 0) r = g_more.sequence(0, g_recordPath);
  else if (strcmp(c->name, "FindHardware") == 0) r = g_api.find(&model, t1, sizeof t1, t2, sizeof t2);
  else if (strcmp(c->name, "ReadDataFromDevice") == 0)
    r = g_api.read(&n, &marker, t1, sizeof t1, values, kScans * kMaxChannels);
  else if (strcmp(c->name, "LoadConfiguration") == 0) r = g_more.load(g_settingsPath);
  else CHECK(0, "unknown call %s", c->name);
  atomic_store(&g_landing, 0);
  CHECK(0, "%s returned %d: the signal did not land inside it", c->name, r);
}

/* One child: the case's threads run, and the main thread ends the process after `delayMs`. */
static int Child(const char* library, const char* name, int delayMs, const char* trace) {
  for (size_t k = 0; k < sizeof kCases / sizeof kCases[0]; ++k)
    if ((kCases[k].checks & kInCall) && strcmp(kCases[k].name, name) == 0)
      return InCallChild(library, &kCases[k], trace);
  if (strcmp(name, "speedsearch") == 0 || strcmp(name, "speedloop") == 0) atexit(CheckPromptExit);
  if (strcmp(name, "static") == 0) atexit(RecordInStaticDestructor);
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  CHECK(LookUpApi(lib, &g_api) == 0, "exports missing");
  pthread_t t;
  if (strcmp(name, "search") == 0) {
    CHECK(g_api.open(NULL), "open failed");
    CHECK(pthread_create(&t, NULL, SearchLoop, NULL) == 0, "no thread");
  } else if (strcmp(name, "start") == 0) {
    CHECK(g_api.open(NULL), "open failed");
    Find();
    CHECK(pthread_create(&t, NULL, StartLoop, NULL) == 0, "no thread");
    CHECK(pthread_create(&t, NULL, InfoLoop, NULL) == 0, "no thread");
  } else if (strcmp(name, "sigterm") == 0) {
    CHECK(g_api.open(NULL), "open failed");
    Find();
    CHECK(g_api.start(kScans) == 0, "start failed");
    /* Every other run alone, its calls back to back; the others beside a second caller. */
    SignalledLoop(delayMs * 100, delayMs % 2 == 0); /* ends in the handler */
  } else if (strcmp(name, "handler") == 0) {
    atexit(RecordInExitHandler);
    CHECK(g_api.open(NULL), "open failed");
    Find();
    CHECK(pthread_create(&t, NULL, StartLoop, NULL) == 0, "no thread");
  } else if (strcmp(name, "speedsearch") == 0) {
    CHECK(g_api.open(trace), "open failed");
    CHECK(pthread_create(&t, NULL, SpeedLoop, NULL) == 0, "no thread");
  } else if (strcmp(name, "speedloop") == 0) {
    CHECK(g_api.open(trace), "open failed");
    Find();
    CHECK(g_api.start(kScans) == 0, "start failed");
    CHECK(pthread_create(&t, NULL, SpeedLoop, NULL) == 0, "no thread");
  } else if (strcmp(name, "late") == 0 || strcmp(name, "static") == 0) {
    /* The main thread records before the exit: its start reads on this thread as well. */
    CHECK(g_api.open(trace), "open failed");
    Find();
    CHECK(g_api.start(kScans) == 0, "start failed");
    /* After the first open: runs before the library's exit work. */
    if (strcmp(name, "late") == 0) atexit(RecordInExitHandler);
  } else {
    CHECK(strcmp(name, "openclose") == 0, "unknown case %s", name);
    CHECK(pthread_create(&t, NULL, OpenCloseLoop, NULL) == 0, "no thread");
  }
  SleepMs(delayMs);
  g_exitCalled = Now();
  exit(kExitStatus);
}

/* Starts one child that runs case `c` and exits after `delayMs`; its trace log goes to `trace`. */
static int StartChild(const char* self, const char* library, const Case* c, int delayMs, const char* trace,
                      pid_t* pid) {
  char delay[16];
  snprintf(delay, sizeof delay, "%d", delayMs);
  unlink(trace);
  char* argv[] = {(char*)self, (char*)library, (char*)c->name, delay,
                  (char*)((c->checks & (kTraced | kInCall)) ? trace : "-"), NULL};
  setenv("QLTDAQ_EMULATE", c->units, 1);
  CHECK(posix_spawn(pid, self, NULL, NULL, argv, environ) == 0, "cannot start a child");
  return 0;
}

/* 0 when the child ended with the status it gave, and its trace log (at `trace`) shows its last
 * recording stopped and closed where the case says so. */
static int CheckChild(const Case* c, int delayMs, const char* trace, bool ended, int status) {
  CHECK(ended, "%s on %s, exit after %d ms: the process did not end", c->name, c->units, delayMs);
  const int expected = strcmp(c->name, "sigterm") == 0 || (c->checks & kInCall) ? kSignalStatus : kExitStatus;
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == expected,
        "%s on %s, exit after %d ms: ended with %s %d, not status %d", c->name, c->units, delayMs,
        WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
        expected);
  CHECK(!(c->checks & kTraced) || StoppedAndClosedAfterStart(trace),
        "%s on %s, exit after %d ms: the trace log shows no stop and close after the last start", c->name, c->units,
        delayMs);
  return 0;
}

/* Children at once: each waits mostly on its units' pace and its own delay, not on the processor. */
enum { kSideBySide = 8 };
enum { kCaseCount = sizeof kCases / sizeof kCases[0], kMaxRuns = kCaseCount * kRuns };

/* A child's trace log and the files of its calls, beside one another in the host's folder. */
static void NameTrace(char* trace, size_t size, const char* dir, int run) {
  snprintf(trace, size, "%s/trace-%d.txt", dir, run);
}
static void RemoveFiles(const char* trace) {
  char path[4096];
  unlink(trace);
  snprintf(path, sizeof path, "%s.settings.zip", trace);
  unlink(path);
  snprintf(path, sizeof path, "%s.record.txt", trace);
  unlink(path);
}

int main(int argc, char** argv) {
  ResolveNextDefinitions();
  if (argc == 5) return Child(argv[1], argv[2], atoi(argv[3]), strcmp(argv[4], "-") == 0 ? NULL : argv[4]);
  CHECK(argc == 2, "usage: exit_host LIBRARY [CASE DELAY_MS TRACE]");
  char dir[] = "/tmp/exit_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  /* Every run of every case, each in a child of its own, several side by side. */
  struct {
    int k, delayMs;
  } runs[kMaxRuns];
  int count = 0, total[kCaseCount], left[kCaseCount];
  double started[kCaseCount];
  for (int k = 0; k < kCaseCount; ++k) {
    /* A host exit handler's reads depend on no moment of the exit: a few runs hold them. */
    const bool inHandler = strcmp(kCases[k].name, "handler") == 0 || strcmp(kCases[k].name, "late") == 0 ||
                           strcmp(kCases[k].name, "static") == 0;
    /* A signal raised inside the call lands at the same step every time. */
    total[k] = left[k] = (kCases[k].checks & kInCall) ? 1 : inHandler ? (kRuns + 3) / 4 : kRuns;
    started[k] = 0.0;
    for (int run = 0; run < total[k]; ++run) {
      /* Spread over the first calls (the toolkit's start among them) and the loops after them;
       * a signal, in tenths of a millisecond, over the first loops (their starts included). */
      runs[count].k = k;
      runs[count++].delayMs = 5 + (run * 37) % 150;
    }
  }
  ChildSet children = {.n = 0};
  char trace[sizeof dir + 32];
  int failed = 0, next = 0;
  for (;;) {
    while (!failed && next < count && children.n < kSideBySide) {
      const int k = runs[next].k;
      if (started[k] == 0.0) started[k] = Now();
      NameTrace(trace, sizeof trace, dir, next);
      pid_t pid;
      failed = StartChild(argv[0], argv[1], &kCases[k], runs[next].delayMs, trace, &pid);
      if (!failed && !WatchChild(&children, pid, kChildSeconds, next)) failed = 1;
      ++next;
    }
    int run = 0, status = 0;
    bool ended = false;
    if (!ReapChild(&children, &run, &status, &ended)) break;
    const int k = runs[run].k;
    NameTrace(trace, sizeof trace, dir, run);
    if (CheckChild(&kCases[k], runs[run].delayMs, trace, ended, status) != 0) failed = 1;
    RemoveFiles(trace);
    if (--left[k] == 0 && !failed)
      printf(HOST_NAME ": %s on %s: %d exits, %.1f s\n", kCases[k].name, kCases[k].units, total[k],
             Now() - started[k]);
  }
  rmdir(dir);
  return failed;
}

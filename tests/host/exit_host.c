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
 * thread. Each case runs in many child processes, each ending at another moment; every child
 * must end, with the status it gave exit(), and write nothing to stderr.
 * Usage: exit_host LIBRARY                        runs every case
 *        exit_host LIBRARY CASE DELAY_MS TRACE   one child: runs CASE, exits after DELAY_MS; its
 *                                                 open names the trace log TRACE ("-": none) */
#define HOST_NAME "exit_host"
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "host_api.h"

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
enum { kExitStatus = 37, kSignalStatus = 41, kScans = 8, kMaxChannels = 256 };
/* A child that has not ended by then hangs. */
static const double kChildSeconds = 60.0;
/* How long the library's exit work may take where nothing makes it wait: far less than its 5 s
 * wait for the calls under way, which a call that never leaves costs in full. */
static const double kPromptExitSeconds = 3.0;

enum {
  kTraced = 1, /* the child's trace log shows its last recording stopped and closed */
  kPrompt = 2, /* the library's exit work ends well inside its wait */
};

typedef struct {
  const char* name;
  const char* units;
  int checks;
} Case;

static const Case kCases[] = {
    {"search", "QLT918", 0},
    {"search", "QLT610,QLT610", 0},
    {"start", "QLT918", 0},
    {"start", "QLT610,QLT610", 0},
    {"openclose", "QLT918", 0},
    {"openclose", "QLT610,QLT610", 0},
    {"speedsearch", "QLT918", kPrompt},
    {"speedloop", "QLT918", kPrompt | kTraced},
#if !defined(__SANITIZE_THREAD__) /* its runtime reports the exit's frees inside a signal handler */
    {"sigterm", "QLT918", 0},
#endif
    {"handler", "QLT918", 0},
    /* The families whose start reads their pipe empty on the calling thread. */
    {"late", "QX-VX", kTraced},
    {"late", "VU-RA-517", kTraced},
    {"late", "QX-T4N", kTraced},
    {"static", "QX-VX", kTraced},
    {"static", "VU-RA-517", kTraced},
    {"static", "QX-T4N", kTraced},
};

static HostApi g_api;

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

/* The signal's handler: ends the process with its own status, from inside any call. */
static void ExitOnSignal(int signo) {
  (void)signo;
  g_exitFromHandler = 1;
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

/* When the main thread called exit(); checked by a handler registered before the library
 * loaded, which runs after all of the library's exit work. */
static double g_exitCalled;
static void CheckPromptExit(void) {
  const double took = Now() - g_exitCalled;
  if (took > kPromptExitSeconds) {
    fprintf(stderr, HOST_NAME ": the library's exit work took %.1f s\n", took);
    _exit(4);
  }
}

/* One child: the case's threads run, and the main thread ends the process after `delayMs`. */
static int Child(const char* library, const char* name, int delayMs, const char* trace) {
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

/* Runs one child to its end; 0 when it ended with the status it gave, and its trace log (at
 * `trace`) shows its last recording stopped and closed where the case says so. */
static int RunChild(const char* self, const char* library, const Case* c, int delayMs, const char* trace) {
  char delay[16];
  snprintf(delay, sizeof delay, "%d", delayMs);
  unlink(trace);
  char* argv[] = {(char*)self, (char*)library, (char*)c->name, delay, (char*)((c->checks & kTraced) ? trace : "-"),
                  NULL};
  setenv("QLTDAQ_EMULATE", c->units, 1);
  pid_t pid;
  CHECK(posix_spawn(&pid, self, NULL, NULL, argv, environ) == 0, "cannot start a child");
  int status = 0;
  const double until = Now() + kChildSeconds;
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Now() < until) SleepMs(5);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    CHECK(0, "%s on %s, exit after %d ms: the process did not end", c->name, c->units, delayMs);
  }
  CHECK(done == pid, "waitpid failed");
  const int expected = strcmp(c->name, "sigterm") == 0 ? kSignalStatus : kExitStatus;
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == expected,
        "%s on %s, exit after %d ms: ended with %s %d, not status %d", c->name, c->units, delayMs,
        WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
        expected);
  CHECK(!(c->checks & kTraced) || StoppedAndClosedAfterStart(trace),
        "%s on %s, exit after %d ms: the trace log shows no stop and close after the last start", c->name, c->units,
        delayMs);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5) return Child(argv[1], argv[2], atoi(argv[3]), strcmp(argv[4], "-") == 0 ? NULL : argv[4]);
  CHECK(argc == 2, "usage: exit_host LIBRARY [CASE DELAY_MS TRACE]");
  char dir[] = "/tmp/exit_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  char trace[sizeof dir + 16];
  snprintf(trace, sizeof trace, "%s/trace.txt", dir);
  int failed = 0;
  for (size_t k = 0; k < sizeof kCases / sizeof kCases[0] && !failed; ++k) {
    const double started = Now();
    /* A host exit handler's reads depend on no moment of the exit: a few runs hold them. */
    const bool inHandler = strcmp(kCases[k].name, "handler") == 0 || strcmp(kCases[k].name, "late") == 0 ||
                           strcmp(kCases[k].name, "static") == 0;
    const int runs = inHandler ? (kRuns + 3) / 4 : kRuns;
    for (int run = 0; run < runs && !failed; ++run) {
      /* Spread over the first calls (the toolkit's start among them) and the loops after them;
       * a signal, in tenths of a millisecond, over the first loops (their starts included). */
      const int delayMs = 5 + (run * 37) % 150;
      failed = RunChild(argv[0], argv[1], &kCases[k], delayMs, trace);
    }
    if (!failed)
      printf(HOST_NAME ": %s on %s: %d exits, %.1f s\n", kCases[k].name, kCases[k].units, runs, Now() - started);
  }
  unlink(trace);
  rmdir(dir);
  return failed;
}

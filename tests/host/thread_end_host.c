/* A host whose thread, or whole process, ends inside a call during a recording.
 * A thread cancelled (pthread_cancel) inside a read waiting for its scans, on one unit and on a
 * chain, or ended there by pthread_exit from a signal handler: the thread ends inside the read,
 * and the process records on: its other thread reads, sets the level, stops and closes as
 * before. A thread cancelled anywhere else inside a call (a level, a search or a close as it
 * tears its units down, a settings load, a record load, a stop, a digital output) ends once the
 * call has returned, at its own next cancellation point; the process records on, or searches
 * and records again after a search or a close. A thread of the asynchronous cancel type
 * cancelled inside a search, a start, a level, a stop or a close ends as the call's work is
 * done, without returning from it, and the process records on in the same way. So do threads
 * of the asynchronous type that loop a fast call (the channel counts, an output's range, the
 * sampling info, a level), each cancelled wherever the loop is, hundreds of times over.
 * A signal handler that calls quick_exit inside each call the exit host lands in, with an
 * at_quick_exit handler that calls the library; and one that calls exit there, with a
 * thread-local built after the thread's first call whose destructor calls the library: every
 * such call returns at once (true from the open and the close, 7 from every other, no out-value
 * written, no trace line), and the process ends at once with the handler's status.
 * The calling thread raises the signal, or cancels itself, at a step of the call (a trace line
 * written, a file of the call opened, the read's wait), so the end lands inside the call every
 * time. Each case is a child process of its own; they run side by side, and the host waits for
 * each to end (a child that hangs is ended by its own alarm).
 * Usage: thread_end_host LIBRARY */
#define _GNU_SOURCE /* memmem, pthread_cond_clockwait, RTLD_NEXT, quick_exit */
#define HOST_NAME "thread_end_host"
#include "host_api.h"
#include "in_call.h"

/* Scans a read takes (and the case's read asks): far more than a unit sends between the start
 * and the read on a loaded machine, so that the read waits. */
enum { kSignalStatus = 41, kChildSeconds = 100, kReadScans = 4096 };
/* How long the calls of the handler or destructor may take, all together: they return at once. */
static const double kPromptSeconds = 3.0;

typedef enum {
  kCancel,      /* the calling thread is cancelled */
  kCancelAsync, /* the calling thread, of the asynchronous cancel type, is cancelled */
  kThreadExit,  /* a signal handler ends the calling thread with pthread_exit */
  kQuickExit,   /* a signal handler calls quick_exit; an at_quick_exit handler calls the library */
  kThreadLocal, /* a signal handler calls exit; a thread-local's destructor calls the library */
  kCancelLoop,  /* threads of the asynchronous type looping the call, each cancelled wherever it is */
} End;

typedef struct {
  End end;
  const char* call;
  const char* units;
  Landing landing;
  const char* needle;
} Case;

static const Case kCases[] = {
#if !defined(__SANITIZE_ADDRESS__)
    /* Under ASan a cancel that acts inside the library ends in a report of the sanitizer's own:
     * the unwind from the C library's cancellation point leaves the instrumented frames it passes
     * poisoned below the handler, and the runtime, as it unpoisons the stack before the unwind
     * resumes, has its sigaltstack interceptor check a local of its own there. pthread_exit from
     * a signal handler in the same wait unwinds through the same calls under ASan. */
    {kCancel, "ReadDataFromDevice", "QLT918", kAtWait, NULL},
    {kCancel, "ReadDataFromDevice", "QLT610,QLT610", kAtWait, NULL},
    {kCancelAsync, "ReadDataFromDevice", "QLT918", kAtWait, NULL},
#endif
    /* Cancels that act once the call has returned. */
    {kCancel, "SetAnalogOutputValue", "QLT918", kAtTraceLine, NULL},
    {kCancel, "SetAnalogOutputValue", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancel, "SetAnalogOutputSequence", "QLT918", kAtFile, ".record.txt"},
    {kCancel, "SetAnalogOutputSequence", "QLT918", kAtTraceLine, NULL},
    {kCancel, "LoadConfiguration", "QLT918", kAtFile, ".settings.zip"},
    {kCancel, "LoadConfiguration", "QLT918", kAtTraceLine, NULL},
    {kCancel, "StopAcq", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancel, "StartAcq", "QLT918,QLT610", kAtTraceLine, NULL},
    /* A search at its first trace line (the probe's), as it closes the units it found before, and
     * a close as it tears its units down. */
    {kCancel, "FindHardware", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancel, "FindHardware", "QLT610,QLT610", kAtTraceLine, "CloseUsbDev"},
    {kCancel, "FindHardware", "QLT918", kAtTraceLine, "CloseUsbDev"},
    {kCancel, "CloseQueltDevice", "QLT918", kAtTraceLine, "CloseUsbDev"},
    /* A thread of the asynchronous type: its cancel acts once the call's work is done, and the
     * thread ends there without returning from the call. */
    {kCancelAsync, "FindHardware", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancelAsync, "FindHardware", "QLT610,QLT610", kAtTraceLine, "CloseUsbDev"},
    {kCancelAsync, "StartAcq", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancelAsync, "SetAnalogOutputValue", "QLT918", kAtTraceLine, NULL},
    {kCancelAsync, "SetAnalogOutputValue", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancelAsync, "StopAcq", "QLT918,QLT610", kAtTraceLine, NULL},
    {kCancelAsync, "CloseQueltDevice", "QLT918", kAtTraceLine, "CloseUsbDev"},
#if !defined(__SANITIZE_THREAD__)
    /* Threads of the asynchronous type looping a fast call, cancelled over and over wherever the
     * loop is: each ends there, and the process records on. Not under TSan: its instrumentation
     * gives every C++ function, the library's among them, a clean-up that an unwind begun at an
     * instruction other than a call cannot pass, so such a cancel ends any process there. */
    {kCancelLoop, "GetNumChannels", "QLT918", kNowhere, NULL},
    {kCancelLoop, "GetAnalogOutputVoltageRange", "QLT918", kNowhere, NULL},
    {kCancelLoop, "GetCurrentSamplingInfo", "QLT918", kNowhere, NULL},
    {kCancelLoop, "SetAnalogOutputValue", "QLT918,QLT610", kNowhere, NULL},
#endif
#if !defined(__SANITIZE_THREAD__)
    /* The cases a signal handler ends: TSan's runtime runs a handler at a safe point of its own,
     * not where the signal was raised, and reports what an ending thread or process frees there.
     * A handler's pthread_exit is defined only in a read's wait. */
#if !defined(__SANITIZE_ADDRESS__)
    {kThreadExit, "ReadDataFromDevice", "QLT918", kAtWait, NULL},
    {kThreadExit, "ReadDataFromDevice", "QLT610,QLT610", kAtWait, NULL},
#endif
    /* Inside the output calls of a recording, at their first trace line (the trace log's lock
     * held), a search as it closes the units it found before, a read waiting for its scans and
     * a settings load. */
    {kQuickExit, "SetAnalogOutputValue", "QLT918", kAtTraceLine, NULL},
    {kQuickExit, "RefireAnalogOutput", "QLT918", kAtTraceLine, NULL},
    {kQuickExit, "SetAnalogOutputSequence", "QLT918", kAtFile, ".record.txt"},
    {kQuickExit, "FindHardware", "QLT918", kAtTraceLine, "CloseUsbDev"},
    {kQuickExit, "FindHardware", "QLT610,QLT610", kAtTraceLine, "CloseUsbDev"},
    {kQuickExit, "ReadDataFromDevice", "QLT918", kAtWait, NULL},
    {kQuickExit, "ReadDataFromDevice", "QLT610,QLT610", kAtWait, NULL},
    {kQuickExit, "LoadConfiguration", "QLT918", kAtFile, ".settings.zip"},
    {kThreadLocal, "SetAnalogOutputValue", "QLT918", kAtTraceLine, NULL},
    {kThreadLocal, "FindHardware", "QLT610,QLT610", kAtTraceLine, "CloseUsbDev"},
    {kThreadLocal, "ReadDataFromDevice", "QLT918", kAtWait, NULL},
    {kThreadLocal, "ReadDataFromDevice", "QLT610,QLT610", kAtWait, NULL},
    {kThreadLocal, "LoadConfiguration", "QLT918", kAtFile, ".settings.zip"},
#endif
};
enum { kNumCases = sizeof kCases / sizeof kCases[0] };
static const char* const kEndNames[] = {"pthread_cancel", "asynchronous pthread_cancel", "pthread_exit", "quick_exit",
                                        "thread-local", "asynchronous pthread_cancel in a loop"};

/* ---- The calls ---- */

static float g_values[kReadScans * kMaxChannels];

/* Makes the case's call; its result (a call that returns has not met its step). */
static int MakeCall(const char* call) {
  int model = 0, marker = -1;
  int n = kReadScans;
  char t1[32], t2[32];
  if (strcmp(call, "SetAnalogOutputValue") == 0) return g_more.level(0, 1.0f);
  if (strcmp(call, "RefireAnalogOutput") == 0) return g_more.refire(0);
  if (strcmp(call, "SetAnalogOutputSequence") == 0) return g_more.sequence(0, g_recordPath);
  if (strcmp(call, "FindHardware") == 0) return g_api.find(&model, t1, sizeof t1, t2, sizeof t2);
  if (strcmp(call, "ReadDataFromDevice") == 0)
    return g_api.read(&n, &marker, t1, sizeof t1, g_values, (int)(sizeof g_values / sizeof g_values[0]));
  if (strcmp(call, "LoadConfiguration") == 0) return g_more.load(g_settingsPath);
  if (strcmp(call, "CloseQueltDevice") == 0) return g_api.close() ? 0 : 1;
  if (strcmp(call, "SetDigitalOutput") == 0) return g_more.digital(1);
  if (strcmp(call, "StopAcq") == 0) return g_api.stop();
  if (strcmp(call, "StartAcq") == 0) return g_api.start(kReadScans);
  return -1000;
}

static void CallEveryExportAtQuickExit(void) { CallEveryExport("the at_quick_exit handler", kPromptSeconds); }
static void CallEveryExportInThreadLocal(void* object) {
  (void)object;
  CallEveryExport("the thread-local's destructor", kPromptSeconds);
}

/* What a C++ thread_local's construction registers: its destructor, run as the thread ends
 * (for the main thread: as exit() begins), in the reverse order of registration. */
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso);
extern void* __dso_handle;

/* An exit from inside a call leaves the UI toolkit up, as it was (the call never resumes): its
 * allocations go with the process, and a leak check would report them. */
static volatile sig_atomic_t g_exitFromHandler;
int __lsan_is_turned_off(void);
__attribute__((visibility("default"))) int __lsan_is_turned_off(void) { return g_exitFromHandler; }

static End g_end;

/* At the armed step: a cancel, acted on at the cancellation point the step passes on to, or the
 * signal whose handler ends the thread or the process. */
static void EndHere(void) {
  if (g_end == kCancel || g_end == kCancelAsync)
    pthread_cancel(pthread_self());
  else
    raise(SIGTERM);
}

static void EndOnSignal(int signo) {
  (void)signo;
  g_exitFromHandler = 1;
  switch (g_end) {
    case kThreadExit: pthread_exit(NULL);
    case kQuickExit: quick_exit(kSignalStatus);
    default: exit(kSignalStatus);
  }
}

/* The second thread of the thread cases: makes the call with its end armed; returns 1 when the
 * call returned. */
static atomic_int g_callReturned, g_notLanded, g_typeKept;
/* A call no cancel meets gives a thread of the asynchronous type its type back: 1 when it did.
 * A frame of its own: the calling thread's frame, which a cancel unwinds, holds no local whose
 * address is taken (under ASan the unwind would leave its guards poisoned for the thread's end). */
static __attribute__((noinline)) int TypeKeptByACall(void) {
  int channels[4], type = 0;
  (void)g_more.channels(&channels[0], &channels[1], &channels[2], &channels[3]);
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  return type == PTHREAD_CANCEL_ASYNCHRONOUS;
}
static void* CallingThread(void* arg) {
  const Case* c = arg;
  g_callingThread = pthread_self();
  if (c->end == kCancelAsync) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
    atomic_store(&g_typeKept, TypeKeptByACall());
  }
  atomic_store(&g_landing, (int)c->landing);
  (void)MakeCall(c->call);
  atomic_store(&g_notLanded, atomic_exchange(&g_landing, 0) != 0);
  atomic_store(&g_callReturned, 1);
  /* A cancel the library held off to its end acts at the host's first cancellation point. */
  pthread_testcancel();
  return (void*)1;
}

/* ---- Threads of the asynchronous type looping a fast call ---- */

enum { kLoopRounds = 600 };
static const char* g_loopedCall;
static int g_loopExpected;
static atomic_int g_loopCalls, g_loopWrong;

/* One looped call; the out-values are static, so that the looping thread's frames hold no local
 * a cancel's unwind must pass. */
static __attribute__((noinline)) int MakeLoopedCall(void) {
  static int i1, i2, i3, i4;
  static float speed;
  static char units[16];
  if (strcmp(g_loopedCall, "GetNumChannels") == 0) return g_more.channels(&i1, &i2, &i3, &i4);
  if (strcmp(g_loopedCall, "GetAnalogOutputVoltageRange") == 0) return g_more.range(0, &i1, &i2, units, sizeof units);
  if (strcmp(g_loopedCall, "GetCurrentSamplingInfo") == 0) return g_api.info(&speed, &i1);
  return g_more.level(0, 1.0f);
}

static void* LoopAsynchronously(void* arg) {
  (void)arg;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  for (;;) {
    if (MakeLoopedCall() != g_loopExpected) atomic_fetch_add(&g_loopWrong, 1);
    atomic_fetch_add(&g_loopCalls, 1);
  }
  return NULL;
}

/* kLoopRounds threads in turn loop the case's call and are cancelled once they loop: every one
 * ends cancelled, and every looped call gave the status the main thread's gives. */
static int CancelLoops(const Case* c) {
  g_loopedCall = c->call;
  g_loopExpected = MakeLoopedCall();
  for (int round = 0; round < kLoopRounds; ++round) {
    atomic_store(&g_loopCalls, 0);
    pthread_t t;
    void* ended = NULL;
    CHECK(pthread_create(&t, NULL, LoopAsynchronously, NULL) == 0, "no thread");
    while (atomic_load(&g_loopCalls) == 0) sched_yield();
    pthread_cancel(t);
    CHECK(pthread_join(t, &ended) == 0 && ended == PTHREAD_CANCELED, "%s on %s: round %d's thread was not cancelled",
          c->call, c->units, round);
  }
  CHECK(atomic_load(&g_loopWrong) == 0, "%s on %s: %d looped calls gave another status than %d", c->call, c->units,
        atomic_load(&g_loopWrong), g_loopExpected);
  return 0;
}

/* The process records on after its thread ended inside the call, or after it: reads deliver
 * their scans, the level is sent, and the stop and the close work. A search, a close or a stop
 * the thread was cancelled in has left no recording: a new one starts. */
static int g_levelBefore;
static int RecordsOn(const Case* c) {
  if (strcmp(c->call, "StopAcq") == 0)
    CHECK(g_api.start(kReadScans) == 0, "%s of %s on %s: no new recording after it", kEndNames[c->end], c->call,
          c->units);
  /* After a search or a close the process searches and records afresh. */
  if (strcmp(c->call, "FindHardware") == 0 || strcmp(c->call, "CloseQueltDevice") == 0) {
    int model = 0;
    char name[32], instance[32];
    CHECK(g_api.open(NULL) && g_api.find(&model, name, sizeof name, instance, sizeof instance) == 0 &&
              g_api.start(kReadScans) == 0,
          "%s of %s on %s: no new recording after it", kEndNames[c->end], c->call, c->units);
  }
  for (int i = 0; i < 3; ++i) {
    int n = kScans, marker = -1;
    char mark[16];
    const int r = g_api.read(&n, &marker, mark, sizeof mark, g_values, kScans * kMaxChannels);
    CHECK(r == 0 && n == kScans, "%s of %s on %s: read %d after it gave %d with %d scans", kEndNames[c->end],
          c->call, c->units, i, r, n);
  }
  /* The level gives what it gave before (14 where a unit of the chain records nothing). */
  const int level = g_more.level(0, 1.0f);
  CHECK(level == g_levelBefore, "%s of %s on %s: the level after it gave %d, not %d", kEndNames[c->end], c->call,
        c->units, level, g_levelBefore);
  CHECK(g_api.stop() == 0, "%s of %s on %s: the stop after it failed", kEndNames[c->end], c->call, c->units);
  CHECK(g_api.close(), "%s of %s on %s: the close after it failed", kEndNames[c->end], c->call, c->units);
  return 0;
}

static int WriteFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  CHECK(f != NULL && fputs(text, f) >= 0 && fclose(f) == 0, "cannot write %s", path);
  return 0;
}

/* One child: records, then ends inside the case's call. */
static int Child(const char* library, const Case* c) {
  alarm(kChildSeconds); /* a child that hangs ends with SIGALRM */
  setenv("QLTDAQ_EMULATE", c->units, 1);
  CHECK(WriteFile(g_settingsPath, "not read\n") == 0 && WriteFile(g_recordPath, "not read\n") == 0, "no files");
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  CHECK(LookUpApi(lib, &g_api) == 0 && LookUpMore(lib) == 0, "exports missing");
  CHECK(g_api.open(g_tracePath), "open failed");
  int model = 0;
  char name[32], instance[32];
  CHECK(g_api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "search failed");
  CHECK(g_api.start(kReadScans) == 0, "start failed");
  g_levelBefore = g_more.level(0, 1.0f);
  g_end = c->end;
  g_atLanding = EndHere;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = EndOnSignal;
  sigaction(SIGTERM, &action, NULL);
  if (c->end == kCancelLoop) {
    if (CancelLoops(c) != 0 || RecordsOn(c) != 0) return 1;
    CHECK(StoppedAndClosedAfterStart(g_tracePath), "%s on %s: a unit was not stopped", c->call, c->units);
    return 0;
  }
  if (c->end == kCancel || c->end == kCancelAsync || c->end == kThreadExit) {
    pthread_t t;
    void* ended = NULL;
    CHECK(pthread_create(&t, NULL, CallingThread, (void*)c) == 0, "no thread");
    CHECK(pthread_join(t, &ended) == 0, "no join");
    CHECK(ended == (c->end == kThreadExit ? NULL : PTHREAD_CANCELED), "%s of %s on %s: the thread %s",
          kEndNames[c->end], c->call, c->units, ended == (void*)1 ? "returned from the call" : "ended otherwise");
    CHECK(c->end != kCancelAsync || atomic_load(&g_typeKept), "%s of %s on %s: a call left the thread deferred",
          kEndNames[c->end], c->call, c->units);
    CHECK(!atomic_load(&g_notLanded), "%s of %s on %s: the call never reached its step", kEndNames[c->end], c->call,
          c->units);
    /* A read's wait is the one place the thread ends inside the call; elsewhere the cancel acts
     * once the call has returned, or, for a thread of the asynchronous type, as it returns. */
    CHECK(atomic_load(&g_callReturned) == (c->landing != kAtWait && c->end != kCancelAsync),
          "%s of %s on %s: the call %s", kEndNames[c->end], c->call, c->units,
          atomic_load(&g_callReturned) ? "returned" : "did not return");
    return RecordsOn(c);
  }
  if (c->end == kQuickExit) {
    CHECK(at_quick_exit(CallEveryExportAtQuickExit) == 0, "no at_quick_exit handler");
  } else {
    /* Built after the thread's first call, so destroyed before anything the library built then. */
    static int object;
    CHECK(__cxa_thread_atexit_impl(CallEveryExportInThreadLocal, &object, &__dso_handle) == 0, "no thread-local");
  }
  g_callingThread = pthread_self();
  g_needle = c->needle;
  atomic_store(&g_landing, (int)c->landing);
  const int r = MakeCall(c->call);
  atomic_store(&g_landing, 0);
  CHECK(0, "%s returned %d: the signal did not land inside it", c->call, r);
}

int main(int argc, char** argv) {
  ResolveNextDefinitions();
  CHECK(argc == 2, "usage: thread_end_host LIBRARY");
  char dir[] = "/tmp/thread_end_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  fflush(stdout);
  pid_t children[kNumCases];
  for (int k = 0; k < kNumCases; ++k) {
    children[k] = fork();
    CHECK(children[k] >= 0, "cannot fork");
    if (children[k] == 0) {
      char trace[sizeof dir + 32];
      snprintf(trace, sizeof trace, "%s/trace%d.txt", dir, k);
      NameFiles(trace);
      g_needle = kCases[k].needle;
      _exit(Child(argv[1], &kCases[k]));
    }
  }
  int failed = 0;
  for (int k = 0; k < kNumCases; ++k) {
    const Case* c = &kCases[k];
    int status = 0;
    CHECK(waitpid(children[k], &status, 0) == children[k], "waitpid failed");
    const int expected =
        c->end == kCancel || c->end == kCancelAsync || c->end == kThreadExit || c->end == kCancelLoop ? 0 : kSignalStatus;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
      fprintf(stderr, HOST_NAME ": %s inside %s on %s: ended with %s %d, not status %d\n", kEndNames[c->end], c->call,
              c->units, WIFEXITED(status) ? "status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), expected);
      failed = 1;
    } else {
      printf(HOST_NAME ": %s inside %s on %s: ended as it should\n", kEndNames[c->end], c->call, c->units);
    }
    char path[4200];
    snprintf(path, sizeof path, "%s/trace%d.txt", dir, k);
    unlink(path);
    snprintf(path, sizeof path, "%s/trace%d.txt.settings.zip", dir, k);
    unlink(path);
    snprintf(path, sizeof path, "%s/trace%d.txt.record.txt", dir, k);
    unlink(path);
  }
  rmdir(dir);
  return failed;
}

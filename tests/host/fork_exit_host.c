/* A recording host forks a worker that never calls the library and ends with exit(), once with
 * no call under way and once while another thread of the parent reads: the child's exit runs
 * the library's exit handlers, which must leave the parent's recording alone (nothing stopped,
 * closed or traced by the child) and must not wait for the parent's calls. A child that records
 * on its own starts from nothing of the parent's; one that exits with its recording running has
 * it stopped and closed by its exit, as a process that never forked, also when a signal handler
 * forked it while the parent's thread was inside a read. The parent reads on afterwards as
 * before.
 * Usage: fork_exit_host LIBRARY */
#define HOST_NAME "fork_exit_host"
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include "host_api.h"

enum { kScans = 16, kMaxChannels = 256 };
/* The exit's wait for the calls under way: a child's exit that waits for the parent's calls,
 * which never end in the child, waits all of it, and only such a wait reaches it (the child's
 * own work, a stop of its recording at most, takes a fraction of it, however slow the machine). */
static const double kChildExitWorkSeconds = 5.0;
/* A child that has not ended by then hangs. */
static const double kChildSeconds = 60.0;

static HostApi g_api;
static float g_values[kScans * kMaxChannels];
/* Shared with the children: when the child's exit reached the library's handlers, and when it
 * left them (the host's handler registered before the library loaded runs after them). */
static volatile double* g_marks;

static void MarkLeft(void) { g_marks[1] = Now(); }

/* A forked child leaves the UI toolkit its parent started as it inherited it: the toolkit's
 * allocations go with the child, and a leak check would report them. */
static volatile int g_forkedChild;
int __lsan_is_turned_off(void);
__attribute__((visibility("default"))) int __lsan_is_turned_off(void) { return g_forkedChild; }
static void MarkEntered(void) { g_marks[0] = Now(); }

/* Reads until `scans` scans came; 0 when they did, within a minute. */
static int ReadScans(int scans) {
  int got = 0;
  const double until = Now() + 60.0;
  while (got < scans && Now() < until) {
    int n = kScans, marker = -1;
    char mark[16];
    const int r = g_api.read(&n, &marker, mark, sizeof mark, g_values, kScans * kMaxChannels);
    CHECK(r == 0 || r == -3, "a read failed with %d", r);
    got += n;
    if (n == 0) SleepMs(5);
  }
  CHECK(got >= scans, "the recording delivered %d scans, not %d", got, scans);
  return 0;
}

static atomic_int g_reading;
static atomic_int g_stopReading;
static void* ReadLoop(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stopReading)) {
    int n = kScans, marker = -1;
    char mark[16];
    atomic_store(&g_reading, 1);
    (void)g_api.read(&n, &marker, mark, sizeof mark, g_values, kScans * kMaxChannels);
  }
  return NULL;
}

static long FileSize(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  return size;
}

/* What the child does before its exit. */
typedef enum { kNothing, kRecordAndClose, kRecordAndLeave } ChildWork;

/* The child's own recording: its open starts from nothing of the parent's (no trace log, units
 * of its own), and its close and exit leave the parent's alone. Left running, its exit stops and
 * closes it as in a process that never forked: its own trace log says so. */
static int RecordInChild(ChildWork work, const char* childTrace) {
  CHECK(g_api.open(work == kRecordAndLeave ? childTrace : NULL), "the child's open failed");
  int model = 0;
  char name[32], instance[32];
  CHECK(g_api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "the child found no unit");
  CHECK(g_api.start(kScans) == 0, "the child's start failed");
  const int failed = ReadScans(kScans);
  if (work == kRecordAndLeave) return failed;
  CHECK(g_api.stop() == 0 && g_api.close(), "the child's stop or close failed");
  return failed;
}

/* What the next forked child does, and its pid once forked (-1: the fork failed). */
static ChildWork g_work;
static const char* g_childTrace;
static atomic_int g_forked;

static void ForkChild(void) {
  const pid_t pid = fork();
  if (pid == 0) {
    g_forkedChild = 1;
    const int status = g_work == kNothing ? 0 : RecordInChild(g_work, g_childTrace);
    atexit(MarkEntered); /* registered last: runs first */
    exit(status);
  }
  atomic_store(&g_forked, pid);
}

/* A SIGALRM handler that forks while the main thread is inside a read: the child starts on the
 * stack of the parent's call, which it never returns to. */
static volatile sig_atomic_t g_inRead;
static void ForkInHandler(int signo) {
  (void)signo;
  if (g_inRead && atomic_load(&g_forked) == 0) ForkChild();
}

static void* SignalUntilForked(void* arg) {
  const pthread_t target = *(const pthread_t*)arg;
  while (atomic_load(&g_forked) == 0) {
    SleepMs(2);
    pthread_kill(target, SIGALRM);
  }
  return NULL;
}

/* Reads on this thread until the handler of a SIGALRM sent to it forked. */
static int ForkInsideRead(void) {
  struct sigaction action, before;
  memset(&action, 0, sizeof action);
  action.sa_handler = ForkInHandler;
  CHECK(sigaction(SIGALRM, &action, &before) == 0, "no handler");
  pthread_t self = pthread_self(), signaller;
  CHECK(pthread_create(&signaller, NULL, SignalUntilForked, &self) == 0, "no thread");
  int failed = 0;
  while (atomic_load(&g_forked) == 0) {
    int n = kScans, marker = -1;
    char mark[16];
    g_inRead = 1;
    const int r = g_api.read(&n, &marker, mark, sizeof mark, g_values, kScans * kMaxChannels);
    g_inRead = 0;
    if (r != 0 && r != -3 && !failed) {
      fprintf(stderr, HOST_NAME ": a read failed with %d\n", r);
      failed = 1;
    }
  }
  pthread_join(signaller, NULL);
  sigaction(SIGALRM, &before, NULL);
  return failed;
}

/* One fork, on this thread or from a signal handler inside a read of this thread: the child
 * ends with exit(), at once or after a recording of its own. */
static int ForkAndExit(const char* trace, const char* when, ChildWork work, bool inHandler) {
  g_marks[0] = g_marks[1] = 0.0;
  const long traced = FileSize(trace);
  char childTrace[4096];
  snprintf(childTrace, sizeof childTrace, "%s.child", trace);
  unlink(childTrace);
  g_work = work;
  g_childTrace = childTrace;
  atomic_store(&g_forked, 0);
  if (inHandler) {
    if (ForkInsideRead() != 0) return 1;
  } else {
    ForkChild();
  }
  const pid_t pid = atomic_load(&g_forked);
  CHECK(pid > 0, "fork failed");
  int status = 0;
  CHECK(WaitChild(pid, kChildSeconds, &status), "%s: the forked child did not end", when);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s: the forked child ended with %d", when, status);
  CHECK(g_marks[0] > 0.0 && g_marks[1] >= g_marks[0], "%s: the child's exit handlers did not run", when);
  CHECK(g_marks[1] - g_marks[0] < kChildExitWorkSeconds,
        "%s: the library's exit work in the child took %.1f s: it waited for the parent's calls", when,
        g_marks[1] - g_marks[0]);
  /* Nothing of the child's reached the parent's trace log (the parent's reads trace nothing). */
  CHECK(FileSize(trace) == traced, "%s: the trace log grew by the child's exit (%ld to %ld bytes)", when, traced,
        FileSize(trace));
  if (work == kRecordAndLeave) {
    const bool ended = StoppedAndClosedAfterStart(childTrace);
    unlink(childTrace);
    CHECK(ended, "%s: the child's exit did not stop and close its own unit", when);
  }
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: fork_exit_host LIBRARY");
  g_marks = mmap(NULL, 2 * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  CHECK(g_marks != MAP_FAILED, "no shared page");
  atexit(MarkLeft); /* before the library loads: runs after its exit handlers */
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  char dir[] = "/tmp/fork_exit_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  char trace[sizeof dir + 16];
  snprintf(trace, sizeof trace, "%s/trace.txt", dir);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  CHECK(LookUpApi(lib, &g_api) == 0, "exports missing");
  CHECK(g_api.open(trace), "open failed");
  int model = 0;
  char name[32], instance[32];
  CHECK(g_api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "no unit found");
  CHECK(g_api.start(kScans) == 0, "the start failed");
  int failed = ReadScans(kScans);

  /* No call under way at the fork. */
  failed = failed || ForkAndExit(trace, "no call under way", kNothing, false);
  failed = failed || ReadScans(4 * kScans);

  /* A thread of the parent inside a read at the fork. */
  pthread_t reader;
  CHECK(pthread_create(&reader, NULL, ReadLoop, NULL) == 0, "no thread");
  while (!atomic_load(&g_reading)) SleepMs(1);
  failed = failed || ForkAndExit(trace, "a read under way", kNothing, false);
#if !defined(__SANITIZE_THREAD__) /* the sanitizer does not follow threads started after such a fork */
  failed = failed || ForkAndExit(trace, "a recording of the child's own, a read under way", kRecordAndClose, false);
  failed = failed ||
           ForkAndExit(trace, "a recording of the child's own left running, a read under way", kRecordAndLeave, false);
#endif
  atomic_store(&g_stopReading, 1);
  pthread_join(reader, NULL);
#if !defined(__SANITIZE_THREAD__)
  /* A signal handler that forks while this thread is inside a read: the child's one thread is
   * inside no call of the child's. */
  failed = failed || ForkAndExit(trace, "a recording of the child's own left running, forked in a read's signal",
                                  kRecordAndLeave, true);
#endif
  failed = failed || ReadScans(4 * kScans);

  CHECK(g_api.stop() == 0 && g_api.close(), "stop or close failed");
  unlink(trace);
  rmdir(dir);
  return failed;
}

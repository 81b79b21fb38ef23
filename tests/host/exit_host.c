/* A host whose main thread ends the process with exit() while another thread is inside a call:
 * during a search, during a loop of starts and reads (with a third thread waiting on the
 * library lock) and during a loop of opens, searches and closes; on one unit and on a chain.
 * Each case runs in many child processes, each ending at another moment; every child must end,
 * with the status it gave exit(), and write nothing to stderr.
 * Usage: exit_host LIBRARY                 runs every case
 *        exit_host LIBRARY CASE DELAY_MS   one child: runs CASE, exits after DELAY_MS */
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
enum { kExitStatus = 37, kScans = 8, kMaxChannels = 256 };
/* A child that has not ended by then hangs. */
static const double kChildSeconds = 60.0;

typedef struct {
  const char* name;
  const char* units;
} Case;

static const Case kCases[] = {
    {"search", "QLT918"},    {"search", "QLT610,QLT610"},    {"start", "QLT918"},
    {"start", "QLT610,QLT610"}, {"openclose", "QLT918"}, {"openclose", "QLT610,QLT610"},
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

static void* OpenCloseLoop(void* arg) {
  (void)arg;
  for (;;) {
    (void)g_api.open(NULL);
    Find();
    (void)g_api.close();
  }
  return NULL;
}

/* One child: the case's threads run, and the main thread ends the process after `delayMs`. */
static int Child(const char* library, const char* name, int delayMs) {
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
  } else {
    CHECK(strcmp(name, "openclose") == 0, "unknown case %s", name);
    CHECK(pthread_create(&t, NULL, OpenCloseLoop, NULL) == 0, "no thread");
  }
  SleepMs(delayMs);
  exit(kExitStatus);
}

/* Runs one child to its end; 0 when it ended with the status it gave. */
static int RunChild(const char* self, const char* library, const Case* c, int delayMs) {
  char delay[16];
  snprintf(delay, sizeof delay, "%d", delayMs);
  char* argv[] = {(char*)self, (char*)library, (char*)c->name, delay, NULL};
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
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == kExitStatus,
        "%s on %s, exit after %d ms: ended with %s %d, not status %d", c->name, c->units, delayMs,
        WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
        kExitStatus);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4) return Child(argv[1], argv[2], atoi(argv[3]));
  CHECK(argc == 2, "usage: exit_host LIBRARY [CASE DELAY_MS]");
  for (size_t k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    const double started = Now();
    for (int run = 0; run < kRuns; ++run) {
      /* Spread over the first calls (the toolkit's start among them) and the loops after them. */
      const int delayMs = 5 + (run * 37) % 150;
      if (RunChild(argv[0], argv[1], &kCases[k], delayMs) != 0) return 1;
    }
    printf(HOST_NAME ": %s on %s: %d exits, %.1f s\n", kCases[k].name, kCases[k].units, kRuns, Now() - started);
  }
  return 0;
}

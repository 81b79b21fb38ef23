/* A host that forks while a copy of the library starts the UI toolkit: one thread opens the
 * first copy while another forks children that live on without exec (as a host's helper
 * processes may) and never call the library. The forked children must not hold the lock every
 * copy takes: a second copy's first open, and the process's exit, go on at once, not after
 * the children's lives.
 * Usage: fork_host LIBRARY */
#define HOST_NAME "fork_host"
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "host_api.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
enum { kRounds = 4 };
#else
enum { kRounds = 30 };
#endif
enum { kMaxChildren = 200 };
/* A child lives this long unless killed, far longer than an open takes even under a sanitizer
 * on a loaded machine: a child that held the lock would hold the second open past the bound. */
static const int kChildSeconds = 60;
static const double kOpenBoundSeconds = 20.0;

static HostApi g_first;
static atomic_int g_opened;
static pid_t g_children[kMaxChildren];
static int g_forked;

static void* OpenFirst(void* arg) {
  (void)arg;
  if (!g_first.open(NULL)) fprintf(stderr, HOST_NAME ": the first open failed\n");
  atomic_store(&g_opened, 1);
  return NULL;
}

/* One round, in a fresh process whose toolkit has not started. */
static int Round(const char* library, const char* copy) {
  void* first = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* second = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
  CHECK(first != NULL && second != NULL && first != second, "two copies not loaded apart: %s", dlerror());
  HostApi secondApi;
  CHECK(LookUpApi(first, &g_first) == 0 && LookUpApi(second, &secondApi) == 0, "exports missing");

  /* Children forked again and again while the first copy starts the toolkit. */
  pthread_t opener;
  CHECK(pthread_create(&opener, NULL, OpenFirst, NULL) == 0, "no thread");
  while (!atomic_load(&g_opened) && g_forked < kMaxChildren) {
    const pid_t pid = fork();
    if (pid == 0) {
      struct timespec t = {kChildSeconds, 0};
      while (nanosleep(&t, &t) != 0 && errno == EINTR) {
      }
      _exit(0);
    }
    CHECK(pid > 0, "fork failed");
    g_children[g_forked++] = pid;
  }
  pthread_join(opener, NULL);

  /* The second copy starts its share of the toolkit under the same lock. */
  const double started = Now();
  CHECK(secondApi.open(NULL), "the second open failed");
  const double took = Now() - started;
  CHECK(secondApi.close() && g_first.close(), "a close failed");
  for (int i = 0; i < g_forked; ++i) kill(g_children[i], SIGKILL);
  for (int i = 0; i < g_forked; ++i) waitpid(g_children[i], NULL, 0);
  CHECK(took < kOpenBoundSeconds, "the second copy's open took %.1f s: a forked child held the lock", took);
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: fork_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  const char* dir = getenv("TMPDIR");
  char copy[4096];
  snprintf(copy, sizeof copy, "%s/libqltDAQ-copy-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  CHECK(CopyFile(argv[1], copy) == 0, "cannot copy the library to %s", copy);
  int failed = 0;
  for (int round = 0; round < kRounds && !failed; ++round) {
    const pid_t pid = fork();
    if (pid == 0) exit(Round(argv[1], copy));
    int status = 0;
    failed = pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed) fprintf(stderr, HOST_NAME ": round %d failed\n", round);
  }
  unlink(copy);
  CHECK(!failed, "failed");
  printf(HOST_NAME ": %d rounds of forks during a copy's first open\n", kRounds);
  return 0;
}

/* A host in a sandbox without /proc (a mount namespace with an empty /proc over it): two copies
 * of the library, loaded side by side, open at once from two threads, each in a fresh process
 * so that each round starts the UI toolkit anew; several rounds run side by side. Every round
 * must end cleanly, with nothing on stderr. Where no user and mount namespace can be made the
 * host says so and passes.
 * Usage: noproc_host LIBRARY */
#define HOST_NAME "noproc_host"
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "host_api.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
enum { kRounds = 30 };
#else
enum { kRounds = 150 };
#endif
enum { kSkipped = 77 };
/* Rounds at once, and how long one may take before it counts as hung. */
enum { kSideBySide = 8 };
static const double kRoundSeconds = 60.0;

static int WriteFile(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return 0;
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

/* A user and mount namespace of this process's own, with an empty /proc; 0 where not allowed. */
static int HideProc(void) {
  char map[64];
  const unsigned uid = (unsigned)getuid(), gid = (unsigned)getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 0;
  WriteFile("/proc/self/setgroups", "deny");
  snprintf(map, sizeof map, "0 %u 1\n", uid);
  if (!WriteFile("/proc/self/uid_map", map)) return 0;
  snprintf(map, sizeof map, "0 %u 1\n", gid);
  if (!WriteFile("/proc/self/gid_map", map)) return 0;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return 0;
  return mount("none", "/proc", "tmpfs", 0, NULL) == 0;
}

static void* Open(void* arg) {
  HostApi* api = (HostApi*)arg;
  return api->open(NULL) ? NULL : (void*)1;
}

/* One round, in a fresh process: both copies open at once, then close. */
static int Round(const char* library, const char* copy) {
  void* first = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* second = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
  CHECK(first != NULL && second != NULL && first != second, "two copies not loaded apart: %s", dlerror());
  HostApi apis[2];
  CHECK(LookUpApi(first, &apis[0]) == 0 && LookUpApi(second, &apis[1]) == 0, "exports missing");
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&threads[i], NULL, Open, &apis[i]) == 0, "no thread");
  void* failed[2];
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], &failed[i]);
  CHECK(failed[0] == NULL && failed[1] == NULL, "an open failed");
  CHECK(apis[0].close() && apis[1].close(), "a close failed");
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: noproc_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  const char* dir = getenv("TMPDIR");
  char copy[4096];
  snprintf(copy, sizeof copy, "%s/libqltDAQ-copy-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  CHECK(CopyFile(argv[1], copy) == 0, "cannot copy the library to %s", copy);

  /* The namespace is made in a child: a sanitizer's runtime wants /proc at the host's exit. */
  const pid_t sandbox = fork();
  CHECK(sandbox >= 0, "fork failed");
  if (sandbox == 0) {
    if (!HideProc()) _exit(kSkipped);
    if (open("/proc/self", O_RDONLY | O_DIRECTORY) >= 0) _exit(2);
    /* The rounds run side by side, each in a process of its own. */
    ChildSet rounds = {.n = 0};
    int failed = 0, started = 0;
    for (;;) {
      while (!failed && started < kRounds && rounds.n < kSideBySide) {
        const pid_t pid = fork();
        if (pid == 0) _exit(Round(argv[1], copy));
        if (pid < 0 || !WatchChild(&rounds, pid, kRoundSeconds, started)) {
          fprintf(stderr, HOST_NAME ": round %d did not start\n", started);
          failed = 1;
        }
        ++started;
      }
      int round = 0, status = 0;
      bool ended = false;
      if (!ReapChild(&rounds, &round, &status, &ended)) break;
      if (!ended) {
        fprintf(stderr, HOST_NAME ": round %d did not end\n", round);
        failed = 1;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, HOST_NAME ": round %d ended with %s %d\n", round, WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        failed = 1;
      }
    }
    _exit(failed);
  }
  int status = 0;
  const pid_t done = waitpid(sandbox, &status, 0);
  unlink(copy);
  CHECK(done == sandbox && WIFEXITED(status), "the sandbox did not end");
  if (WEXITSTATUS(status) == kSkipped) {
    printf(HOST_NAME ": skipped: no user and mount namespace can be made here (the machine, or a sanitizer's "
           "threads, forbid it)\n");
    return 0;
  }
  CHECK(WEXITSTATUS(status) != 2, "/proc still visible in the sandbox");
  CHECK(WEXITSTATUS(status) == 0, "a round failed");
  printf(HOST_NAME ": %d rounds of two copies opening at once without /proc\n", kRounds);
  return 0;
}

/* Another process binds the abstract name of the lock every copy of the library takes, for the
 * host's pid, before the host's first open (any local process can: such names carry no
 * permission), and holds it until the host has ended. The host loads two copies of the library
 * and records with both. The opens must not wait on the name, the host record as usual, and its
 * exit, whose work gives each copy's start of the UI toolkit back under the lock, end within the
 * exit's documented 5 s, however many copies are loaded.
 * Usage: held_lock_name_host LIBRARY */
#define HOST_NAME "held_lock_name_host"
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "host_api.h"

enum { kScans = 8, kMaxChannels = 256 };
/* An open on a loaded machine under a sanitizer takes a few seconds; one held while the name
 * stays taken waited 10 s. */
static const double kOpenBoundSeconds = 8.0;
/* The exit's own bound. */
static const double kExitBoundSeconds = 5.0;
static const double kChildSeconds = 100.0;

/* Shared with the host: when its exit reached the library's exit handlers and when it left them
 * (the host's handler registered before the libraries loaded runs after theirs). */
static volatile double* g_marks;
static void MarkEntered(void) { g_marks[0] = Now(); }
static void MarkLeft(void) { g_marks[1] = Now(); }

/* Opens a copy, searches and starts a recording that the exit stops. */
static int Record(void* lib, const char* which) {
  CHECK(lib != NULL, "dlopen of the %s copy failed: %s", which, dlerror());
  HostApi api;
  CHECK(LookUpApi(lib, &api) == 0, "exports missing");
  const double started = Now();
  CHECK(api.open(NULL), "the %s copy's open failed", which);
  const double took = Now() - started;
  CHECK(took < kOpenBoundSeconds, "the %s copy's open took %.1f s while another process held the lock's name",
        which, took);
  int model = 0;
  char name[32], instance[32];
  CHECK(api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "the %s copy found no unit", which);
  CHECK(api.start(kScans) == 0, "the %s copy's start failed", which);
  static float values[kScans * kMaxChannels];
  int n = kScans, marker = -1;
  char mark[16];
  CHECK(api.read(&n, &marker, mark, sizeof mark, values, kScans * kMaxChannels) == 0 && n == kScans,
        "the %s copy's read failed", which);
  return 0;
}

/* The host: two copies record, and the process exits with them running. */
static int Host(const char* library, const char* copy, int ready) {
  char go;
  CHECK(read(ready, &go, 1) == 1, "the name was not taken");
  atexit(MarkLeft);
  if (Record(dlopen(library, RTLD_NOW | RTLD_LOCAL), "first") != 0) return 1;
  if (Record(dlopen(copy, RTLD_NOW | RTLD_LOCAL), "second") != 0) return 1;
  atexit(MarkEntered); /* registered last: runs first */
  exit(0);
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: held_lock_name_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  g_marks = mmap(NULL, 2 * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  CHECK(g_marks != MAP_FAILED, "no shared page");
  const char* dir = getenv("TMPDIR");
  char copy[4096];
  snprintf(copy, sizeof copy, "%s/libqltDAQ-copy-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  CHECK(CopyFile(argv[1], copy) == 0, "cannot copy the library to %s", copy);
  int pipeFds[2];
  CHECK(pipe(pipeFds) == 0, "no pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[1]);
    exit(Host(argv[1], copy, pipeFds[0]));
  }
  CHECK(pid > 0, "fork failed");
  close(pipeFds[0]);
  /* The name the host's lock is made of, bound here for as long as the host runs. */
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const int n = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "qltDAQ-ui-lock-%ld", (long)pid);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  const int bound =
      s >= 0 && bind(s, (const struct sockaddr*)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n)) == 0;
  if (!bound) kill(pid, SIGKILL);
  CHECK(bound, "cannot bind the lock's name");
  CHECK(write(pipeFds[1], "g", 1) == 1, "cannot start the host");
  int status = 0;
  const bool ended = WaitChild(pid, kChildSeconds, &status);
  close(s);
  unlink(copy);
  CHECK(ended, "the host waited on the taken name without bound");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the host ended with %d", status);
  CHECK(g_marks[0] > 0.0 && g_marks[1] >= g_marks[0], "the host's exit handlers did not run");
  CHECK(g_marks[1] - g_marks[0] < kExitBoundSeconds,
        "the exit work of two copies took %.1f s while another process held the lock's name",
        g_marks[1] - g_marks[0]);
  printf(HOST_NAME ": two copies' exit work took %.2f s with the lock's name held elsewhere\n",
         g_marks[1] - g_marks[0]);
  return 0;
}

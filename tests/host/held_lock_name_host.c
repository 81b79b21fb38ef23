/* Another process binds the abstract name of the lock every copy of the library takes, for the
 * host's pid, before the host's first open (any local process can: such names carry no
 * permission). The open must end within its bound all the same, say so in the trace log, and
 * the host record as usual.
 * Usage: held_lock_name_host LIBRARY */
#define HOST_NAME "held_lock_name_host"
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "host_api.h"

/* The library waits 10 s for the name; an open on a loaded machine under a sanitizer takes a
 * few seconds more. A host held while the name stays taken would end at the child's bound. */
static const double kOpenBoundSeconds = 60.0;
static const double kChildSeconds = 100.0;

/* The host: opens, records a little, and checks its trace log. */
static int Host(const char* library, int ready) {
  char go;
  CHECK(read(ready, &go, 1) == 1, "the name was not taken");
  char dir[] = "/tmp/held_lock_name_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  char trace[sizeof dir + 16];
  snprintf(trace, sizeof trace, "%s/trace.txt", dir);
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  HostApi api;
  CHECK(LookUpApi(lib, &api) == 0, "exports missing");
  const double started = Now();
  CHECK(api.open(trace), "the open failed");
  const double took = Now() - started;
  CHECK(took < kOpenBoundSeconds, "the open took %.1f s while another process held the lock's name", took);
  int model = 0;
  char name[32], instance[32];
  CHECK(api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "no unit found");
  CHECK(api.close(), "the close failed");
  FILE* f = fopen(trace, "r");
  CHECK(f != NULL, "no trace log");
  char line[512];
  int said = 0;
  while (fgets(line, sizeof line, f) != NULL) said = said || strstr(line, "stayed taken") != NULL;
  fclose(f);
  unlink(trace);
  rmdir(dir);
  CHECK(said, "the trace log does not say that the lock's name stayed taken");
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: held_lock_name_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  int pipeFds[2];
  CHECK(pipe(pipeFds) == 0, "no pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[1]);
    exit(Host(argv[1], pipeFds[0]));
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
  CHECK(ended, "the host's open waited on the taken name without bound");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the host ended with %d", status);
  return 0;
}

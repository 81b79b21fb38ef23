/* A host ends with exit() while another thread searches units whose playback streams take far
 * longer to load than the exit waits for the calls under way, and the host's own exit handler,
 * registered before the library loaded, runs after the library's (as one that flushes logs
 * does). The load must leave when the exit begins, so that no call is inside the UI toolkit
 * when its static objects go: the process ends with the host's status, and under a sanitizer
 * with no report. The search, cut short, returns a failure status.
 * Usage: exit_during_load_host LIBRARY                 writes the streams, runs the child
 *        exit_during_load_host LIBRARY child RESULT   the host (QLTDAQ_EMULATE names the streams);
 *                                               the search's result goes to the file RESULT */
#define HOST_NAME "exit_during_load_host"
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <string.h>

#include "host_api.h"

extern char** environ;

enum { kExitStatus = 3, kStreams = 4 };
/* A stream of about 60 MB: one takes seconds to load, four far more than the exit's 5 s wait. */
static const long kStreamBytes = 60L << 20;
static const double kChildSeconds = 100.0;

static HostApi g_api;
/* What the search returned, or kNoResult; written for the parent into g_resultPath as the host
 * ends. */
enum { kNoResult = -1000 };
static atomic_int g_searchResult = kNoResult;
static const char* g_resultPath;

/* Written once the search returned: the host's exit handler waits on it. */
static int g_searched[2] = {-1, -1};

/* Waits for the search to return, at most long enough for a load that went on past the exit's
 * wait to end while it runs; the search's result is written last. */
static void FlushLogs(void) {
  struct pollfd returned = {g_searched[0], POLLIN, 0};
  (void)poll(&returned, 1, 3000);
  FILE* f = fopen(g_resultPath, "w");
  if (f == NULL) return;
  fprintf(f, "%d\n", atomic_load(&g_searchResult));
  fclose(f);
}

static void* Search(void* arg) {
  (void)arg;
  int model = 0;
  char name[32], instance[32];
  atomic_store(&g_searchResult, g_api.find(&model, name, sizeof name, instance, sizeof instance));
  const ssize_t told = write(g_searched[1], "r", 1);
  (void)told;
  return NULL;
}

static int Child(const char* library, const char* resultPath) {
  g_resultPath = resultPath;
  CHECK(pipe(g_searched) == 0, "no pipe");
  atexit(FlushLogs);
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  CHECK(LookUpApi(lib, &g_api) == 0, "exports missing");
  CHECK(g_api.open(NULL), "open failed");
  pthread_t t;
  CHECK(pthread_create(&t, NULL, Search, NULL) == 0, "no thread");
  pthread_detach(t); /* the search may end before the exit: nothing joins it */
  SleepMs(1000);
  exit(kExitStatus);
}

static int WriteStream(const char* path) {
  FILE* f = fopen(path, "w");
  CHECK(f != NULL, "cannot write %s", path);
  fputs("SPEED 1000\nNUM_CHANNELS 8\nEND_HEADER\n", f);
  static const char line[] = "0.25 -1.5 0.125 2.75 -0.5 1.25 0.0625 -3.5\n";
  for (long written = 0; written < kStreamBytes; written += (long)sizeof line - 1) fputs(line, f);
  CHECK(fclose(f) == 0, "cannot write %s", path);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[2], "child") == 0) return Child(argv[1], argv[3]);
  CHECK(argc == 2, "usage: exit_during_load_host LIBRARY");
  char dir[] = "/tmp/exit_during_load_hostXXXXXX";
  CHECK(mkdtemp(dir) != NULL, "no temporary folder");
  char stream[sizeof dir + 16];
  snprintf(stream, sizeof stream, "%s/stream.txt", dir);
  int failed = WriteStream(stream);
  /* The one stream, named once for each playback source of the search. */
  char sources[kStreams * (sizeof stream + 8)] = "";
  for (int i = 0; i < kStreams; ++i) {
    if (i > 0) strcat(sources, ",");
    strcat(sources, "FILE:");
    strcat(sources, stream);
  }
  setenv("QLTDAQ_EMULATE", sources, 1);
  char result[sizeof dir + 16];
  snprintf(result, sizeof result, "%s/result.txt", dir);
  char* childArgv[] = {argv[0], argv[1], "child", result, NULL};
  pid_t pid;
  int status = 0;
  if (!failed && posix_spawn(&pid, argv[0], NULL, NULL, childArgv, environ) != 0) {
    fprintf(stderr, HOST_NAME ": cannot start the host\n");
    failed = 1;
  }
  if (!failed && !WaitChild(pid, kChildSeconds, &status)) {
    fprintf(stderr, HOST_NAME ": the host did not end\n");
    failed = 1;
  }
  int searched = kNoResult;
  FILE* f = fopen(result, "r");
  if (f != NULL) {
    if (fscanf(f, "%d", &searched) != 1) searched = kNoResult;
    fclose(f);
  }
  unlink(result);
  unlink(stream);
  rmdir(dir);
  CHECK(!failed, "no run");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == kExitStatus, "the host ended with %s %d, not status %d",
        WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
        kExitStatus);
  /* The search the exit cut short says so: a failure status, not 0. */
  CHECK(searched != kNoResult, "the search did not return before the host ended");
  CHECK(searched != 0, "the search whose loads the exit cut short returned 0");
  return 0;
}

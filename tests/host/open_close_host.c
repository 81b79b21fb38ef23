/* A host that opens and closes the library from anywhere: two threads of one copy opening and
 * closing at once, two copies (as two plugins that each ship their own) opening and closing at
 * once, and a GUI's pattern of opening on a worker thread and closing on its UI thread. Nothing
 * may crash, and the test that runs this host checks that nothing reached stderr. A few
 * sessions also search for the emulated unit, so that the units come and go with the opens.
 * Usage: open_close_host LIBRARY */
#define HOST_NAME "open_close_host"
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host_api.h"

/* Each phase runs for about this long. */
static const double kPhaseSeconds = 0.6;

typedef struct {
  HostApi api;
  double until;
  int search; /* every this many rounds a session also searches; 0 never */
  int rounds;
  int failed;
} Looper;

static void* OpenCloseLoop(void* arg) {
  Looper* l = (Looper*)arg;
  while (Now() < l->until) {
    if (!l->api.open(NULL)) l->failed = 1;
    if (l->search > 0 && l->rounds % l->search == 0) {
      int model = 0;
      char name[32], instance[32];
      /* The other thread may close meanwhile: any status is fine, a crash is not. */
      (void)l->api.find(&model, name, sizeof name, instance, sizeof instance);
    }
    if (!l->api.close()) l->failed = 1;
    ++l->rounds;
  }
  return NULL;
}

/* Two threads loop open and close at once, each on its own copy's exports. */
static int TwoLoops(void* first, void* second, const char* what) {
  Looper loops[2];
  memset(loops, 0, sizeof loops);
  CHECK(LookUpApi(first, &loops[0].api) == 0 && LookUpApi(second, &loops[1].api) == 0, "%s: exports missing", what);
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    loops[i].until = Now() + kPhaseSeconds;
    loops[i].search = 50;
    CHECK(pthread_create(&threads[i], NULL, OpenCloseLoop, &loops[i]) == 0, "%s: no thread", what);
  }
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  CHECK(!loops[0].failed && !loops[1].failed, "%s: an open or close failed", what);
  CHECK(loops[0].rounds > 0 && loops[1].rounds > 0, "%s: a thread made no round", what);
  printf(HOST_NAME ": %s: %d and %d rounds\n", what, loops[0].rounds, loops[1].rounds);
  return 0;
}

static void* OpenOnce(void* arg) {
  HostApi* api = (HostApi*)arg;
  int model = 0;
  char name[32], instance[32];
  if (!api->open(NULL)) return (void*)1;
  return api->find(&model, name, sizeof name, instance, sizeof instance) == 0 ? NULL : (void*)1;
}

static void* CloseOnce(void* arg) {
  HostApi* api = (HostApi*)arg;
  return api->close() ? NULL : (void*)1;
}

/* Opens (and searches) on one thread, closes on another, one after the other, again and again. */
static int OpenHereCloseThere(void* lib) {
  HostApi api;
  CHECK(LookUpApi(lib, &api) == 0, "exports missing");
  int rounds = 0;
  for (double until = Now() + kPhaseSeconds; Now() < until || rounds < 3; ++rounds) {
    pthread_t opener, closer;
    void* opened = NULL;
    void* closed = NULL;
    CHECK(pthread_create(&opener, NULL, OpenOnce, &api) == 0, "no thread");
    pthread_join(opener, &opened);
    CHECK(opened == NULL, "round %d: open or search on a worker failed", rounds);
    CHECK(pthread_create(&closer, NULL, CloseOnce, &api) == 0, "no thread");
    pthread_join(closer, &closed);
    CHECK(closed == NULL, "round %d: close on another thread failed", rounds);
  }
  printf(HOST_NAME ": open on one thread, close on another: %d rounds\n", rounds);
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: open_close_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);

  const char* dir = getenv("TMPDIR");
  char copy[4096];
  snprintf(copy, sizeof copy, "%s/libqltDAQ-copy-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  CHECK(CopyFile(argv[1], copy) == 0, "cannot copy the library to %s", copy);
  void* first = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* second = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
  unlink(copy);
  CHECK(first != NULL && second != NULL && first != second, "two copies not loaded apart: %s", dlerror());

  /* Two copies first: both start what they need at the same time. */
  int failed = TwoLoops(first, second, "two threads, two copies") != 0;
  failed = failed || TwoLoops(first, first, "two threads, one copy") != 0;
  failed = failed || OpenHereCloseThere(second) != 0;
  CHECK(!failed, "failed");
  return 0;
}

/* A host that loads and unloads the library again and again, as plugin hosts, language
 * bindings that reload, and test runners do; then loads two copies of it side by side, as two
 * plugins that each ship their own copy would. Every session opens, finds an emulated QLT918,
 * reads a few scans, stops and closes. Usage: reload_host LIBRARY */
#define HOST_NAME "reload_host"
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_api.h"

enum { kRounds = 4, kScans = 8, kMaxChannels = 64 };

static void* Load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) fprintf(stderr, HOST_NAME ": dlopen %s failed: %s\n", path, dlerror());
  return lib;
}

/* One host session on a loaded copy; 0 when every call did what it should. */
static int Session(void* lib, const char* what) {
  HostApi api;
  CHECK(LookUpApi(lib, &api) == 0, "%s: exports missing", what);

  CHECK(api.open(NULL), "%s: OpenQueltDevice failed", what);
  int model = 0;
  char name[32], instance[32];
  CHECK(api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "%s: FindHardware failed", what);
  CHECK(model == 12 && strcmp(name, "QLT918") == 0, "%s: found model %d \"%s\"", what, model, name);
  float speed = 0;
  int channels = 0;
  CHECK(api.info(&speed, &channels) == 0 && channels > 0 && channels <= kMaxChannels, "%s: %d channels", what,
        channels);
  CHECK(api.start(kScans) == 0, "%s: StartAcq failed", what);
  float values[kScans * kMaxChannels];
  int n = kScans, marker = -1;
  char mark[16];
  int status = api.read(&n, &marker, mark, sizeof mark, values, kScans * channels);
  CHECK(status == 0 && n == kScans, "%s: read status %d, %d scans", what, status, n);
  CHECK(api.stop() == 0, "%s: StopAcq failed", what);
  CHECK(api.close(), "%s: CloseQueltDevice failed", what);
  return 0;
}

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: reload_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);

  for (int round = 1; round <= kRounds; ++round) {
    void* lib = Load(argv[1]);
    CHECK(lib != NULL, "round %d: not loaded", round);
    CHECK(Session(lib, "reload") == 0, "round %d failed", round);
    CHECK(dlclose(lib) == 0, "round %d: dlclose failed: %s", round, dlerror());
  }

  const char* dir = getenv("TMPDIR");
  char copy[4096];
  snprintf(copy, sizeof copy, "%s/libqltDAQ-copy-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  CHECK(CopyFile(argv[1], copy) == 0, "cannot copy the library to %s", copy);
  void* first = Load(argv[1]);
  void* second = Load(copy);
  int failed = first == NULL || second == NULL || first == second;
  if (failed) fprintf(stderr, HOST_NAME ": two copies not loaded apart\n");
  /* Both in use, then one unloaded while the other goes on. */
  failed = failed || Session(first, "first copy") != 0 || Session(second, "second copy") != 0;
  failed = failed || dlclose(first) != 0 || Session(second, "second copy after the first unloaded") != 0;
  failed = failed || dlclose(second) != 0;
  unlink(copy);
  CHECK(!failed, "two copies side by side failed");

  printf(HOST_NAME ": %d rounds of load, use and unload; two copies side by side\n", kRounds);
  return 0;
}

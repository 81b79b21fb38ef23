/* A host written in C that loads the library at run time, as a lab script's foreign-function
 * layer would: dlopen, dlsym by name, C types only. Against one emulated QLT918 it finds the
 * unit, records a short block and checks that the first input carries its 1 Hz sine. */
#define HOST_NAME "dlopen_host"
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "host_api.h"

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: dlopen_host LIBRARY");
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen failed: %s", dlerror());
  HostApi api;
  CHECK(LookUpApi(lib, &api) == 0, "exports missing");
  CHECK(dlsym(lib, "_ZN7CDevice15InitializeDeviceEv") == NULL, "internal symbols are visible");

  CHECK(api.open(NULL), "OpenQueltDevice failed");
  int model = 0;
  char name[32], instance[32];
  CHECK(api.find(&model, name, sizeof name, instance, sizeof instance) == 0, "FindHardware failed");
  CHECK(model == 12 && strcmp(name, "QLT918") == 0, "found model %d \"%s\"", model, name);
  float speed = 0;
  int channels = 0;
  CHECK(api.info(&speed, &channels) == 0 && channels > 0 && speed > 0, "no channels enabled");

  const unsigned scans = (unsigned)(speed / 4); /* a quarter of a second per read */
  CHECK(api.start(scans) == 0, "StartAcq failed");
  float* values = calloc((size_t)scans * (size_t)channels, sizeof(float));
  CHECK(values != NULL, "out of memory");
  double peak = 0;
  for (int r = 0; r < 4; ++r) {
    int n = (int)scans, marker = -1;
    char mark[16];
    int status = api.read(&n, &marker, mark, sizeof mark, values, (int)(scans * (unsigned)channels));
    CHECK(status == 0 && n == (int)scans, "read %d: status %d, %d scans", r, status, n);
    for (int s = 0; s < n; ++s) peak = fmax(peak, fabs(values[(size_t)s * (size_t)channels]));
  }
  CHECK(api.stop() == 0, "StopAcq failed");
  free(values);
  CHECK(api.close(), "CloseQueltDevice failed");
  /* One second of the 1 V, 1 Hz sine on input 1 reaches its peak. */
  CHECK(peak > 0.9 && peak < 1.1, "input 1 peaked at %g V, expected about 1 V", peak);
  printf("dlopen_host: found %s %s, %d channels at %g Hz, input 1 peak %.3f V\n", name, instance, channels,
         (double)speed, peak);
  return 0;
}

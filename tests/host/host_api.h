/* What the C hosts share: the exports they call, as a C host declares them, looked up by name
 * in a loaded copy of the library, and a check that reports and fails. Define HOST_NAME first. */
#ifndef QLTDAQ_TESTS_HOST_API_H
#define QLTDAQ_TESTS_HOST_API_H

#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>

typedef struct {
  bool (*open)(const char*);
  bool (*close)(void);
  int (*find)(int*, char*, int, char*, int);
  int (*info)(float*, int*);
  int (*start)(unsigned int);
  int (*stop)(void);
  int (*read)(int*, int*, char*, int, float*, int);
} HostApi;

#define CHECK(cond, ...)                            \
  do {                                              \
    if (!(cond)) {                                  \
      fprintf(stderr, HOST_NAME ": " __VA_ARGS__);  \
      fputc('\n', stderr);                          \
      return 1;                                     \
    }                                               \
  } while (0)

/* Fills `api` from a loaded copy; 0 when every export is there. */
static inline int LookUpApi(void* lib, HostApi* api) {
  static const char* const names[] = {"OpenQueltDevice", "CloseQueltDevice", "FindHardware",
                                      "GetCurrentSamplingInfo", "StartAcq", "StopAcq",
                                      "ReadDataFromDevice"};
  void* found[sizeof names / sizeof names[0]];
  int missing = 0;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    found[i] = dlsym(lib, names[i]);
    if (found[i] == NULL) {
      fprintf(stderr, HOST_NAME ": missing export %s\n", names[i]);
      missing = 1;
    }
  }
  *(void**)&api->open = found[0];
  *(void**)&api->close = found[1];
  *(void**)&api->find = found[2];
  *(void**)&api->info = found[3];
  *(void**)&api->start = found[4];
  *(void**)&api->stop = found[5];
  *(void**)&api->read = found[6];
  return missing;
}

#endif

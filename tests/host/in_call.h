/* What the hosts that interrupt a call at a given step share: the exports they call beside
 * host_api.h's, the files a call reads, the steps where the calling thread is interrupted, and
 * the check that every export called on that thread afterwards returns at once. Include once,
 * after host_api.h, in a program that exports write, fstat64 and pthread_cond_clockwait. */
#ifndef QLTDAQ_TESTS_HOST_IN_CALL_H
#define QLTDAQ_TESTS_HOST_IN_CALL_H

#include <pthread.h>
#include <stdatomic.h>
#include <sys/stat.h>

#include "host_api.h"

enum { kScans = 8, kMaxChannels = 256 };

/* The step of a call where the calling thread is interrupted. */
typedef enum {
  kNowhere = 0,     /* none: nothing armed */
  kAtTraceLine = 1, /* the library writes a trace line holding `needle` (any line: none) */
  kAtFile = 2,      /* the library opens a file whose path holds `needle` */
  kAtWait = 3,      /* the library waits on a condition (a read waiting for its scans) */
} Landing;

static HostApi g_api;
/* The exports the calls below make beside the host's usual ones. */
static struct {
  int (*channels)(int*, int*, int*, int*);
  int (*modes)(unsigned, int*);
  int (*inputInfo)(unsigned, int, float*, float*, float*, float*, char*, unsigned, char*, unsigned);
  int (*range)(unsigned, int*, int*, char*, unsigned);
  int (*load)(const char*);
  int (*channel)(int, float*, unsigned*);
  int (*level)(int, float);
  int (*sequence)(unsigned, const char*);
  int (*refire)(int);
  int (*digital)(unsigned);
} g_more;

static int LookUpMore(void* lib) {
  static const char* const names[] = {"GetNumChannels", "GetNumAnalogInputModes", "GetAnalogInputInfo",
                                      "GetAnalogOutputVoltageRange", "LoadConfiguration", "ReadChannelData",
                                      "SetAnalogOutputValue", "SetAnalogOutputSequence", "RefireAnalogOutput",
                                      "SetDigitalOutput"};
  void** slots[] = {(void**)&g_more.channels, (void**)&g_more.modes,    (void**)&g_more.inputInfo,
                    (void**)&g_more.range,    (void**)&g_more.load,     (void**)&g_more.channel,
                    (void**)&g_more.level,    (void**)&g_more.sequence, (void**)&g_more.refire,
                    (void**)&g_more.digital};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    *slots[i] = dlsym(lib, names[i]);
    CHECK(*slots[i] != NULL, "missing export %s", names[i]);
  }
  return 0;
}

/* The child's files: its trace log, and a settings archive and a record file that are not read,
 * beside it. */
static char g_tracePath[4096], g_settingsPath[4096], g_recordPath[4096];
static void NameFiles(const char* trace) {
  snprintf(g_tracePath, sizeof g_tracePath, "%s", trace);
  snprintf(g_settingsPath, sizeof g_settingsPath, "%s.settings.zip", trace);
  snprintf(g_recordPath, sizeof g_recordPath, "%s.record.txt", trace);
}

/* ---- Where a call is interrupted ----
 * This program's own definitions of the C library's write, fstat64 and pthread_cond_clockwait,
 * which the library's calls reach (the program exports them; see tests/CMakeLists.txt), pass
 * every call on to the C library's. Armed for one call of one thread, the first matching step
 * runs the host's g_atLanding there (it ends the thread, or raises a signal on it), inside the
 * call at that step, whatever the machine's speed. */
static atomic_int g_landing; /* the armed Landing, or 0 */
static const char* g_needle;
static void (*g_atLanding)(void);
static pthread_t g_callingThread;

/* The C library's definitions: resolved as the program starts, before any thread, or as a call
 * before that first needs them. */
static ssize_t (*g_nextWrite)(int, const void*, size_t);
struct stat64;
static int (*g_nextFstat64)(int, struct stat64*);
static int (*g_nextClockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
static void ResolveNextDefinitions(void) {
  *(void**)&g_nextWrite = dlsym(RTLD_NEXT, "write");
  *(void**)&g_nextFstat64 = dlsym(RTLD_NEXT, "fstat64");
  *(void**)&g_nextClockwait = dlsym(RTLD_NEXT, "pthread_cond_clockwait");
}

/* Runs g_atLanding when this is the armed step of the armed thread: once. */
static void EndIfLandsHere(Landing at, const void* text, size_t len) {
  if (atomic_load(&g_landing) != (int)at || !pthread_equal(pthread_self(), g_callingThread)) return;
  if (g_needle != NULL && (text == NULL || memmem(text, len, g_needle, strlen(g_needle)) == NULL)) return;
  atomic_store(&g_landing, 0);
  g_atLanding();
}

#define EXPORTED __attribute__((visibility("default")))
EXPORTED ssize_t write(int fd, const void* buf, size_t n) {
  if (g_nextWrite == NULL) ResolveNextDefinitions();
  EndIfLandsHere(kAtTraceLine, buf, n);
  return g_nextWrite(fd, buf, n);
}

EXPORTED int fstat64(int fd, struct stat64* st);
EXPORTED int fstat64(int fd, struct stat64* st) {
  if (g_nextFstat64 == NULL) ResolveNextDefinitions();
  if (atomic_load(&g_landing) == kAtFile) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, sizeof path);
    EndIfLandsHere(kAtFile, path, len > 0 ? (size_t)len : 0);
  }
  return g_nextFstat64(fd, st);
}

EXPORTED int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                    const struct timespec* until) {
  if (g_nextClockwait == NULL) ResolveNextDefinitions();
  EndIfLandsHere(kAtWait, NULL, 0);
  return g_nextClockwait(cond, mutex, clock, until);
}

/* Every export, called again on the thread whose call was interrupted: the open and the close
 * return true, every other call 7, all of them within `promptSeconds`, with no out-value written
 * and no trace line. A call that does otherwise ends the process with 2 (4: too slow). */
static void CallEveryExport(const char* where, double promptSeconds) {
  static struct {
    float f[4];
    int i[4];
    int model, n, marker;
    unsigned count;
    char t1[32], t2[32], flag;
    float values[kScans * kMaxChannels];
  } out, before;
  memset(&out, 0x5a, sizeof out);
  before = out;
  struct stat traced, tracedBefore;
  const bool hadTrace = stat(g_tracePath, &tracedBefore) == 0;
  const double started = Now();
  const bool opened = g_api.open(NULL);
  const struct {
    const char* call;
    int result;
  } results[] = {
      {"FindHardware", g_api.find(&out.model, out.t1, sizeof out.t1, out.t2, sizeof out.t2)},
      {"GetCurrentSamplingInfo", g_api.info(&out.f[0], &out.i[0])},
      {"GetSamplingSpeed", g_api.speed(&out.f[0], &out.f[1], &out.flag)},
      {"GetNumChannels", g_more.channels(&out.i[0], &out.i[1], &out.i[2], &out.i[3])},
      {"GetNumAnalogInputModes", g_more.modes(0, &out.i[0])},
      {"GetAnalogInputInfo", g_more.inputInfo(0, 0, &out.f[0], &out.f[1], &out.f[2], &out.f[3], out.t1,
                                              sizeof out.t1, out.t2, sizeof out.t2)},
      {"GetAnalogOutputVoltageRange", g_more.range(0, &out.i[0], &out.i[1], out.t1, sizeof out.t1)},
      {"LoadConfiguration", g_more.load(g_settingsPath)},
      {"StartAcq", g_api.start(kScans)},
      {"ReadDataFromDevice", g_api.read(&out.n, &out.marker, out.t1, sizeof out.t1, out.values,
                                        (int)(sizeof out.values / sizeof out.values[0]))},
      {"ReadChannelData", g_more.channel(0, out.values, &out.count)},
      {"SetAnalogOutputValue", g_more.level(0, 1.0f)},
      {"SetAnalogOutputSequence", g_more.sequence(0, g_recordPath)},
      {"RefireAnalogOutput", g_more.refire(0)},
      {"SetDigitalOutput", g_more.digital(1)},
      {"StopAcq", g_api.stop()},
  };
  const bool closed = g_api.close();
  const double took = Now() - started;
  if (!opened || !closed) {
    fprintf(stderr, HOST_NAME ": %s: %s returned false\n", where, opened ? "CloseQueltDevice" : "OpenQueltDevice");
    _exit(2);
  }
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    if (results[i].result != 7) {
      fprintf(stderr, HOST_NAME ": %s: %s returned %d, not 7\n", where, results[i].call, results[i].result);
      _exit(2);
    }
  }
  if (memcmp(&out, &before, sizeof out) != 0) {
    fprintf(stderr, HOST_NAME ": %s: a call wrote an out-value\n", where);
    _exit(2);
  }
  if (!hadTrace || stat(g_tracePath, &traced) != 0 || traced.st_size != tracedBefore.st_size) {
    fprintf(stderr, HOST_NAME ": %s: the trace log changed\n", where);
    _exit(2);
  }
  if (took > promptSeconds) {
    fprintf(stderr, HOST_NAME ": %s: the calls took %.1f s\n", where, took);
    _exit(4);
  }
}

#endif

/* What the C hosts share: the exports they call, as a C host declares them, looked up by name
 * in a loaded copy of the library, a check that reports and fails, a wait on child processes
 * that run side by side, and a copy of the library under another file name. Define HOST_NAME
 * first. */
#ifndef QLTDAQ_TESTS_HOST_API_H
#define QLTDAQ_TESTS_HOST_API_H

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  bool (*open)(const char*);
  bool (*close)(void);
  int (*find)(int*, char*, int, char*, int);
  int (*info)(float*, int*);
  int (*start)(unsigned int);
  int (*stop)(void);
  int (*read)(int*, int*, char*, int, float*, int);
  int (*speed)(float*, float*, char*);
} HostApi;

#define CHECK(cond, ...)                            \
  do {                                              \
    if (!(cond)) {                                  \
      fprintf(stderr, HOST_NAME ": " __VA_ARGS__);  \
      fputc('\n', stderr);                          \
      return 1;                                     \
    }                                               \
  } while (0)

/* Real time in seconds, for the bounds a host puts on a child process or a call. */
static inline double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline void SleepMs(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* Child processes that run side by side, each with its own deadline on real time (a bound for
 * a child that hangs, not a pace): the host sleeps until one of them ends or passes its
 * deadline. Each child's descriptor (a pidfd) becomes readable as it ends; where the kernel
 * gives none, that child is looked at every few milliseconds. */
enum { kMaxWatched = 64 };
typedef struct {
  pid_t pid[kMaxWatched];
  int fd[kMaxWatched];
  double until[kMaxWatched];
  int tag[kMaxWatched]; /* the host's own mark of the child: which case and run */
  int n;
} ChildSet;

/* Watches child `pid` for at most `seconds` from now. False when the set is full: the child is
 * then killed and reaped. */
static inline bool WatchChild(ChildSet* set, pid_t pid, double seconds, int tag) {
  if (set->n >= kMaxWatched) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return false;
  }
  set->pid[set->n] = pid;
  set->fd[set->n] = (int)syscall(SYS_pidfd_open, pid, 0);
  set->until[set->n] = Now() + seconds;
  set->tag[set->n] = tag;
  ++set->n;
  return true;
}

/* Waits until a child of the set ends or passes its deadline, when it is killed; either way it
 * is reaped and leaves the set, its tag in `tag` and its status in `status`. `ended` tells
 * whether it ended by itself. False when the set is empty. */
static inline bool ReapChild(ChildSet* set, int* tag, int* status, bool* ended) {
  while (set->n > 0) {
    double next = set->until[0];
    bool looked = false;
    for (int i = 0; i < set->n; ++i) {
      const pid_t done = waitpid(set->pid[i], status, WNOHANG);
      const bool late = done == 0 && Now() >= set->until[i];
      if (done == 0 && !late) {
        next = set->until[i] < next ? set->until[i] : next;
        looked = looked || set->fd[i] < 0;
        continue;
      }
      if (late) {
        kill(set->pid[i], SIGKILL);
        waitpid(set->pid[i], status, 0);
      }
      *ended = done == set->pid[i];
      *tag = set->tag[i];
      if (set->fd[i] >= 0) close(set->fd[i]);
      --set->n;
      set->pid[i] = set->pid[set->n];
      set->fd[i] = set->fd[set->n];
      set->until[i] = set->until[set->n];
      set->tag[i] = set->tag[set->n];
      return true;
    }
    struct pollfd fds[kMaxWatched];
    for (int i = 0; i < set->n; ++i) {
      fds[i].fd = set->fd[i]; /* a negative one is skipped */
      fds[i].events = POLLIN;
      fds[i].revents = 0;
    }
    int ms = (int)((next - Now()) * 1000.0) + 1;
    if (ms < 0) ms = 0;
    if (looked && ms > 5) ms = 5;
    (void)poll(fds, (nfds_t)set->n, ms);
  }
  return false;
}

/* Waits for child `pid` at most `seconds` of real time; true when it ended, its status in
 * `status`. A child still running then is killed. */
static inline bool WaitChild(pid_t pid, double seconds, int* status) {
  ChildSet one = {.n = 0};
  int tag = 0;
  bool ended = false;
  if (!WatchChild(&one, pid, seconds, 0)) return false;
  (void)ReapChild(&one, &tag, status, &ended);
  return ended;
}

/* Fills `api` from a loaded copy; 0 when every export is there. */
static inline int LookUpApi(void* lib, HostApi* api) {
  static const char* const names[] = {"OpenQueltDevice", "CloseQueltDevice", "FindHardware",
                                      "GetCurrentSamplingInfo", "StartAcq", "StopAcq",
                                      "ReadDataFromDevice", "GetSamplingSpeed"};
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
  *(void**)&api->speed = found[7];
  return missing;
}

/* Whether the trace log at `path` says, after its last start, that the unit was stopped as StopAcq
 * stops it: its driver's stop ran ("<driver>::Stop() entered", which sends the unit its stop
 * request; the link's own "CUSB::Stop() entered" only ends the reader), no unit failed to take
 * its stop, and the unit's link closed after that. A process host sees its emulated units only
 * through the trace log. */
static inline bool StoppedAndClosedAfterStart(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return false;
  char line[512];
  bool stopped = false, refused = false, closed = false;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, "StartRecordingDataFromDevice") != NULL) stopped = refused = closed = false;
    stopped = stopped || (strstr(line, "::Stop() entered") != NULL && strstr(line, "CUSB::Stop()") == NULL);
    refused = refused || strstr(line, "did not take its stop") != NULL;
    closed = closed || (stopped && strstr(line, "CloseUsbDev") != NULL);
  }
  fclose(f);
  return stopped && !refused && closed;
}

/* A second file with the library's bytes: the loader treats it as another library. */
static inline int CopyFile(const char* from, char* to) {
  FILE* in = fopen(from, "rb");
  int fd = mkstemp(to);
  FILE* out = fd >= 0 ? fdopen(fd, "wb") : NULL;
  int ok = in != NULL && out != NULL;
  char buf[65536];
  size_t got;
  while (ok && (got = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, got, out) == got;
  ok = ok && !ferror(in);
  if (in != NULL) fclose(in);
  if (out != NULL) ok = fclose(out) == 0 && ok;
  else if (fd >= 0) close(fd);
  if (!ok && fd >= 0) unlink(to);
  return ok ? 0 : 1;
}

#endif

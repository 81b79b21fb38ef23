#pragma once
// A host thread cancelled (pthread_cancel) inside each of the 18 calls during a recording: the
// call runs with the cancel pending from its first step to its last, so every cancellation point
// it passes would act on it. The cancel acts once the call has returned, at the thread's own next
// cancellation point; only a read waiting for its scans ends the thread inside. Afterwards the
// process records on as documented and every unit stops at the next StopAcq or close. And a
// thread of the asynchronous type cancelled over and over while it loops a fast call.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedUnit.h"
#include "qltDAQ.h"
#include "support/RecordingEndChild.h"
#include "util/Text.h"

namespace qlt::test {

// Whether thread `tid` of this process sleeps (blocked in a wait) now.
inline bool ThreadSleeps(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A unit of the recording and the value of its stop request (request 0x03).
struct CancelledUnit {
  std::shared_ptr<emu::EmulatedUnit> unit;
  uint16_t stopValue;
};

// How a thread with a cancel pending at a call's start ended.
enum class CancelActed {
  kAfterTheCall,   // the call returned, and the cancel acted at the thread's next cancellation point
  kInsideTheCall,  // the thread ended inside the call
  kNever,          // the thread ran on: no cancel acted
};

struct PendingCancelRun {
  const std::function<int()>* call;
  std::atomic<bool> returned{false};
  std::atomic<bool> ranOn{false};
  int status = 0;
};

inline void* RunWithPendingCancel(void* arg) {
  auto* run = static_cast<PendingCancelRun*>(arg);
  (void)pthread_cancel(pthread_self());
  run->status = (*run->call)();
  run->returned.store(true);
  pthread_testcancel();
  run->ranOn.store(true);
  return nullptr;
}

// Makes `call` on a thread of its own, cancelled as the call begins; `status` is what it returned.
inline CancelActed CallWithCancelPending(const std::function<int()>& call, int* status) {
  PendingCancelRun run;
  run.call = &call;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &RunWithPendingCancel, &run) != 0) return CancelActed::kNever;
  void* ended = nullptr;
  (void)pthread_join(thread, &ended);
  if (status != nullptr) *status = run.status;
  if (ended != PTHREAD_CANCELED || run.ranOn.load()) return CancelActed::kNever;
  return run.returned.load() ? CancelActed::kAfterTheCall : CancelActed::kInsideTheCall;
}

// How the cancel reaches the calling thread.
enum class CancelSent {
  kPendingAtStart,      // deferred type: the thread cancels itself as the call begins
  kAsyncAtFirstRequest  // asynchronous type: a unit cancels it as the call's first request reaches it
};

struct AsyncCancelRun {
  const std::function<int()>* call;
  std::atomic<bool> go{false};
  std::atomic<bool> returned{false};
  int status = 0;
};

inline void* RunAsynchronousType(void* arg) {
  auto* run = static_cast<AsyncCancelRun*>(arg);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  while (!run->go.load()) sched_yield();
  run->status = (*run->call)();
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  run->returned.store(true);
  pthread_testcancel();
  return nullptr;
}

// Makes `call` on a thread of its own of the asynchronous cancel type, which the first request of
// the call (control or bulk OUT) to reach any of `units` cancels; `sent` says whether one did.
inline CancelActed CallCancelledAtFirstRequest(const std::function<int()>& call,
                                               const std::vector<std::shared_ptr<emu::EmulatedUnit>>& units,
                                               bool* sent) {
  AsyncCancelRun run;
  run.call = &call;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &RunAsynchronousType, &run) != 0) return CancelActed::kNever;
  auto once = std::make_shared<std::atomic<bool>>(false);
  for (const auto& unit : units)
    unit->NoticeRequests([thread, once] {
      if (!once->exchange(true)) (void)pthread_cancel(thread);
    });
  run.go.store(true);
  void* ended = nullptr;
  (void)pthread_join(thread, &ended);
  for (const auto& unit : units) unit->NoticeRequests(nullptr);
  *sent = once->load();
  if (ended != PTHREAD_CANCELED) return CancelActed::kNever;
  return run.returned.load() ? CancelActed::kAfterTheCall : CancelActed::kInsideTheCall;
}

// Scans a read takes (and the cancelled read asks): far more than the units send between the
// start and the read, so that the read waits; and the scans a read after the cancel asks.
inline constexpr int kCancelledScansPerRead = 4096;
inline constexpr int kCancelledReadScans = 10;

// Opens, searches `units` units and starts reads of `perRead` scans of the first input of every
// unit at 1000 scans a second, so that every unit of a chain records (and is started and stopped).
// The library traces to `tracePath` when given.
inline void StartFirstInputOfEveryUnit(size_t units, unsigned perRead, const char* tracePath = nullptr) {
  ASSERT_TRUE(OpenQueltDevice(tracePath));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_NE(DaqSingleton, nullptr);
  ASSERT_EQ(DaqSingleton->m_module.m_syncOrder.size(), units);
  CAcquisitionSettings& settings = DaqSingleton->m_settings;
  settings.m_samplingSpeed = 1000;  // a scan the unit sends is a scan read
  settings.m_analogMask = 0;
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
    settings.m_analogMask |= uint64_t{1} << unit->m_firstAnalogIndex;
  ASSERT_EQ(StartAcq(perRead), 0);
}

// One of the 18 calls, made during a recording of `kCancelledScansPerRead` scans a read.
struct CancelledCall {
  const char* name;
  std::function<int()> make;
  bool endsRecording;  // a stop, a search or a close: no recording is under way after it
};

// The 18 calls. `archive` is a settings archive the units can record with, `record` a stimulator
// record file for output 0.
inline std::vector<CancelledCall> EveryCancelledCall(const std::string& archive, const std::string& record) {
  static float values[kCancelledScansPerRead * 8];
  static char text[32], other[32];
  static int n, i1, i2, i3, i4;
  static float f1, f2, f3, f4;
  static unsigned count;
  return {
      {"OpenQueltDevice", [] { return OpenQueltDevice(nullptr) ? 0 : 1; }, false},
      {"CloseQueltDevice", [] { return CloseQueltDevice() ? 0 : 1; }, true},
      {"FindHardware", [] { return FindHardware(&i1, text, sizeof text, other, sizeof other); }, true},
      {"GetCurrentSamplingInfo", [] { return GetCurrentSamplingInfo(&f1, &i1); }, false},
      {"GetSamplingSpeed", [] { return GetSamplingSpeed(&f1, &f2, text); }, false},
      {"GetNumChannels", [] { return GetNumChannels(&i1, &i2, &i3, &i4); }, false},
      {"GetNumAnalogInputModes", [] { return GetNumAnalogInputModes(0, &i1); }, false},
      {"GetAnalogInputInfo",
       [] { return GetAnalogInputInfo(0, 0, &f1, &f2, &f3, &f4, text, sizeof text, other, sizeof other); }, false},
      {"GetAnalogOutputVoltageRange", [] { return GetAnalogOutputVoltageRange(0, &i1, &i2, text, sizeof text); },
       false},
      {"LoadConfiguration", [archive] { return LoadConfiguration(archive.c_str()); }, false},
      {"StartAcq", [] { return StartAcq(kCancelledScansPerRead); }, false},
      {"StopAcq", [] { return StopAcq(); }, true},
      {"ReadDataFromDevice",
       [] {
         n = kCancelledScansPerRead;
         int marker = -1;
         return ReadDataFromDevice(&n, &marker, text, sizeof text, values, int(std::size(values)));
       },
       false},
      {"ReadChannelData", [] { return ReadChannelData(0, values, &count); }, false},
      {"SetAnalogOutputValue", [] { return SetAnalogOutputValue(0, 1.0f); }, false},
      {"SetAnalogOutputSequence", [record] { return SetAnalogOutputSequence(0, record.c_str()); }, false},
      {"RefireAnalogOutput", [] { return RefireAnalogOutput(0); }, false},
      {"SetDigitalOutput", [] { return SetDigitalOutput(1); }, false},
  };
}

// The ways `call` is cancelled: pending as it begins, and for the calls that send their units a
// request during a recording (a search, a start, a level, a stop, a close) also from a unit to a
// thread of the asynchronous type.
inline std::vector<CancelSent> WaysToCancel(const CancelledCall& call) {
  const std::string name = call.name;
  for (const char* sends : {"FindHardware", "StartAcq", "SetAnalogOutputValue", "StopAcq", "CloseQueltDevice"})
    if (name == sends) return {CancelSent::kPendingAtStart, CancelSent::kAsyncAtFirstRequest};
  return {CancelSent::kPendingAtStart};
}

// What every unit holds of its recording's end (RecordingEndOf), one "stopped;" a unit.
inline std::string CancelledUnitsEnd(const std::vector<CancelledUnit>& units) {
  std::string report;
  for (const CancelledUnit& u : units) report += RecordingEndOf(*u.unit, u.stopValue) + ";";
  return report;
}
inline std::string EveryCancelledUnitStopped(size_t units) {
  std::string expected;
  for (size_t k = 0; k < units; ++k) expected += "stopped;";
  return expected;
}

// After a cancel during a recording on `units`: scans are read, a level is sent, and the stop
// reaches every unit; then the close.
inline void RecordOnAndClose(const std::vector<CancelledUnit>& units) {
  int channels = 0;
  float speed = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  ASSERT_GT(channels, 0);
  std::vector<float> values(size_t(kCancelledReadScans) * size_t(channels));
  int got = kCancelledReadScans, marker = -1;
  char mark[16] = {};
  EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
  EXPECT_EQ(got, kCancelledReadScans);
  EXPECT_EQ(SetAnalogOutputValue(0, 0.5f), 0);
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_EQ(CancelledUnitsEnd(units), EveryCancelledUnitStopped(units.size())) << "after the stop";
  EXPECT_TRUE(CloseQueltDevice());
}

// Cancels a thread inside `call` during a recording on `units` and checks what follows: the call
// returns (a read waiting for its scans ends the thread inside; a thread of the asynchronous type
// ends as the call's work is done, without returning), a call that ends the recording has
// stopped every unit, and the process records on: scans are read, a level is sent, and the stop
// reaches every unit. The host has opened, searched and started (StartFirstInputOfEveryUnit with
// kCancelledScansPerRead), the units paced.
inline void CancelInsideAndRecordOn(const CancelledCall& call, const std::vector<CancelledUnit>& units,
                                    CancelSent how = CancelSent::kPendingAtStart) {
  SCOPED_TRACE(std::string(call.name) + (how == CancelSent::kPendingAtStart ? "" : ", asynchronous type"));
  int status = -1;
  const std::string name = call.name;
  if (how == CancelSent::kPendingAtStart) {
    const CancelActed acted = CallWithCancelPending(call.make, &status);
    EXPECT_EQ(acted, name == "ReadDataFromDevice" ? CancelActed::kInsideTheCall : CancelActed::kAfterTheCall);
    if (name != "ReadDataFromDevice" && name != "CloseQueltDevice" && name != "OpenQueltDevice") {
      EXPECT_NE(status, 7) << "the call found no unit";
    }
  } else {
    std::vector<std::shared_ptr<emu::EmulatedUnit>> bused;
    for (const CancelledUnit& u : units) bused.push_back(u.unit);
    bool sent = false;
    EXPECT_EQ(CallCancelledAtFirstRequest(call.make, bused, &sent), CancelActed::kInsideTheCall);
    EXPECT_TRUE(sent) << "no request of the call reached a unit";
  }
  if (call.endsRecording) {
    EXPECT_EQ(CancelledUnitsEnd(units), EveryCancelledUnitStopped(units.size())) << "after the call";
    if (name == "StopAcq") {
      EXPECT_EQ(StartAcq(kCancelledScansPerRead), 0);
    } else {
      EXPECT_TRUE(CloseQueltDevice());
      StartFirstInputOfEveryUnit(units.size(), kCancelledScansPerRead);
    }
  }
  RecordOnAndClose(units);
}

}  // namespace qlt::test

namespace qlt::test {

// The fast calls a host loops on a thread of the asynchronous cancel type: the channel counts,
// an output's range, the sampling info and a level.
enum class LoopedCall { kChannels, kOutputRange, kSamplingInfo, kLevel };

struct AsyncLoop {
  LoopedCall call;
  int expected;  // the status every call gives
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
};

}  // namespace qlt::test

// The exports themselves, past the test program's wrappers (support/ExportCodes.cpp), whose
// noting of a status no asynchronous cancel may interrupt: a C host calls them so.
extern "C" int __real_GetNumChannels(int*, int*, int*, int*);
extern "C" int __real_GetAnalogOutputVoltageRange(unsigned int, int*, int*, char*, unsigned int);
extern "C" int __real_GetCurrentSamplingInfo(float*, int*);
extern "C" int __real_SetAnalogOutputValue(int, float);

namespace qlt::test {

// Makes one looped call. Its out-values are static: the looping thread's frames hold no scope
// to end, as a C host's, so that a cancel acting at any instruction of them passes them.
__attribute__((noinline)) inline int MakeLoopedCall(LoopedCall call) {
  static int i1, i2, i3, i4;
  static float speed;
  static char units[16];
  switch (call) {
    case LoopedCall::kChannels: return __real_GetNumChannels(&i1, &i2, &i3, &i4);
    case LoopedCall::kOutputRange: return __real_GetAnalogOutputVoltageRange(0, &i1, &i2, units, sizeof units);
    case LoopedCall::kSamplingInfo: return __real_GetCurrentSamplingInfo(&speed, &i1);
    case LoopedCall::kLevel: return __real_SetAnalogOutputValue(0, 0.25f);
  }
  return -1000;
}

inline void* LoopCallAsynchronously(void* arg) {
  auto* loop = static_cast<AsyncLoop*>(arg);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  for (;;) {
    if (MakeLoopedCall(loop->call) != loop->expected) loop->wrong.fetch_add(1);
    loop->calls.fetch_add(1);
  }
  return nullptr;
}

// What the main thread reads of the units' description and the recording: the same before and
// after the cancels.
inline std::string DescribedRecording() {
  int a = 0, b = 0, c = 0, d = 0, high = 0, low = 0, channels = 0;
  float speed = 0;
  char units[16] = {};
  const int counts = GetNumChannels(&a, &b, &c, &d);
  const int range = GetAnalogOutputVoltageRange(0, &high, &low, units, sizeof units);
  const int info = GetCurrentSamplingInfo(&speed, &channels);
  return FormatC("%d: %d %d %d %d; %d: %d %d %s; %d: %g %d", counts, a, b, c, d, range, high, low, units, info,
                 double(speed), channels);
}

// During a recording on `units` (started with StartFirstInputOfEveryUnit), a thread of the
// asynchronous type loops each looped call and is cancelled there, `rounds` times a call, with
// the cancel landing wherever the loop is. Every thread ends cancelled and the process lives; the
// looped calls gave their status every time, and the main thread's calls after it are right: the
// same description, whole reads, the level, and a stop every unit takes.
// Not under TSan: its instrumentation gives every C++ function, the library's among them, a
// clean-up that an unwind begun at an instruction other than a call cannot pass, so such a cancel
// ends any process there.
inline constexpr bool kAsyncCancelsPassEveryFrame =
#if defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif
inline void CancelLoopedCallsAndRecordOn(const std::vector<CancelledUnit>& units, int rounds) {
  const std::string described = DescribedRecording();
  const int level = SetAnalogOutputValue(0, 0.25f);
  for (const LoopedCall call :
       {LoopedCall::kChannels, LoopedCall::kOutputRange, LoopedCall::kSamplingInfo, LoopedCall::kLevel}) {
    SCOPED_TRACE("looped call " + std::to_string(int(call)));
    int notCancelled = 0, wrong = 0;
    for (int round = 0; round < rounds; ++round) {
      AsyncLoop loop{call, call == LoopedCall::kLevel ? level : 0};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, &LoopCallAsynchronously, &loop), 0);
      // Cancelled once it loops: from then on the cancel lands wherever the loop is.
      while (loop.calls.load() == 0) sched_yield();
      (void)pthread_cancel(thread);
      void* ended = nullptr;
      ASSERT_EQ(pthread_join(thread, &ended), 0);
      notCancelled += ended != PTHREAD_CANCELED;
      wrong += loop.wrong.load();
    }
    EXPECT_EQ(notCancelled, 0) << "threads that ended otherwise";
    EXPECT_EQ(wrong, 0) << "looped calls that gave another status";
  }
  EXPECT_EQ(DescribedRecording(), described);
  int channels = 0;
  float speed = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  std::vector<float> values(size_t(kCancelledReadScans) * size_t(std::max(channels, 1)));
  for (int i = 0; i < 3; ++i) {
    int got = kCancelledReadScans, marker = -1;
    char mark[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    EXPECT_EQ(got, kCancelledReadScans);
  }
  EXPECT_EQ(SetAnalogOutputValue(0, 0.5f), level);
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_EQ(CancelledUnitsEnd(units), EveryCancelledUnitStopped(units.size())) << "after the stop";
  EXPECT_TRUE(CloseQueltDevice());
}

}  // namespace qlt::test

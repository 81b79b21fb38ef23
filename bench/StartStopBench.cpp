// What one start and stop of a recording costs through the C API, on an emulated QLT918 paced
// on a virtual clock (so that the protocol's pauses cost no real time and the figures are the
// library's own work: the set-up, the ring, the reader thread, the unit's requests).
//  - BM_StartStop: StartAcq then StopAcq on the unit found once.
//  - BM_StartReadStop: the same with one read of 100 scans in between.
//  - BM_SearchStartStop: FindHardware, StartAcq, StopAcq: every search makes the unit's link
//    anew, so this is the first start of a fresh link.
// CPU is the whole process's (the reader thread and the emulated unit included); real time
// also holds the virtual clock's hand-overs between threads, which a busy machine stretches.
// page_faults counts the pages first touched per iteration (memory a start zeroes or fills);
// max_rss_kb shows what the starts keep resident.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {

constexpr int kInputs = 8;
constexpr double kSpeed = 1000.0;
constexpr int kScansPerRead = 100;

long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss);
}

// One emulated QLT918 on a virtual clock, the library open and the unit found.
struct Library {
  Library() {
    auto bus = std::make_shared<qlt::emu::EmulatedBus>();
    auto unit = std::make_shared<qlt::emu::EmulatedQlt9xx>(qlt::emu::EmulatedQlt9xx::ProductIdOf("QLT918"));
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    bus->Add(unit);
    qlt::usb::SetBackend(bus);
    OpenQueltDevice(nullptr);
    ok = Find();
  }
  ~Library() {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  bool Find() {
    int model = 0;
    char name[32], instance[32];
    if (FindHardware(&model, name, sizeof name, instance, sizeof instance) != 0 || model != 12) return false;
    DaqSingleton->m_settings.m_samplingSpeed = kSpeed;
    DaqSingleton->m_settings.m_analogMask = (1u << kInputs) - 1;
    DaqSingleton->m_settings.m_dacMask = 0;
    DaqSingleton->m_settings.m_digInMask = 0;
    return true;
  }
  // StartAcq, `reads` reads of kScansPerRead scans, StopAcq; false on any failed call.
  bool Cycle(int reads) {
    if (StartAcq(kScansPerRead) != 0) return false;
    for (int i = 0; i < reads; ++i) {
      clock.clock().Advance(uint64_t(1e6 * kScansPerRead / kSpeed));
      int got = kScansPerRead, marker = -1;
      char mark[16] = {};
      if (ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())) != 0) return false;
    }
    return StopAcq() == 0;
  }

  qlt::platform::ScopedVirtualClock clock;
  std::vector<float> values = std::vector<float>(size_t(kScansPerRead) * kInputs);
  bool ok = false;
};

void Run(benchmark::State& state, bool search, int reads) {
  Library library;
  if (!library.ok) {
    state.SkipWithError("the emulated QLT918 was not found");
    return;
  }
  const long faultsBefore = MinorFaults();
  for (auto _ : state) {
    if ((search && !library.Find()) || !library.Cycle(reads)) {
      state.SkipWithError("a start, read or stop failed");
      break;
    }
  }
  state.counters["page_faults"] =
      benchmark::Counter(double(MinorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
  state.counters["max_rss_kb"] = MaxRssKb();
}

void BM_StartStop(benchmark::State& state) { Run(state, false, 0); }
void BM_StartReadStop(benchmark::State& state) { Run(state, false, 1); }
void BM_SearchStartStop(benchmark::State& state) { Run(state, true, 0); }

BENCHMARK(BM_StartStop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartReadStop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchStartStop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The read path through the C API: an emulated QLT918 streams eight inputs, the host reads
// calibrated interleaved scans with ReadDataFromDevice.
//  - BM_ReadThroughput: the unit fills every bulk read at once; raw words per second that reach
//    the host (items_per_second).
//  - BM_CpuAtMaximumRate: the unit paced in real time at the family's maximum aggregate rate
//    (8 inputs x 12500 Hz = 100000 words/s); CPU seconds per second of acquisition, of the
//    calling thread (the wait, copy out of the ring, conversion, filter, interleave) and of the
//    whole process (also the reader thread and the emulated unit), the caller's CPU per word
//    (its CPU time over the words delivered: caller_cpu_per_s / 100000 words/s) and how often
//    the caller was put to sleep per read (the wake-ups a read costs it).
// The unit streams precomputed words (a table of a slow wave with noise), so that the figures
// are the library's, not the emulated signal's generation. After the runs a line prints the
// caller's CPU per word beside its target (minimum over repetitions: run with
// --benchmark_repetitions=5 on a busy machine).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {

constexpr int kInputs = 8;
constexpr double kMaxPerInput = 100000.0 / kInputs;
// The caller's CPU per word at the maximum rate must stay at or below this.
constexpr double kCallerNsPerWordTarget = 8.0;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Times the calling thread gave up the processor to wait.
long ThreadSleeps() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// Finds one emulated QLT918 and starts it with eight inputs at `speed`.
struct Acquisition {
  explicit Acquisition(qlt::emu::StreamPacing pacing, double speed, int scansPerRead) {
    auto bus = std::make_shared<qlt::emu::EmulatedBus>();
    unit = std::make_shared<qlt::emu::EmulatedQlt9xx>(qlt::emu::EmulatedQlt9xx::ProductIdOf("QLT918"));
    unit->SetPacing(pacing);
    std::vector<uint16_t> table(4099);  // prime to the scan's width: every input sees all of it
    uint32_t lcg = 1;
    for (size_t i = 0; i < table.size(); ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      const size_t tri = (i % 400) < 200 ? (i % 400) : 400 - (i % 400);
      table[i] = static_cast<uint16_t>(20000u + tri * 20u + (lcg >> 22));
    }
    unit->SetInputTable(std::move(table));
    bus->Add(unit);
    qlt::usb::SetBackend(bus);
    OpenQueltDevice(nullptr);
    int model = 0;
    char name[32], instance[32];
    ok = FindHardware(&model, name, sizeof name, instance, sizeof instance) == 0 && model == 12;
    if (ok) {
      DaqSingleton->m_settings.m_samplingSpeed = speed;
      DaqSingleton->m_settings.m_analogMask = (1u << kInputs) - 1;
      DaqSingleton->m_settings.m_dacMask = 0;
      DaqSingleton->m_settings.m_digInMask = 0;
      ok = StartAcq(unsigned(scansPerRead)) == 0;
    }
    values.resize(size_t(scansPerRead) * kInputs);
  }
  ~Acquisition() {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  int Read(int scans) {
    int got = scans, marker = 0;
    char mark[8];
    const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
    return r == 0 ? got : 0;
  }
  std::shared_ptr<qlt::emu::EmulatedQlt9xx> unit;
  std::vector<float> values;
  bool ok = false;
};

void BM_ReadThroughput(benchmark::State& state) {
  const int scans = int(state.range(0));
  Acquisition acq(qlt::emu::StreamPacing::kUnpaced, kMaxPerInput, scans);
  if (!acq.ok) {
    state.SkipWithError("the emulated unit could not be started");
    return;
  }
  int64_t words = 0;
  for (auto _ : state) {
    words += int64_t(acq.Read(scans)) * kInputs;
    benchmark::DoNotOptimize(acq.values.data());
  }
  state.SetItemsProcessed(words);
}
BENCHMARK(BM_ReadThroughput)->Arg(1250)->Arg(12500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpuAtMaximumRate(benchmark::State& state) {
  const int scans = int(kMaxPerInput / 10);  // a tenth of a second per read
  Acquisition acq(qlt::emu::StreamPacing::kPaced, kMaxPerInput, scans);
  if (!acq.ok) {
    state.SkipWithError("the emulated unit could not be started");
    return;
  }
  acq.Read(scans);  // settle: the first read waits for the stream to start
  const double wall0 = CpuSeconds(CLOCK_MONOTONIC);
  const double thread0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const long sleeps0 = ThreadSleeps();
  int64_t words = 0;
  for (auto _ : state) words += int64_t(acq.Read(scans)) * kInputs;
  const double caller = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  const double wall = CpuSeconds(CLOCK_MONOTONIC) - wall0;
  state.SetItemsProcessed(words);
  state.counters["caller_cpu_per_s"] = caller / wall;
  state.counters["process_cpu_per_s"] = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / wall;
  state.counters["caller_sleeps_per_read"] = double(ThreadSleeps() - sleeps0) / double(state.iterations());
  if (words > 0) state.counters["caller_cpu_ns_per_word"] = caller * 1e9 / double(words);
}
BENCHMARK(BM_CpuAtMaximumRate)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the smallest caller CPU per word over the repetitions.
struct Figures : benchmark::ConsoleReporter {
  double callerNsPerWord = -1.0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto it = r.counters.find("caller_cpu_ns_per_word");
      if (it == r.counters.end()) continue;
      const double ns = it->second.value;
      callerNsPerWord = callerNsPerWord < 0 ? ns : std::min(callerNsPerWord, ns);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  if (figures.callerNsPerWord >= 0) {
    std::printf("\n%-34s %12s  %-18s %10s %8s\n", "ns per word", "qltDAQ", "target", "target ns", "ratio");
    std::printf("%-34s %12.2f  %-18s %10.2f %8.2f\n", "read path caller CPU at 100k words/s", figures.callerNsPerWord,
                "target 8 ns", kCallerNsPerWordTarget, figures.callerNsPerWord / kCallerNsPerWordTarget);
  }
  benchmark::Shutdown();
  return 0;
}

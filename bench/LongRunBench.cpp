// A long recording from two emulated units paced in real time, as a host records for hours:
// QLT918 and QLT926, two inputs each at 1000 Hz, read 100 scans at a time through the C API.
// Reports resident memory and open files at the start (after the first read) and the end, and
// every scan checked against the units' known signal: scans that arrived out of their place
// (lost or repeated) and values that differ from the signal.
// Two buses: the emulated bus (BM_LongRecordingTwoUnits), and the real libusb over umockdev's
// usbdevfs bridge of the tests (BM_LongRecordingTwoUnitsOnLibusb; run the binary under
// tests/usb/run-in-testbed.sh, else that benchmark is skipped), whose process memory includes
// the bridge's.
//   QLTDAQ_LONGRUN_SECONDS (default 600) sets the recording's length.
// Figures (counters): seconds, scans, mismatched, rss_start_kb, rss_end_kb, rss_max_kb,
// rss_growth_kb_per_min (end less start, over the minutes between), heap_start_kb, heap_end_kb
// (the allocator's bytes in use), fds_start, fds_end, fds_max, expected_scans (elapsed x rate).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "usb/UsbTestbed.h"

namespace {

using qlt::emu::EmulatedQlt9xx;

constexpr double kRate = 1000.0;
constexpr int kScansPerRead = 100;
constexpr int kInputsPerUnit = 2;
constexpr int kWidth = 2 * kInputsPerUnit;

long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not had back (what a leak grows, unlike the resident
// size, which also holds pages the allocator keeps for reuse).
long HeapInUseKb() { return long(mallinfo2().uordblks / 1024); }

long OpenFiles() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// The calibrated value the host reads for input k at scan n.
float Expected(int k, uint64_t n) {
  const uint16_t raw = EmulatedQlt9xx::InputRaw(EmulatedQlt9xx::SignalVolts(k, double(n) / kRate));
  return float(double(raw) * 20.0 / 65535.0 - 10.0);
}

// The two units, paced in real time.
std::vector<std::shared_ptr<EmulatedQlt9xx>> TwoUnits() {
  std::vector<std::shared_ptr<EmulatedQlt9xx>> units;
  for (const char* model : {"QLT918", "QLT926"}) {
    units.push_back(std::make_shared<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf(model)));
    units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
  }
  return units;
}

// Records from the units of the process's backend for QLTDAQ_LONGRUN_SECONDS.
void RecordLong(benchmark::State& state) {
  const char* env = std::getenv("QLTDAQ_LONGRUN_SECONDS");
  const double seconds = env != nullptr ? std::atof(env) : 600.0;
  for (auto _ : state) {
    OpenQueltDevice(nullptr);
    int model = 0;
    char name[32], instance[32];
    if (FindHardware(&model, name, sizeof name, instance, sizeof instance) != 0 || DaqSingleton == nullptr) {
      state.SkipWithError("no units found");
      break;
    }
    CAcquisitionSettings& s = DaqSingleton->m_settings;
    s.m_samplingSpeed = kRate;
    s.m_analogMask = 0x3 | (0x3ull << 8);  // inputs 1-2 of each unit (the QLT918 has 8)
    s.m_dacMask = 0;
    s.m_digInMask = 0;
    if (StartAcq(kScansPerRead) != 0) {
      state.SkipWithError("start failed");
      break;
    }
    std::vector<float> values(size_t(kScansPerRead) * kWidth);
    uint64_t scan = 0, mismatched = 0;
    long rssStart = 0, rssMax = 0, fdsStart = 0, fdsMax = 0, heapStart = 0;
    const auto begin = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
      int got = kScansPerRead, marker;
      const int r = ReadDataFromDevice(&got, &marker, nullptr, 0, values.data(), int(values.size()));
      if (r != 0 && r != -3) {
        state.SkipWithError("read failed");
        break;
      }
      for (int i = 0; i < got; ++i, ++scan)
        for (int c = 0; c < kWidth; ++c)
          if (std::fabs(values[size_t(i) * kWidth + c] - Expected(c % kInputsPerUnit, scan)) > 1e-3f) {
            ++mismatched;
            break;
          }
      const long rss = ResidentKb(), fds = OpenFiles();
      if (rssStart == 0) {
        rssStart = rss;
        heapStart = HeapInUseKb();
        fdsStart = fds;
      }
      rssMax = std::max(rssMax, rss);
      fdsMax = std::max(fdsMax, fds);
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["seconds"] = elapsed;
    state.counters["scans"] = double(scan);
    state.counters["expected_scans"] = elapsed * kRate;
    state.counters["mismatched"] = double(mismatched);
    state.counters["rss_start_kb"] = double(rssStart);
    state.counters["rss_end_kb"] = double(ResidentKb());
    state.counters["rss_max_kb"] = double(rssMax);
    state.counters["rss_growth_kb_per_min"] = elapsed > 0 ? double(ResidentKb() - rssStart) * 60.0 / elapsed : 0.0;
    state.counters["heap_start_kb"] = double(heapStart);
    state.counters["heap_end_kb"] = double(HeapInUseKb());
    state.counters["fds_start"] = double(fdsStart);
    state.counters["fds_end"] = double(OpenFiles());
    state.counters["fds_max"] = double(fdsMax);
    StopAcq();
    CloseQueltDevice();
  }
}

void BM_LongRecordingTwoUnits(benchmark::State& state) {
  auto bus = std::make_shared<qlt::emu::EmulatedBus>();
  for (const auto& unit : TwoUnits()) bus->Add(unit);
  qlt::usb::SetBackend(bus);
  RecordLong(state);
  qlt::usb::SetBackend(nullptr);
}
BENCHMARK(BM_LongRecordingTwoUnits)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LongRecordingTwoUnitsOnLibusb(benchmark::State& state) {
  qlt::test::UsbTestbed bed;
  if (!qlt::test::UsbTestbed::InMockEnvironment()) {
    state.SkipWithError("not in umockdev's mock environment: run under tests/usb/run-in-testbed.sh");
    return;
  }
  const auto units = TwoUnits();
  for (size_t i = 0; i < units.size(); ++i) bed.Add(units[i], 1, {int(i) + 1}, int(i) + 2);
  qlt::usb::SetBackend(nullptr);  // libusb, now that the testbed holds the units
  RecordLong(state);
  qlt::usb::SetBackend(nullptr);
}
BENCHMARK(BM_LongRecordingTwoUnitsOnLibusb)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

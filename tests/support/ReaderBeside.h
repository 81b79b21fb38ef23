#pragma once
// A host with a reader thread looping reads and a second thread that drives the units: the
// second thread's calls run as with no read under way, and the reads hand over what they would
// have.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "platform/Clock.h"
#include "qltBase/core/ReadWait.h"
#include "qltDAQ.h"
#include "util/Text.h"

namespace qlt::test {

// Scans a read asks and the rate the recording runs at: a read waits five seconds for them.
inline constexpr int kReaderScans = 500;
inline constexpr double kReaderRate = 100;

// Opens, searches `units` units and records the first input of every unit at kReaderRate, the
// read of kReaderScans scans; the values of a scan.
inline int FindFirstInputOfEveryUnit(size_t units) {
  EXPECT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  if (DaqSingleton == nullptr || DaqSingleton->m_module.m_syncOrder.size() != units) {
    ADD_FAILURE() << "the search found " << (DaqSingleton == nullptr ? 0 : DaqSingleton->m_module.m_syncOrder.size())
                  << " units";
    return 0;
  }
  CAcquisitionSettings& settings = DaqSingleton->m_settings;
  settings.m_samplingSpeed = kReaderRate;
  settings.m_analogMask = 0;
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
    settings.m_analogMask |= uint64_t{1} << unit->m_firstAnalogIndex;
  return int(units);
}

// A host's reader thread: reads of kReaderScans scans in a loop, until a read finds no recording.
class ReaderThread {
 public:
  struct Read {
    int status;
    int scans;
  };
  explicit ReaderThread(int width) : m_width(width), m_thread([this] { Loop(); }) {}
  ~ReaderThread() {
    if (!Ended()) (void)StopAcq();  // a test that failed early: the stop ends the loop
    m_thread.join();
  }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Waits (at most 60 s of real time, which a loaded machine meets) until `n` reads returned.
  bool WaitReads(size_t n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_reads.size() >= n || m_ended; }) &&
           m_reads.size() >= n;
  }
  // Waits as WaitReads until `n` reads returned and the next one waits for its scans (the
  // library lock given up): a call made then runs beside a waiting read, not before it began.
  bool WaitReadsAndAWait(size_t n) {
    if (!WaitReads(n)) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (qlt::core::WaitsUnderWay() == 0 && !Ended() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    return qlt::core::WaitsUnderWay() > 0;
  }
  // Waits as WaitReads until the loop ended.
  bool WaitEnded() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_ended; });
  }
  std::vector<Read> Reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
  }
  // The values of every scan handed over, in order.
  std::vector<float> Values() const {
    std::lock_guard lock(m_mutex);
    return m_values;
  }
  // The values of each read that handed over every scan it asked, in order.
  std::vector<std::vector<float>> WholeReads() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<float>> whole;
    size_t at = 0;
    for (const Read& r : m_reads) {
      if (r.status != 0 || r.scans <= 0) continue;
      const size_t n = size_t(r.scans * m_width);
      if (r.scans == kReaderScans) whole.emplace_back(m_values.begin() + std::ptrdiff_t(at), m_values.begin() + std::ptrdiff_t(at + n));
      at += n;
    }
    return whole;
  }

 private:
  bool Ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
  }
  void Loop() {
    std::vector<float> values(size_t(kReaderScans * m_width));
    for (;;) {
      int scans = kReaderScans, marker = -1;
      char mark[16] = {};
      const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
      std::lock_guard lock(m_mutex);
      m_reads.push_back({r, scans});
      if (r == 0 && scans > 0) m_values.insert(m_values.end(), values.begin(), values.begin() + scans * m_width);
      if (r == 7) m_ended = true;
      m_changed.notify_all();
      if (m_ended) return;
    }
  }

  const int m_width;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Read> m_reads;
  std::vector<float> m_values;
  bool m_ended = false;
  std::thread m_thread;  // last: it starts once the rest is there
};

// A reader's reads over a recording a stop ended: the first `before` reads at least hand over
// their scans; the one the stop ended, and any that began before the stop had the library,
// return at once with what had come (0 with fewer scans, or -3 with none), and the last finds no
// recording.
inline void ExpectWholeReadsUntilTheStop(const std::vector<ReaderThread::Read>& reads, size_t before) {
  size_t whole = 0;
  while (whole < reads.size() && reads[whole].status == 0 && reads[whole].scans == kReaderScans) ++whole;
  EXPECT_GE(whole, before) << "every read before the stop hands over its scans";
  for (size_t k = whole; k + 1 < reads.size(); ++k)
    EXPECT_TRUE((reads[k].status == 0 && reads[k].scans > 0 && reads[k].scans < kReaderScans) ||
                (reads[k].status == -3 && reads[k].scans == 0))
        << "read " << k << ": " << reads[k].status << " " << reads[k].scans;
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().status, 7);
}

// A call of the second thread: its status, and what it wrote into its out-values in `said`.
struct SecondThreadCall {
  const char* name;
  std::function<int(std::string& said)> call;
  uint64_t boundUs;  // on the library's clock
};

// An output call ends by its deadline, 1 s past its last step's due time (a step's pause
// included); a description at once.
inline constexpr uint64_t kOutputBoundUs = 1200000;
inline constexpr uint64_t kDescriptionBoundUs = 200000;

// The calls a host's second thread makes beside the reader: output 0's record (`record`, a
// stimulator record file), a level and a refire of it, a digital word, the channel counts, an
// output range and the sampling info.
inline std::vector<SecondThreadCall> SecondThreadCalls(const std::string& record) {
  return {
      {"a sequence", [record](std::string&) { return SetAnalogOutputSequence(0, record.c_str()); }, kOutputBoundUs},
      {"a level", [](std::string&) { return SetAnalogOutputValue(0, 1.0f); }, kOutputBoundUs},
      {"a refire", [](std::string&) { return RefireAnalogOutput(0); }, kOutputBoundUs},
      {"a digital word", [](std::string&) { return SetDigitalOutput(5); }, kOutputBoundUs},
      {"the channel counts",
       [](std::string& said) {
         int a = -1, d = -1, i = -1, o = -1;
         const int r = GetNumChannels(&a, &d, &i, &o);
         said = FormatC("%d %d %d %d", a, d, i, o);
         return r;
       },
       kDescriptionBoundUs},
      {"an output range",
       [](std::string& said) {
         int high = -1, low = -1;
         char units[16] = {};
         const int r = GetAnalogOutputVoltageRange(0, &high, &low, units, sizeof units);
         said = FormatC("%d %d %s", high, low, units);
         return r;
       },
       kDescriptionBoundUs},
      {"the sampling info",
       [](std::string& said) {
         float speed = -1;
         int channels = -1;
         const int r = GetCurrentSamplingInfo(&speed, &channels);
         said = FormatC("%g %d", double(speed), channels);
         return r;
       },
       kDescriptionBoundUs},
  };
}

// With `units` units found (FindFirstInputOfEveryUnit): a recording read on the test's thread
// alone, with each call made between reads, gives the values and the outcomes; a second
// recording read by a reader thread, each call made from the test's thread while the reader
// waits in a read, gives each call's outcome within its bound, and every read hands over its
// scans, the same values as read alone, until a stop ends the waiting read at once. `pace` is
// told before each start (true) and each stop (false): a bus whose units stream on the virtual
// clock only while read has them stream between the two.
inline void CallsBesideAReaderRunAsAlone(const std::vector<SecondThreadCall>& calls, int width,
                                         const std::function<void(bool)>& pace = [](bool) {}) {
  pace(true);
  ASSERT_EQ(StartAcq(kReaderScans), 0);
  std::vector<float> alone(size_t(2 * kReaderScans * width));
  for (int k = 0; k < 2; ++k) {
    int scans = kReaderScans, marker = -1;
    ASSERT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, alone.data() + size_t(k * kReaderScans * width),
                                 kReaderScans * width),
              0);
    ASSERT_EQ(scans, kReaderScans);
  }
  std::vector<int> aloneStatus;
  std::vector<std::string> aloneSaid(calls.size());
  for (size_t k = 0; k < calls.size(); ++k) aloneStatus.push_back(calls[k].call(aloneSaid[k]));
  pace(false);
  ASSERT_EQ(StopAcq(), 0);

  pace(true);
  ASSERT_EQ(StartAcq(kReaderScans), 0);
  size_t readsBefore = 0;
  uint64_t stopTookUs = 0;
  {
    ReaderThread reader(width);
    ASSERT_TRUE(reader.WaitReadsAndAWait(1));
    for (size_t k = 0; k < calls.size(); ++k) {
      SCOPED_TRACE(calls[k].name);
      std::string said;
      const uint64_t from = qlt::platform::NowUs();
      EXPECT_EQ(calls[k].call(said), aloneStatus[k]);
      const uint64_t took = qlt::platform::NowUs() - from;
      EXPECT_EQ(said, aloneSaid[k]);
      EXPECT_LE(took, calls[k].boundUs);
    }
    // A read that began after the calls hands over its scans too; the stop comes while the next
    // one waits.
    readsBefore = reader.Reads().size() + 1;
    ASSERT_TRUE(reader.WaitReadsAndAWait(readsBefore));
    const uint64_t from = qlt::platform::NowUs();
    EXPECT_EQ(StopAcq(), 0);
    stopTookUs = qlt::platform::NowUs() - from;
    ASSERT_TRUE(reader.WaitEnded());
    const std::vector<ReaderThread::Read> reads = reader.Reads();
    ASSERT_GE(reads.size(), readsBefore + 1);
    ExpectWholeReadsUntilTheStop(reads, readsBefore);
    const std::vector<float> values = reader.Values();
    ASSERT_GE(values.size(), alone.size());
    for (size_t v = 0; v < alone.size(); ++v) ASSERT_EQ(values[v], alone[v]) << "value " << v;
  }
  EXPECT_LE(stopTookUs, kOutputBoundUs) << "the stop ends the waiting read at once";
}

}  // namespace qlt::test

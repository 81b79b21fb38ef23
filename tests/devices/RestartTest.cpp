// A StartAcq while a recording runs (no StopAcq between) ends the recording and starts again as
// StopAcq and StartAcq would: every unit's scans, and a chain's, are those of a fresh start,
// whether the second start comes on the host's own thread or from another one while a read
// waits. Every family is recorded with all its analog inputs enabled, paced on the virtual
// clock, and compared scan by scan with the same recording after a StopAcq.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "qltDAQ.h"

namespace {

class Restart : public api_read::EmulatedApiTest {
 protected:
  // Puts the units named on a new bus, paced, and finds them with every analog input enabled
  // in its first mode at `speed`; the values a scan holds go to `perScan`.
  void Find(const std::string& names, int speed) {
    TearDown();
    m_bus = qlt::emu::MakeBusFromNames(names);
    qlt::usb::SetBackend(m_bus);
    for (size_t i = 0; i < m_bus->Size(); ++i) m_bus->Unit(i)->SetPacing(qlt::emu::StreamPacing::kPaced);
    int model = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    ASSERT_GT(analog, 0);
    CloseQueltDevice();
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    const std::string used(size_t(analog), '1');
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(speed, used, std::vector<int>(size_t(analog), 1))).c_str()),
              0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    m_perScan = analog;
  }

  // Reads `scans` scans of the running recording, the clock advanced chunk by chunk.
  std::vector<float> Read(int scans) {
    float speed = 0;
    int channels = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(channels, m_perScan);
    std::vector<float> all;
    std::vector<float> chunk;
    for (int done = 0; speed > 0 && done < scans;) {
      const int n = std::min(kChunk, scans - done);
      m_clock.clock().Advance(uint64_t(1e6 * n / speed));
      chunk.assign(size_t(n) * size_t(m_perScan), -99.0f);
      int got = n, marker = 0;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, chunk.data(), int(chunk.size())), 0);
      if (got <= 0) break;
      all.insert(all.end(), chunk.begin(), chunk.begin() + got * m_perScan);
      done += got;
    }
    return all;
  }

  void Run(bool fromAnotherThread);

  static constexpr int kChunk = 100;
  int m_perScan = 0;
};

// Every family, alone and chained: records, stops and records again, then starts a third time
// without a stop (from another thread while a read waits, when asked); the third recording
// reads what the second read, scan by scan.
void Restart::Run(bool fromAnotherThread) {
  struct Case {
    const char* units;  // as QLTDAQ_EMULATE lists them
    int speed = 1000;
    int inStep = 0;  // a chain: the values a unit's scan holds, which every unit repeats
  };
  const Case cases[] = {
      {"QLT918"}, {"QLT426"}, {"QLT610"}, {"QLT610Z"}, {"QLT738"}, {"QX-610F"}, {"QX-VX"}, {"VU-RA-517"},
      {"QLT628"}, {"QLT724"}, {"QX-VX-SKEV"}, {"VU-RA9"}, {"QLT814"}, {"QLT826"}, {"QXR-ECG"}, {"QXR-B1A"},
      {"Talvo Wireless"}, {"QX-T4N"}, {"QX-BIO8v2"}, {"QX-ECG12v2"}, {"QX-ECG12"}, {"QX-BIO4"}, {"QX-EEG"},
      {"NeoNatal Mouse"}, {"Corpella"}, {"QX-NIBP"}, {"PR-610"}, {"UWK910"}, {"914"}, {"PO2-610"}, {"TRELO"},
      {"Morva-Acquisition"}, {"Morva-Stimulation,Morva-Acquisition"}, {"Quelt Talvo"}, {"Quelt Talvo+d"},
      {"Quelt Talvo+k"}, {"Quelt Talvo+j"}, {"Quelt Talvo++d"}, {"Quelt Talvo+d+q"}, {"Quelt Talvo+h"},
      {"Quelt TalvoPro"}, {"Quelt TalvoPro+j"}, {"Quelt TalvoPro+d+q"}, {"QLT918,QLT926", 1000, 8}};
  constexpr int kScans = 200;
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(std::string(c.units) + (fromAnotherThread ? ", second start from another thread" : ""));
      Find(c.units, c.speed);
      if (HasFatalFailure()) return;
      // A recording, then the same after a stop: what a fresh start reads.
      ASSERT_EQ(StartAcq(kChunk), 0);
      Read(kScans);
      ASSERT_EQ(StopAcq(), 0);
      ASSERT_EQ(StartAcq(kChunk), 0);
      const std::vector<float> fresh = Read(kScans);
      ASSERT_EQ(fresh.size(), size_t(kScans) * size_t(m_perScan));
      // The second start without a stop.
      if (fromAnotherThread) {
        std::atomic<bool> reading{false}, read{false};
        std::atomic<uint64_t> readFrom{0};
        std::thread reader([&] {
          std::vector<float> values(size_t(40 * kChunk) * size_t(m_perScan));
          int scans = 40 * kChunk, marker = 0;
          readFrom = qlt::platform::NowUs();
          reading = true;
          ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
          read = true;
        });
        // The read has begun and waits for scans the clock does not bring: the second start
        // comes once its wait has moved the virtual clock on. A read that returned at once
        // waits for nothing: the start comes after it.
        EXPECT_TRUE(qlt::test::AwaitCondition(
            [&] { return reading.load() && (qlt::platform::NowUs() != readFrom.load() || read.load()); }));
        EXPECT_EQ(StartAcq(kChunk), 0);
        reader.join();
      } else {
        EXPECT_EQ(StartAcq(kChunk), 0);
      }
      const std::vector<float> again = Read(kScans);
      ASSERT_EQ(again.size(), fresh.size());
      size_t differ = 0, first = 0;
      for (size_t i = 0; i < fresh.size(); ++i)
        if (!(std::abs(again[i] - fresh[i]) <= 1e-5f * std::max(1.0f, std::abs(fresh[i])))) {
          if (differ++ == 0) first = i;
        }
      EXPECT_EQ(differ, 0u) << "first at scan " << first / size_t(m_perScan) << ", value " << first % size_t(m_perScan)
                            << ": " << again[first] << " for " << fresh[first];
      // The units of a chain carry the same signal: they are in step when their values agree.
      for (int k = 0; c.inStep > 0 && k < kScans; ++k)
        for (int v = 0; v < c.inStep; ++v) {
          const size_t at = size_t(k) * size_t(m_perScan) + size_t(v);
          ASSERT_NEAR(again[at + size_t(c.inStep)], again[at], 1e-4) << "scan " << k << ", input " << v;
        }
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

TEST_F(Restart, StartDuringARecordingStartsAfresh) { Run(false); }

TEST_F(Restart, StartFromAnotherThreadDuringAReadStartsAfresh) { Run(true); }

}  // namespace

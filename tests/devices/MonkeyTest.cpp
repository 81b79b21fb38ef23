// A seeded monkey: random sequences of the 18 exports with hostile but type-correct arguments
// against one, two and six emulated QLT9xx units, with unplugs, replugs and silences between
// them. Every call must return (the sanitizer builds catch crashes and reports), and every call
// must stay within its bound, counted on the virtual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/OnDemandBus.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedQlt9xx;

// Bounds of one call on the virtual clock. A read may wait for its unit's stall bound; every
// other call waits only for the protocol's pauses.
constexpr uint64_t kCallBoundUs = 10'000'000;
// The read bound is the unit's stall bound converted from milliseconds to microseconds, plus the
// ordinary call bound, so a read that waits out a whole stall still has room for the protocol's
// pauses.
constexpr uint64_t kReadBoundUs = uint64_t(CClassicDevice::kReadStallMs) * 1000 + kCallBoundUs;

// units is a comma-separated list handed to the on-demand bus; seed drives both the generated
// settings files and the call sequence; calls is how many random steps the test takes.
struct MonkeyCase {
  const char* units;
  uint32_t seed;
  int calls;
};

// Each character is '1' when rng() % 3 == 0, so about a third of the bits are set; a width of 0
// gives an empty mask.
std::string BitText(std::mt19937& rng, int width) {
  std::string t;
  for (int i = 0; i < width; ++i) t += (rng() % 3 == 0) ? '1' : '0';
  return t;
}

// SetUp builds a pool of paths for the settings and sequence calls: six generated settings
// archives, a junk archive, a sequence with non-finite levels, a missing file, the directory
// itself, /dev/zero and a fifo, which is pushed last.
class Monkey : public ::testing::TestWithParam<MonkeyCase> {
 protected:
  void SetUp() override {
    m_onDemand = std::make_unique<qlt::test::OnDemandQlt9xxBus>(GetParam().units);
    m_bus = m_onDemand->bus;
    ASSERT_NE(m_bus, nullptr);
    m_units = m_onDemand->units;
    // This generator is seeded like the test body's but is a separate instance, so the files do
    // not shift the call sequence.
    std::mt19937 rng(GetParam().seed);
    // "1000" fills three of the ten slots, so it is drawn most often; "-1", "nan" and "1e12" are
    // invalid rates.
    const char* speeds[] = {"1000", "500", "100", "2000", "1000", "100000", "1000", "-1", "nan", "1e12"};
    for (int i = 0; i < 6; ++i) {
      const std::string analog = BitText(rng, 1 + int(rng() % 64));
      const std::string member = std::string("SPEED ") + speeds[rng() % 10] + "\nANALOG_CH_USED " + analog +
                                 "\nDAC_CHANNELS_USED " + BitText(rng, 6) + "\nDIN_CHANNELS_USED " + BitText(rng, 4) +
                                 "\nNUM_CHANNELS " + std::to_string(rng() % 20) +
                                 "\nEND_HEADER\nDAC_SETTINGS_BEGIN\t1\nDAC_PARAMETERS:0:" +
                                 std::to_string(int(rng() % 40) - 20) + "\nDAC_SETTINGS_END\nEND_ACQUISITION_SETTINGS\n";
      m_paths.push_back(m_dir.Write("s" + std::to_string(i) + ".zip", settings_test::MakeZip({{"acq_setting.txt", member}})));
    }
    m_paths.push_back(m_dir.Write("junk.zip", "PK\x03\x04 not really"));
    m_paths.push_back(m_dir.Write("seq.txt", "DAC_PARAMETERS:0:nan:inf:-1e30:5\n"));
    // This file is never written, so the path names nothing.
    m_paths.push_back(m_dir.Path() + "/missing.zip");
    m_paths.push_back(m_dir.Path());
    m_paths.push_back("/dev/zero");
    const std::string fifo = m_dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    m_paths.push_back(fifo);
    m_trace = m_dir.Path() + "/trace.txt";
  }
  // StopAcq and CloseQueltDevice run whatever state the monkey left, before the bus and units are
  // dropped.
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    m_onDemand.reset();
  }

  // About one call in twenty gets a null path; the rest pick uniformly from the pool.
  const char* Path(std::mt19937& rng) { return rng() % 20 == 0 ? nullptr : m_paths[rng() % m_paths.size()].c_str(); }

  qlt::platform::ScopedVirtualClock m_clock;
  std::unique_ptr<qlt::test::OnDemandQlt9xxBus> m_onDemand;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::vector<std::shared_ptr<EmulatedQlt9xx>> m_units;
  settings_test::TempDir m_dir;
  std::vector<std::string> m_paths;
  std::string m_trace;
};

// Cases 0 to 2 give -1..-100, INT_MAX-2..INT_MAX or 0..199; the default covers two of the five
// draws, so indexes 0..3 come up twice as often. Callers that cast to unsigned turn the negatives
// into huge values.
int RandomIndex(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return -1 - int(rng() % 100);
    case 1: return INT_MAX - int(rng() % 3);
    case 2: return int(rng() % 200);
    default: return int(rng() % 4);
  }
}

// One draw in three takes a special value; otherwise (r - 2000) / 100 spans -20.00 to 20.00 in
// steps of 0.01, e.g. r = 0 gives -20 and r = 4000 gives 20.
float RandomLevel(std::mt19937& rng) {
  const float special[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -1e30f, 10.0f, -10.0f, 10.5f, 0.0f};
  if (rng() % 3 == 0) return special[rng() % 7];
  return float(int(rng() % 4001) - 2000) / 100.0f;
}

TEST_P(Monkey, EveryCallReturnsWithinItsBound) {
  std::mt19937 rng(GetParam().seed);
  std::vector<float> values;
  for (int call = 0; call < GetParam().calls; ++call) {
    // The cumulative thresholds set the weights out of 100: reads 26, output values 10, starts and
    // info 8 each, loads and unit faults 7 each, and opens 4, closes 2.
    const uint32_t what = rng() % 100;
    std::string name;
    uint64_t bound = kCallBoundUs;
    const uint64_t start = qlt::platform::NowUs();
    if (what < 4) {
      name = "OpenQueltDevice";
      // m_paths.back() is the fifo, so some opens get a fifo as the trace path.
      OpenQueltDevice(rng() % 3 == 0 ? m_trace.c_str() : (rng() % 4 == 0 ? m_paths.back().c_str() : nullptr));
    } else if (what < 6) {
      name = "CloseQueltDevice";
      CloseQueltDevice();
    } else if (what < 11) {
      name = "FindHardware";
      int model;
      char text[16], instance[16];
      // Both lengths stay within 0..16, never past the 16-character buffers.
      const int len = int(rng() % 17);
      FindHardware(rng() % 4 ? &model : nullptr, rng() % 4 ? text : nullptr, len, instance, int(rng() % 17));
    } else if (what < 18) {
      name = "LoadConfiguration";
      LoadConfiguration(Path(rng));
    } else if (what < 26) {
      name = "StartAcq";
      const unsigned spr[] = {0, 1, 10, 100, 1000, 100, 1000, 100000, UINT_MAX, unsigned(rng())};
      StartAcq(spr[rng() % 10]);
    } else if (what < 32) {
      name = "StopAcq";
      StopAcq();
    } else if (what < 58) {
      name = "ReadDataFromDevice";
      bound = kReadBoundUs;
      // Scans arrive from every unit first; now and then fewer than the read asks for.
      const uint64_t push = rng() % 10 == 0 ? rng() % 10 : 200 + rng() % 2000;
      for (auto& u : m_units) u->PushScans(push);
      const int wanted[] = {-1, 0, 1, 10, int(rng() % 150), 100000, INT_MAX};
      int scans = rng() % 4 ? wanted[rng() % 7] : int(rng() % 20);
      // One length in eight is 0..-4; values keeps at least one element, so data() is not null
      // even then.
      const int len = rng() % 8 == 0 ? -int(rng() % 5) : int(rng() % 4000);
      values.assign(size_t(std::max(len, 1)), 0.0f);
      int marker;
      char mark[8];
      const int asked = scans;
      ReadDataFromDevice(rng() % 10 ? &scans : nullptr, &marker, mark, int(rng() % 9), rng() % 10 ? values.data() : nullptr,
                         len);
      // The reported count may not exceed the request or the length clipped at 0; for example,
      // asked -1 with len 0 allows 0. With a null count pointer, scans stays as asked and the
      // check holds trivially.
      EXPECT_LE(scans, std::max(asked, std::max(len, 0))) << "call " << call;
    } else if (what < 62) {
      name = "ReadChannelData";
      unsigned count = rng() % 5000;
      // The buffer has one element more than the count passed.
      values.assign(count + 1, 0.0f);
      ReadChannelData(RandomIndex(rng), values.data(), rng() % 10 ? &count : nullptr);
    } else if (what < 70) {
      name = "GetInfo";
      float f[4];
      int i[4];
      char a[12], b[12];
      GetCurrentSamplingInfo(&f[0], &i[0]);
      GetNumChannels(&i[0], &i[1], &i[2], &i[3]);
      GetNumAnalogInputModes(unsigned(RandomIndex(rng)), &i[0]);
      GetAnalogInputInfo(unsigned(RandomIndex(rng)), RandomIndex(rng), &f[0], &f[1], &f[2], &f[3], a, rng() % 13, b,
                         rng() % 13);
      GetAnalogOutputVoltageRange(unsigned(RandomIndex(rng)), &i[0], &i[1], a, rng() % 13);
      // Only one info call in ten reaches GetSamplingSpeed, and such a call gets its own 2 s
      // bound.
      if (rng() % 10 == 0) {
        bound = 2'000'000;  // waits about a second before a search
        GetSamplingSpeed(&f[0], &f[1], a);
      }
    } else if (what < 80) {
      name = "SetAnalogOutputValue";
      SetAnalogOutputValue(RandomIndex(rng), RandomLevel(rng));
    } else if (what < 84) {
      name = "SetAnalogOutputSequence";
      SetAnalogOutputSequence(unsigned(RandomIndex(rng)), Path(rng));
    } else if (what < 88) {
      name = "RefireAnalogOutput";
      RefireAnalogOutput(RandomIndex(rng));
    } else if (what < 93) {
      name = "SetDigitalOutput";
      SetDigitalOutput(unsigned(rng()));
    } else {
      // The units misbehave.
      name = "unit fault";
      // Each fault picks one unit, then unplugs it, replugs it, toggles its silence, or faults one
      // of request codes 0..7.
      const size_t k = rng() % m_units.size();
      switch (rng() % 4) {
        case 0: m_bus->Unplug(k); break;
        case 1: m_bus->Replug(k); break;
        case 2: m_units[k]->SetSilent(rng() % 2 == 0); break;
        default: m_units[k]->FaultRequest(uint8_t(rng() % 8), qlt::emu::ControlFault(rng() % 2), 1 + rng() % 3); break;
      }
    }
    const uint64_t took = qlt::platform::NowUs() - start;
    EXPECT_LE(took, bound) << "call " << call << ": " << name << " took " << took / 1000 << " ms";
    // The test stops at the first failure, whose message carries the call index and the export's
    // name.
    if (HasFailure()) return;
  }
}

// Each unit set runs under two seeds; the six-unit sets take 1500 calls.
const MonkeyCase kCases[] = {
    {"QLT918", 1, 2000},
    {"QLT918", 2, 2000},
    {"QLT918,QLT926", 3, 2000},
    {"QLT918,QLT926", 4, 2000},
    {"QLT918,QLT926,QLT942,QLT960,QLT418,QLT426", 5, 1500},
    {"QLT918,QLT926,QLT942,QLT960,QLT418,QLT426", 6, 1500},
};

// The name counts the commas plus one, so "QLT918,QLT926" with seed 3 becomes "Units2Seed3".
INSTANTIATE_TEST_SUITE_P(Exports, Monkey, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<MonkeyCase>& info) {
  return "Units" + std::to_string(std::count(info.param.units, info.param.units + std::strlen(info.param.units), ',') + 1) +
         "Seed" + std::to_string(info.param.seed);
});

}  // namespace

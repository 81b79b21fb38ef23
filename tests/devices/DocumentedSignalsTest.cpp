// What a host reads of every emulated unit's default signal through the C API, figure by
// figure as docs/emulated-units.md states it: the units put on the bus as
// QLTDAQ_EMULATE names them, recorded at the default speed (100 scans a second) with every
// analog input enabled in its first mode (or the mode a case names), and compared once the
// modes' filters have settled. The units are paced on the virtual clock, so a recording of
// several seconds costs a fraction of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/gas/EmulatedGasAnalyzer.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltBase/core/Device.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedGasAnalyzer;
using qlt::emu::EmulatedTrelo;
using qlt::emu::EmulatedVX2;

// One figure of one recorded channel: the middle of its swing, half its swing (0: steady) and
// the swing's frequency (0: not checked), once settled.
struct Figure {
  int channel;  // 1-based position in the recorded scan
  double centre;
  double amplitude;
  double hz = 0;
  double tolerance = 0;  // on centre and amplitude; 0: 3 % of the amplitude, else 0.1 % of the centre
};

struct Recording {
  const char* units;  // as QLTDAQ_EMULATE lists them
  std::vector<Figure> figures;
  std::vector<std::pair<int, const char*>> modes = {};  // input (1-based) and its mode's label
  int inputs = 0;         // the first inputs enabled; 0: all
  double seconds = 8;     // recorded
  double settled = 3;     // seconds before the compared part
  std::function<void(qlt::emu::EmulatedBus&)> prepare = nullptr;  // sets the units up before the search
  int speed = 100;
};

// What a channel shows over the compared part of a recording.
struct Measured {
  double centre = 0, amplitude = 0, hz = 0;
};

Measured Measure(const std::vector<float>& v, int perScan, int channel, double rate, double from) {
  Measured m;
  const size_t n = v.size() / size_t(perScan), first = size_t(from * rate);
  if (first + 2 > n) return m;
  const auto at = [&](size_t s) { return double(v[s * size_t(perScan) + size_t(channel)]); };
  double lo = at(first), hi = lo;
  for (size_t s = first; s < n; ++s) {
    lo = std::min(lo, at(s));
    hi = std::max(hi, at(s));
  }
  m.centre = (lo + hi) / 2;
  m.amplitude = (hi - lo) / 2;
  // Whole periods between the first and the last rising crossing of the middle.
  std::vector<double> rising;
  for (size_t s = first + 1; s < n; ++s) {
    const double a = at(s - 1) - m.centre, b = at(s) - m.centre;
    if (a < 0 && b >= 0) rising.push_back((double(s - 1) + a / (a - b)) / rate);
  }
  if (rising.size() >= 2) m.hz = double(rising.size() - 1) / (rising.back() - rising.front());
  return m;
}

// Inputs first to last each a sine of its number in Hz of `amplitude`, then `more`.
std::vector<Figure> Sines(int first, int last, double amplitude, std::vector<Figure> more = {}) {
  std::vector<Figure> figures;
  for (int k = first; k <= last; ++k) figures.push_back({k, 0, amplitude, double(k)});
  figures.insert(figures.end(), more.begin(), more.end());
  return figures;
}

// Gives input `input` (1-based) of the bus's first unit, a high-speed recorder, a steady word.
std::function<void(qlt::emu::EmulatedBus&)> SteadyWord(int input, uint16_t word) {
  return [input, word](qlt::emu::EmulatedBus& bus) {
    std::dynamic_pointer_cast<EmulatedVX2>(bus.Unit(0))->SetSteadyWord(input - 1, word);
  };
}

class DocumentedSignals : public api_read::EmulatedApiTest {
 protected:
  // Puts the units of the case on a new bus, finds them with the case's modes and records.
  std::vector<float> Record(const Recording& r, int& perScan, float& speed) {
    TearDown();
    m_bus = qlt::emu::MakeBusFromNames(r.units);
    qlt::usb::SetBackend(m_bus);
    if (r.prepare) r.prepare(*m_bus);
    for (size_t i = 0; i < m_bus->Size(); ++i) m_bus->Unit(i)->SetPacing(qlt::emu::StreamPacing::kPaced);
    int model = 0;
    char name[32] = {}, instance[64] = {};
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    std::vector<int> modes(size_t(std::max(analog, 0)), 1);
    for (const auto& [input, label] : r.modes) {
      EXPECT_TRUE(input >= 1 && input <= analog) << input;
      if (input < 1 || input > analog) return {};
      modes[size_t(input - 1)] = ModeNumber(input - 1, label);
    }
    const int enabled = r.inputs > 0 ? std::min(r.inputs, analog) : analog;
    const std::string used = std::string(size_t(analog - enabled), '0') + std::string(size_t(enabled), '1');
    CloseQueltDevice();
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(r.speed, used, modes)).c_str()), 0);
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);

    std::vector<float> all;
    const int kChunk = r.speed;
    EXPECT_EQ(StartAcq(kChunk), 0);
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &perScan), 0);
    EXPECT_EQ(speed, float(r.speed));
    std::vector<float> chunk;
    for (int done = 0, wanted = int(r.seconds * speed); perScan > 0 && done < wanted;) {
      const int n = std::min(kChunk, wanted - done);
      m_clock.clock().Advance(uint64_t(1e6 * n / speed));  // the chunk's scans fall due at once
      chunk.assign(size_t(n) * size_t(perScan), -99.0f);
      int got = n, marker = 0;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, chunk.data(), int(chunk.size())), 0);
      if (got <= 0) break;
      all.insert(all.end(), chunk.begin(), chunk.begin() + got * perScan);
      done += got;
    }
    EXPECT_EQ(StopAcq(), 0);
    return all;
  }

  // The 1-based number of the mode of analog input `channel` that carries `label`.
  static int ModeNumber(int channel, const char* label) {
    int count = 0;
    EXPECT_EQ(GetNumAnalogInputModes(unsigned(channel), &count), 0);
    for (int m = 0; m < count; ++m) {
      float high = 0, low = 0, hp = 0, lp = 0;
      char units[16] = {}, text[32] = {};
      if (GetAnalogInputInfo(unsigned(channel), m, &high, &low, &hp, &lp, units, sizeof units, text, sizeof text) == 0 &&
          std::string(text) == label)
        return m + 1;
    }
    ADD_FAILURE() << "input " << channel + 1 << " has no mode " << label;
    return 1;
  }
};

// Every biopotential input of every wireless unit, the receivers' and the transmitter's on a base
// unit's sensor port alike, shows the test signal's words (32767.5 +- 1310.5 at 1 Hz) when it alone
// is in "Test Signal", while the unit's other input keeps its own signal in its first mode.
TEST_F(DocumentedSignals, TestSignalOnEveryWirelessInputLeavesTheOtherInputItsOwnSignal) {
  const Figure kTest = {0, 32767.5, 1310.5, 1, 1};
  struct Unit {
    const char* units;
    std::vector<int> test;      // its inputs with a "Test Signal" mode (1-based)
    std::vector<Figure> other;  // what each input reads in its first mode (channel = input)
  };
  const Unit units[] = {
      {"QXR-B2", {1, 2}, {{1, 0, 5, 1}, {2, 0, 5, 2}}},
      {"QXR-B2A", {1, 2}, {{1, 0, 5, 1}, {2, 0, 5, 2}, {3, 0, 1, 3}}},
      {"QXR-B1", {1}, {}},
      {"QXR-B1A", {1}, {{2, 0, 1, 2}}},
      {"QXR-ECG", {2}, {{1, 0, 14.4, 1, 0.1}}},
      {"QXR-ECGA", {2}, {{1, 0, 14.4, 1, 0.1}, {3, 0, 1, 3}}},
      {"Talvo Wireless", {1}, {{2, 0, 0.125, 2, 0.005}}},
      // The module's channels count their sines from 1 Hz.
      {"QX-VX+u", {11, 12}, {{11, 0, 5, 1, 0.2}, {12, 0, 5, 2, 0.2}}},
      {"QX-VX+y", {11, 12}, {{11, 0, 5, 1, 0.2}, {12, 0, 5, 2, 0.2}, {13, 0, 1, 3, 0.05}}},
      {"QX-VX+s", {11}, {}},
      {"QX-VX+o", {12}, {}},
      {"QX-VX-SKEV", {11, 12}, {{11, 0, 4.82, 11, 0.05}, {12, 0, 4.78, 12, 0.05}}},
  };
  for (const Unit& u : units) {
    for (const int input : u.test) {
      SCOPED_TRACE(std::string(u.units) + ", input " + std::to_string(input) + " in \"Test Signal\"");
      Recording r{u.units, {}, {{input, "Test Signal"}}, 0, 5, 2};
      Figure test = kTest;
      test.channel = input;
      r.figures.push_back(test);
      for (const Figure& f : u.other)
        if (f.channel != input) r.figures.push_back(f);
      int perScan = 0;
      float speed = 0;
      const std::vector<float> v = Record(r, perScan, speed);
      if (HasFatalFailure() || perScan <= 0 || v.empty()) {
        ADD_FAILURE() << "nothing recorded";
        continue;
      }
      for (const Figure& f : r.figures) {
        SCOPED_TRACE("channel " + std::to_string(f.channel));
        ASSERT_LE(f.channel, perScan);
        const Measured m = Measure(v, perScan, f.channel - 1, speed, r.settled);
        const double tolerance = f.tolerance > 0 ? f.tolerance : 0.03 * f.amplitude;
        EXPECT_NEAR(m.centre, f.centre, tolerance);
        EXPECT_NEAR(m.amplitude, f.amplitude, tolerance);
        EXPECT_NEAR(m.hz, f.hz, 0.03 * f.hz);
      }
    }
  }
}

// What GetAnalogInputInfo says of a mode's filters: its own corners in Hz, 0 for a filter it does
// not have, and neither for a notch mode, whose table fields hold the notch frequency and the
// harmonic switch.
TEST_F(DocumentedSignals, ModeDescriptionsGiveOnlyTheFiltersTheModesHave) {
  struct Case {
    const char* units;
    const char* mode;
    float highPassHz, lowPassHz;
  };
  const Case cases[] = {
      {"Morva-Stimulation,Morva-Acquisition", "NotchFilter50", 0, 0},
      {"Morva-Stimulation,Morva-Acquisition", "NotchFilter60", 0, 0},
      {"QXR-B2", "ADC", 0, 0},  // no filter of either kind
      {"QXR-B2", "ECG", 0.5f, 35},
      {"QXR-B2", "25mV", 0, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.units) + " " + c.mode);
    TearDown();
    m_bus = qlt::emu::MakeBusFromNames(c.units);
    qlt::usb::SetBackend(m_bus);
    int model = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    bool found = false;
    for (int ch = 0; ch < analog && !found; ++ch) {
      int count = 0;
      ASSERT_EQ(GetNumAnalogInputModes(unsigned(ch), &count), 0);
      for (int m = 0; m < count && !found; ++m) {
        float high = 0, low = 0, hp = -7, lp = -7;
        char units[16] = {}, text[32] = {};
        ASSERT_EQ(GetAnalogInputInfo(unsigned(ch), m, &high, &low, &hp, &lp, units, sizeof units, text, sizeof text), 0);
        if (std::string(text) != c.mode) continue;
        found = true;
        EXPECT_EQ(hp, c.highPassHz);
        EXPECT_EQ(lp, c.lowPassHz);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(DocumentedSignals, EveryUnitReadsAsDocumented) {
  const Recording recordings[] = {
      // Analog input k (1-based) a sine of k Hz of 1 V, through the decimation's anti-alias filter.
      {"QLT918", Sines(1, 8, 1.0)},
      {"QX-T4N",
       {{1, 9.018, 0.005, 1, 0.002},  // "GSR": about 9.02 uS moving by +-0.005
        {2, 0, 2.5, 2}, {3, 0, 2.5, 3}, {4, 0, 2.5, 4}}},
      {"QX-T4N", {{4, 0, 2.5, 4, 0.03}}, {{4, "DC-10kHz 25mV"}}, 4, 4, 2},  // the sine as the unit sends it
      {"QX-ECG12v2",
       {{1, 0, 2.5, 1}, {2, 0, 2.5, 2}, {3, 0, 2.5, 3}, {4, 0, 2.5, 4}, {5, 0, 2.4, 5, 0.02}, {6, 0, 2.36, 6, 0.02},
        {7, 0, 2.31, 7, 0.02}, {8, 0, 2.25, 8, 0.02}}},
      {"QX-ECG6", {{1, 0, 2.5, 1, 0.15}, {2, 0, 2.5, 2, 0.15}}},
      {"QX-ECG12",
       {{1, 0, 20, 1, 0.2}, {2, 0, 19.9, 2, 0.2}, {3, 0, 19.6, 3, 0.2}, {4, 0, 19.3, 4, 0.2}, {5, 0, 18.9, 5, 0.2},
        {6, 0, 18.5, 6, 0.2}, {7, 0, 17.9, 7, 0.2}, {8, 0, 17.3, 8, 0.2}}},
      {"QX-EEG", {{1, 0, 18, 1, 0.2}, {22, 0, 15.6, 22, 0.2}, {23, 0, 18, 0.5}, {24, 0, 0.17, 24, 0.005}}},
      // The respiration modes of the sensor input take the skin-conductance formula on millivolts
      // that cross 0 mV: wide swings with sign flips.
      {"QX-T4N", {{1, 87672, 133514, 0, 1500}}, {{1, "Resp 0.1-10"}}, 1, 4, 2},
      {"QX-GSR", {{1, 87672, 133514, 0, 1500}}, {{1, "Resp1 "}}, 1, 4, 2},
      // The other pulse modes pass the hub's words as they come.
      {"QX-NIBP", {{1, 8388607.75, 60.25, 1, 0.5}}, {{1, "Pulse Led2"}}, 1, 4, 2},
      {"QX-NIBP", {{1, 8388607.75, 60.25, 1, 0.5}}, {{1, "Pulse BothLeds"}}, 1, 4, 2},
      {"QX-EEG", {{1, 4.81, 0, 0, 0.01}}, {{1, "Lead OFF All Channels"}}, 1, 4, 2},
      {"QX-VX+o", {{11, 0, 1.45, 1, 0.05}}, {{11, "Respiration "}}, 11, 4, 2, nullptr, 1000},
      // Their converter takes the rate of change at the unit's fixed 10 kHz: a tenth of it.
      {"VU-RA-517+o", {{11, 0, 0.145, 1, 0.005}}, {{11, "Respiration "}}, 11, 4, 2, nullptr, 1000},
      {"Melvane 517+o", {{11, 0, 0.145, 1, 0.005}}, {{11, "Respiration "}}, 11, 4, 2, nullptr, 1000},
      {"NeoNatal Mouse", {{1, 0, 120, 1}, {2, 0, 20, 2, 1}, {3, 0, 20, 3, 1}, {4, 0, 20, 4, 1}}},
      {"Corpella", {{1, 0, 1.47, 1, 0.05}, {2, 0, 20, 2, 1}, {3, 0, 20, 3, 1}, {4, 0, 20, 4}}},
      {"QX-NIBP",
       {{1, 0, 0.04, 1}, {2, 95, 0}, {3, 120, 0}, {4, 80, 0}, {5, 60, 0}, {6, 600, 0}, {7, 0, 114, 7}, {8, 0, 89, 8},
        {9, 0, 0}}},
      {"TRELO",
       {{1, 0, 13.3, 1, 0.1}, {2, 0, 20, 2}, {3, 12.5, 2.5, 3}, {4, 0, 0.4, 4}, {5, 97, 0, 0, 0.1},
        {6, 0.5, 0.5, 1, 0.01}},  // the event marker: 1 for the first 100 ms of every second
       {}, 0, 8, 5},
      {"TRELO", {{1, 0, 1, 1, 0.05}, {2, 0, 0}}, {{1, "CalSignal"}, {2, "InputShorted"}}, 2},
      {"TRELO", {{2, 0, 0}}, {{2, "CalSignal"}}, 2},  // only input 1 switches the test signal on
      {"TRELO", {{1, 10, 0.86, 0.1, 0.02}}, {{1, "GSR "}}, 1, 30, 5},
      {"TRELO", {{1, 0, 354, 0.25, 5}}, {{1, "Respiration "}}, 1, 16, 4,
       [](qlt::emu::EmulatedBus& bus) {
         std::dynamic_pointer_cast<EmulatedTrelo>(bus.Unit(0))->PlugSensor(EmulatedTrelo::Sensor::kRespirationBelt);
       }},
      {"Morva-Stimulation,Morva-Acquisition",
       {{1, 2048, 0}, {6, 2048, 0}, {7, 0, 100, 1}, {22, 0, 93, 16, 1}}},
      {"QXR-ECG", {{1, 0, 14.4, 1, 0.1}, {2, 0, 5, 2}}},
      {"QXR-ECG", {{2, 32767.5, 1310.5, 1, 1}}, {{2, "Test Signal"}}, 2},  // the words of +-1 mV
      {"QXR-B1A", {{1, 0, 5, 1}, {2, 0, 1, 2}, {3, 0, 1, 3}, {4, 0, 1, 4}}},
      {"Talvo Wireless", {{1, 0, 5, 1}, {2, 0, 0.125, 2, 0.005}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}}},
      {"QLT610", {{1, 0, 2, 1}}},
      {"QLT610Z", {{1, 0, 20, 1}}},
      {"QLT738", {{1, 0, 100, 1}, {2, 0, 100, 2}, {3, 0, 1, 3}, {4, 0, 1, 4}, {5, 0, 1, 5}, {6, 0, 1, 6}, {7, 0, 1, 7},
                  {8, 0, 1, 8}, {9, 0, 1, 9}, {10, 0, 0.94, 10, 0.01}}},
      {"QLT814", Sines(1, 4, 1.0)},
      {"QX-VX",
       {{1, 0, 1, 1}, {2, 760, 10, 2}, {3, 0, 1, 3}, {4, 0, 1, 4}, {5, 0, 1, 5}, {6, 0, 1, 6}, {7, 0, 1, 7},
        {8, 7000, 500, 1}, {9, 0.5, 0.1, 9, 0.005}, {10, 0.5, 0.1, 10, 0.005}}},
      {"QX-VX+j", {{11, 20.35, 0}, {12, 0.236, 0}, {13, 0, 0}, {14, 25, 0}, {15, 759.8, 0, 0, 0.1}, {16, 25, 0}}},
      {"QX-VX+i", {{12, 0, 0}}},
      {"VU-RA-517", Sines(1, 8, 1.0, {{9, 0.5, 0.1, 9, 0.005}, {10, 0.5, 0.1, 10, 0.005}})},
      {"QX-VX-SKEV",
       {{1, 0, 1, 1}, {2, 0, 1000, 2}, {3, 0, 1, 3}, {4, 0, 1, 4}, {5, 0, 1, 5}, {6, 0, 1, 6}, {7, 5, 0.53, 7, 0.02},
        {8, 0, 4.96, 1.2, 0.05}, {9, 97, 0}, {10, 37, 0.96, 10, 0.02}, {11, 0, 4.82, 11, 0.05},
        {12, 0, 4.78, 12, 0.05}, {13, 0, 0.95, 13, 0.01}, {14, 0, 0.94, 14, 0.01}, {15, 0, 0.93, 15, 0.01},
        {16, 0, 0}, {17, 0, 0}, {18, 100, 0}}},
      {"QX-VX-SKEV", {{1, 0, 5, 40, 0.3}}, {{1, "Hearts Sounds"}}, 1, 3, 1, nullptr, 1000},
      {"QX-VX-SKEV", {{7, 25, 0, 0, 0.011}}, {{7, "TM-730"}}, 7, 4, 2, SteadyWord(7, 10000)},  // 10 kohm
      {"QX-VX-SKEV", {{7, 25, 0, 0, 0.011}}, {{7, "TM-731"}}, 7, 4, 2, SteadyWord(7, 2252)},
      {"QX-VX-SKEV", {{7, 100, 0}}, {{7, "GSR-830"}}, 7, 4, 2, SteadyWord(7, 10000)},
      {"QX-VX-SKEV", {{5, 25, 0, 0, 0.011}}, {{5, "TM-630"}}, 5, 4, 2, SteadyWord(5, 38521)},
      {"VU-RA9", Sines(1, 4, 1.0, {{5, 5, 0.78, 5, 0.02}, {6, 0, 0}, {7, 0, 0}})},
      {"QLT628", Sines(1, 8, 1.0)},
      {"QLT724", Sines(1, 4, 0.5)},
      {"QLT624", Sines(1, 4, 0.5)},
      {"PR-610", Sines(1, 4, 0.5)},
      {"QX-610F", {{1, 0, 20, 1}}},
      {"QX-610F", {{1, 10, 0, 0, 0.01}}, {{1, "Impedance"}}},
      {"QX-610F", {{1, 0, 0}}, {{1, "Grounded"}}},
      {"UWK910", Sines(1, 4, 1.0)},
      {"PO2-610", {{1, 0, 1, 1}, {2, 97, 0}}},
      {"Quelt Talvo", {{1, 0, 2, 1}, {2, 20.35, 0}, {3, 0.236, 0}, {4, 0, 0}, {5, 25, 0}, {6, 759.8, 0, 0, 0.1}, {7, 25, 0}}},
      {"Quelt TalvoPro", {{1, 0, 2, 1}, {5, 25, 0}}},
      // The turbine model, which no catalogue name reaches: the flow's raw word, 13106 / 20 a cmH20.
      {"", {{1, 0, 2 * 13106.0 / 20, 1}}, {}, 1, 8, 3,
       [](qlt::emu::EmulatedBus& bus) { bus.Add(std::make_shared<EmulatedGasAnalyzer>(EmulatedGasAnalyzer::kProductTurbine)); }},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.units);
    int perScan = 0;
    float speed = 0;
    const std::vector<float> v = Record(r, perScan, speed);
    if (HasFatalFailure() || perScan <= 0 || v.empty()) {
      ADD_FAILURE() << "nothing recorded";
      continue;
    }
    for (const Figure& f : r.figures) {
      SCOPED_TRACE("channel " + std::to_string(f.channel));
      ASSERT_LE(f.channel, perScan);
      const Measured m = Measure(v, perScan, f.channel - 1, speed, r.settled);
      const double tolerance = f.tolerance > 0 ? f.tolerance
                               : f.amplitude > 0 ? 0.03 * f.amplitude
                                                 : std::max(0.001 * std::fabs(f.centre), 1e-3);
      EXPECT_NEAR(m.centre, f.centre, tolerance);
      EXPECT_NEAR(m.amplitude, f.amplitude, tolerance);
      if (f.hz > 0) {
        EXPECT_NEAR(m.hz, f.hz, 0.03 * f.hz);
      }
    }
  }
}

// The QLT610's first mode ("ECG1") filters its input: at 10 000 scans a second the 1 Hz sine
// reads about 4.5 ms late, as docs/emulated-units.md says.
TEST_F(DocumentedSignals, Qlt610FirstModeLagsTheSine) {
  int perScan = 0;
  float speed = 0;
  const std::vector<float> v = Record({"QLT610", {}, {}, 1, 3, 1, nullptr, 10000}, perScan, speed);
  ASSERT_EQ(perScan, 1);
  ASSERT_EQ(speed, 10000.0f);
  ASSERT_GE(v.size(), 30000u);
  // Over the two whole periods from 1 s: v = a sin(2 pi t) + b cos(2 pi t) = A sin(2 pi (t - lag)).
  double a = 0, b = 0;
  for (size_t s = 10000; s < 30000; ++s) {
    const double w = 2 * M_PI * double(s) / 10000.0;
    a += v[s] * std::sin(w) / 10000.0;
    b += v[s] * std::cos(w) / 10000.0;
  }
  EXPECT_NEAR(std::hypot(a, b), 2.0, 0.05);  // mV
  EXPECT_NEAR(1000.0 * std::atan2(-b, a) / (2 * M_PI), 4.5, 0.1);  // ms
}

// The QXR-ECG's "Test Signal" mode calibrates one word to one: the values are raw words, while
// its units and range read as the mode gives them, "mV" and +-25, as docs/emulated-units.md warns.
TEST_F(DocumentedSignals, QxrEcgTestSignalNamesMillivoltsForWords) {
  TearDown();
  m_bus = qlt::emu::MakeBusFromNames("QXR-ECG");
  ASSERT_NE(m_bus, nullptr);
  qlt::usb::SetBackend(m_bus);
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[64] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  const int mode = ModeNumber(1, "Test Signal") - 1;
  float high = 0, low = 0, hp = 0, lp = 0;
  char units[16] = {}, text[32] = {};
  ASSERT_EQ(GetAnalogInputInfo(1, mode, &high, &low, &hp, &lp, units, sizeof units, text, sizeof text), 0);
  EXPECT_STREQ(text, "Test Signal");
  EXPECT_STREQ(units, "mV");
  EXPECT_EQ(high, 25.0f);
  EXPECT_EQ(low, -25.0f);
}

// The modes that compute a sensor's quantity report ten times the low-pass setting they filter
// at, as the README says: the TRELO's "GSR " reports 3 Hz and its 0.1 Hz sine reads
// 10 +- 0.86 uS (EveryUnitReadsAsDocumented), which a 3 Hz setting would pass whole. The
// QX-EEG's "GSR" filters at the setting it reports, and the QX-VX's "SM-730" reports one it has
// not (BiquadDesign.SensorModesFilterAtATenthOfTheirLowPass holds the filters).
TEST_F(DocumentedSignals, SensorModesReportTenTimesTheLowPassTheyFilterAt) {
  const struct {
    const char* units;
    int input;  // 1-based
    const char* mode;
    float lowPassHz;
  } cases[] = {
      {"TRELO", 1, "GSR ", 3}, {"TRELO", 1, "Respiration ", 5}, {"QX-VX+o", 11, "Respiration ", 10},
      {"QX-GSR", 1, "GSR", 8}, {"QX-VX-SKEV", 7, "TM-730", 10}, {"QX-VX", 8, "SM-730", 10},
      {"QX-EEG", 23, "GSR", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.units) + " input " + std::to_string(c.input) + " \"" + c.mode + "\"");
    TearDown();
    m_bus = qlt::emu::MakeBusFromNames(c.units);
    ASSERT_NE(m_bus, nullptr);
    qlt::usb::SetBackend(m_bus);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[64] = {}, instance[64] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    const int mode = ModeNumber(c.input - 1, c.mode) - 1;
    float high = 0, low = 0, hp = -1, lp = -1;
    char units[16] = {}, text[32] = {};
    ASSERT_EQ(GetAnalogInputInfo(unsigned(c.input - 1), mode, &high, &low, &hp, &lp, units, sizeof units, text,
                                 sizeof text),
              0);
    EXPECT_STREQ(text, c.mode);
    EXPECT_EQ(lp, c.lowPassHz);
  }
}

// The README's list of the modes that filter at a tenth of the low-pass they report is whole:
// of every mode that reports a low-pass, on every emulated family and sensor module, exactly
// these filter at a tenth of it (the QX-EEG's "GSR", which filters at its setting, excepted by
// name). The QX-VX's "SM-730" filters not at all.
TEST_F(DocumentedSignals, TheListOfModesThatFilterAtATenthIsWhole) {
  const std::set<std::string> tenth = {
      "GSR",          "GSR ",         "GSR-830",      "CM-BIO",      "CM-BIO_",    "CM-BIO_5k",   "CM-BIO_20k",
      "Respiration ", "Resp 0.01-10", "Resp 0.02-10", "Resp 0.05-10", "Resp 0.1-10", "Resp1 ",     "Resp2",
      "Resp3",        "Resp4",        "RM-BIO",       "25 ADC",      "TM-630",     "TM-730",      "TM-731",
      "TM-BIO",       "TM-BIO ohm",   "GN-BIO",       "EM-BIO",      "EM-730"};
  const char* const buses[] = {
      "QLT918", "QLT610", "QLT610Z", "QLT738", "QLT814", "QLT628", "QLT724", "QLT624", "PR-610", "QX-610F",
      "UWK910", "PO2-610", "QX-T4N", "QX-ECG12v2", "QX-BIO8v2", "QX-BIO4v2", "QX-GSR", "QX-ECG6", "QX-ECG12",
      "QX-BIO8", "QX-BIO4", "QX-EEG", "NeoNatal Mouse", "Corpella", "QX-NIBP", "TRELO",
      "Morva-Stimulation,Morva-Acquisition", "QXR-ECG", "QXR-ECGA", "QXR-B1", "QXR-B1A", "QXR-B2", "QXR-B2A",
      "Talvo Wireless", "QX-VX+d+o", "VU-RA-517+k+j+h+{", "Melvane 517+l+m+n+}", "QX-VX-SKEV+d+o", "VU-RA9",
      "VU-RA9-S", "Quelt Talvo", "Quelt TalvoPro"};
  int tenths = 0;
  for (const char* names : buses) {
    SCOPED_TRACE(names);
    TearDown();
    m_bus = qlt::emu::MakeBusFromNames(names);
    ASSERT_NE(m_bus, nullptr);
    qlt::usb::SetBackend(m_bus);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[128] = {}, instance[128] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_NE(model, -1);
    for (CDevice* unit : DaqSingleton->m_module.m_syncOrder) {
      if (unit == nullptr) continue;
      for (CAnalogInChannel& channel : unit->m_analogChannels) {
        for (size_t m = 0; m < channel.m_modes.size(); ++m) {
          const std::string label = channel.m_modes[m].m_modeLabel;
          const int lowPass = channel.m_modes[m].m_lowPass;
          if (lowPass <= 0) continue;
          SCOPED_TRACE("\"" + label + "\", " + std::to_string(lowPass) + " Hz reported");
          // At a raw rate far above every setting, the cutoff the mode designs tells its setting.
          channel.m_hwRate = 1e6f;
          channel.m_cutoff = 0.5f;
          channel.m_modeIndex = int32_t(m);
          channel.SetMode();
          const bool atTenth = channel.m_cutoff == float(lowPass / 10.0 / 2e6);
          const bool atSetting = channel.m_cutoff == float(lowPass / 2e6);
          const bool none = channel.m_cutoff == 0.5f;
          const bool listed = tenth.count(label) > 0 && !(unit->m_modelName == "QX-EEG" && label == "GSR");
          tenths += atTenth ? 1 : 0;
          if (label == "SM-730" && unit->m_modelName == "QX-VX") {
            EXPECT_TRUE(none);
          } else {
            EXPECT_EQ(atTenth, listed) << unit->m_modelName;
            if (unit->m_modelName == "QX-EEG" && label == "GSR") {
              EXPECT_TRUE(atSetting);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(tenths, 0);
}

}  // namespace

// A requested speed a unit cannot make exactly is coerced to the nearest rate its scan timer
// makes, and that rate is the one reported: a known sine read at the reported speed keeps its
// frequency, for every family, alone and in chains whose units have different limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "QltDaq.h"
#include "qltDAQ.h"
#include "qltBase/config/AcquisitionSettings.h"

namespace {

// Frequency of channel `c` of `v` (perScan values a scan, scans at `rate` per second) from its
// zero crossings after `skip` seconds: whole periods between crossings of one direction, so
// that an offset, which moves rising and falling crossings apart, does not count.
double SineFrequency(const std::vector<float>& v, int perScan, int c, double rate, double skip) {
  std::vector<double> crossings;
  const size_t n = v.size() / size_t(perScan);
  for (size_t s = 1; s < n; ++s) {
    const double a = v[(s - 1) * size_t(perScan) + size_t(c)];
    const double b = v[s * size_t(perScan) + size_t(c)];
    if ((a < 0) == (b < 0) || double(s - 1) / rate < skip) continue;
    crossings.push_back((double(s - 1) + a / (a - b)) / rate);
  }
  if (crossings.size() < 3) return 0.0;
  const size_t last = (crossings.size() - 1) / 2 * 2;
  return double(last / 2) / (crossings[last] - crossings.front());
}

// How far the sine of `hz` on channel `c` has run ahead of a clock of `rate` scans per second
// between `from` seconds and the end of the record, in seconds: its phase, fitted over one
// second at each end, against the phase the reported rate predicts. A rate that is off, a lost
// or repeated scan, all show as a drift that grows with the record.
double PhaseDrift(const std::vector<float>& v, int perScan, int c, double rate, double hz, double from) {
  const size_t n = v.size() / size_t(perScan);
  const size_t window = size_t(std::lround(rate));
  const auto phaseAt = [&](size_t first) {
    // Least squares of a sine, a cosine and an offset at the known frequency.
    double m[3][4] = {};
    for (size_t s = first; s < first + window; ++s) {
      const double t = double(s) / rate;
      const double x[3] = {std::sin(2 * std::numbers::pi * hz * t), std::cos(2 * std::numbers::pi * hz * t), 1.0};
      const double y = v[s * size_t(perScan) + size_t(c)];
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] += x[i] * x[j];
        m[i][3] += x[i] * y;
      }
    }
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) {
        if (k == i) continue;
        const double f = m[k][i] / m[i][i];
        for (int j = 0; j < 4; ++j) m[k][j] -= f * m[i][j];
      }
    return std::atan2(m[1][3] / m[1][1], m[0][3] / m[0][0]);
  };
  const size_t first = size_t(from * rate);
  if (window == 0 || n < first + 2 * window) return 1e9;
  const double turn = std::remainder(phaseAt(n - window) - phaseAt(first), 2 * std::numbers::pi);
  return turn / (2 * std::numbers::pi * hz);
}

// A mask text (read from the right) enabling `inputs` of units with `counts` inputs each: input
// k of every unit when k is in `inputs`.
std::string ChainMask(const std::vector<int>& counts, const std::vector<int>& inputs) {
  std::string mask;
  for (int count : counts)
    for (int k = 0; k < count; ++k)
      mask.insert(mask.begin(), std::find(inputs.begin(), inputs.end(), k) != inputs.end() ? '1' : '0');
  return mask;
}

class SpeedCoercion : public api_read::EmulatedApiTest {
 protected:
  // Puts the units of catalogue names on a new bus in order, loads `member` and finds them.
  void FindUnits(const std::vector<std::string>& names, const std::string& member) {
    TearDown();
    SetUp();
    m_units.clear();
    for (const std::string& name : names) {
      auto unit = qlt::emu::MakeUnit(name);
      ASSERT_NE(unit, nullptr) << name;
      unit->SetPacing(m_paced ? qlt::emu::StreamPacing::kPaced : qlt::emu::StreamPacing::kOnDemand);
      m_bus->Add(unit);
      m_units.push_back(unit);
    }
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  }

  // Starts and reads `seconds` of scans at the reported speed, `perScan` values a scan; the
  // speed reported goes to `speed`.
  std::vector<float> Record(double seconds, int perScan, float& speed) {
    std::vector<float> all;
    EXPECT_EQ(StartAcq(kChunk), 0);
    int channels = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(channels, perScan);
    if (!(speed > 0.0f)) return all;
    // Hardware scans per output scan are at most the highest oversample rate over the speed.
    const int perOutput = std::max(1, int(std::ceil(10000.0 / speed)));
    const int wanted = int(std::ceil(seconds * speed));
    std::vector<float> chunk;
    for (int done = 0; done < wanted;) {
      const int n = std::min(kChunk, wanted - done);
      // A few more for units whose driver drops a first scan; units that pace themselves get
      // the chunk's time.
      if (m_paced)
        m_clock.clock().Advance(uint64_t(1e6 * n / speed));
      else
        for (auto& u : m_units) u->PushScans(uint64_t(n) * uint64_t(perOutput) + 4);
      chunk.assign(size_t(n) * size_t(perScan), -99.0f);
      int got = n, marker = 0;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, chunk.data(), int(chunk.size())), 0);
      EXPECT_EQ(got, n);
      if (got != n) break;
      all.insert(all.end(), chunk.begin(), chunk.end());
      done += n;
    }
    EXPECT_EQ(StopAcq(), 0);
    return all;
  }

  static constexpr int kChunk = 4096;  // scans a read takes
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_units;
  bool m_paced = false;  // the units pace their own scans on the virtual clock
};

// A known sine of every family, recorded alone, keeps its frequency at the speed reported
// (within 0.1 %), whatever speed is asked; a speed the unit makes exactly is reported as asked.
// Filtered modes are measured once settled.
TEST_F(SpeedCoercion, EveryFamilyRecordsOnTheReportedTimeBase) {
  struct Family {
    const char* name;
    int input;  // 0-based: a sine of input + 1 Hz
    int mode;   // 1-based mode of that input
  };
  // Modes: the first, or one that passes the sine as it is ("DC-10kHz 25mV" on the QX-BIO8v2,
  // "Record" on the QX-ECG12 family, "EOG" on the TRELO); the QXR-ECG's input 0 is respiration.
  const Family families[] = {{"QLT918", 0, 1},    {"QLT610", 0, 1},   {"QLT610Z", 0, 1},  {"QLT738", 0, 1},
                             {"QX-610F", 0, 1},   {"QX-VX", 0, 1},    {"QLT628", 0, 1},   {"VU-RA9", 0, 1},
                             {"QLT814", 0, 1},    {"QXR-ECG", 1, 1},  {"QX-BIO8v2", 0, 6}, {"QX-ECG12", 0, 4},
                             {"QX-BIO4", 0, 4},   {"PR-610", 0, 1},   {"UWK910", 0, 1},   {"TRELO", 0, 3},
                             {"Morva-Acquisition", 0, 1}};
  const int speeds[] = {333, 1000, 3000, 7000, 12000, 15000, 30000, 40000, 70000};
  for (const Family& f : families) {
    const std::string mask = "1" + std::string(size_t(f.input), '0');
    std::vector<int> modes(size_t(f.input) + 1, 1);
    modes.back() = f.mode;
    for (int asked : speeds) {
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(asked));
      FindUnits({f.name}, api_read::AnalogMember(asked, mask, modes));
      if (HasFatalFailure()) return;
      float speed = 0;
      const std::vector<float> v = Record(3.1, 1, speed);
      if (asked == 1000) {
        EXPECT_EQ(speed, 1000.0f);
      }
      EXPECT_NEAR(SineFrequency(v, 1, 0, speed, 1.2), f.input + 1.0, 0.001 * (f.input + 1)) << "reported " << speed;
    }
  }
}

// A known sine recorded alone over a long record keeps its phase against the speed reported,
// for every family, at speeds no timer makes exactly: whatever the unit's timer words, the rate
// a host is told is the rate its scans come at, to within 10 ppm (a scan lost or repeated moves
// the phase by more). Filtered modes are measured once settled.
TEST_F(SpeedCoercion, EveryFamilyKeepsItsPhaseOverALongRecord) {
  struct Family {
    const char* name;
    int inputs;  // analog inputs of the unit
    int input;   // 0-based: a sine of input + 1 Hz
    int mode;    // 1-based mode of that input
    bool paced = false;  // a unit whose start waits for its first scans
  };
  const Family families[] = {
      {"QLT918", 8, 0, 1},          {"QLT426", 16, 0, 1},     {"QLT610", 1, 0, 1},      {"QLT610Z", 1, 0, 1},
      {"QLT738", 10, 0, 1},         {"QX-610F", 1, 0, 1},     {"QX-VX", 10, 0, 1},      {"VU-RA-517", 10, 0, 1},
      {"QLT628", 8, 0, 1},          {"QLT724", 4, 0, 1, true}, {"QX-VX-SKEV", 18, 0, 1}, {"VU-RA9", 7, 0, 1},
      {"QLT814", 4, 0, 1},          {"QLT826", 16, 0, 1},     {"QXR-ECG", 2, 1, 1},     {"QXR-B1A", 4, 0, 1},
      {"Talvo Wireless", 6, 0, 1},  {"QX-T4N", 4, 1, 1},      {"QX-BIO8v2", 8, 0, 6},   {"QX-ECG12v2", 8, 0, 1},
      {"QX-ECG12", 8, 0, 4},        {"QX-BIO4", 4, 0, 4},     {"QX-EEG", 24, 0, 1},     {"NeoNatal Mouse", 4, 0, 1},
      {"Corpella", 4, 0, 1},        {"QX-NIBP", 9, 0, 1},     {"PR-610", 4, 0, 1},      {"UWK910", 4, 0, 1},
      {"914", 4, 0, 1},             {"PO2-610", 2, 0, 1},     {"TRELO", 6, 0, 3},       {"Morva-Acquisition", 16, 0, 1},
      {"Quelt Talvo", 7, 0, 1}};
  for (const Family& f : families) {
    std::string mask(size_t(f.inputs), '0');
    mask[size_t(f.inputs - 1 - f.input)] = '1';
    std::vector<int> modes(size_t(f.inputs), 1);
    modes[size_t(f.input)] = f.mode;
    m_paced = f.paced;
    for (int asked : {333, 777, 2900, 3000}) {
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(asked));
      FindUnits({f.name}, api_read::AnalogMember(asked, mask, modes));
      if (HasFatalFailure()) return;
      float speed = 0;
      const std::vector<float> v = Record(22.0, 1, speed);
      const double from = 5.0, span = double(v.size()) / speed - 1.0 - from;
      EXPECT_NEAR(PhaseDrift(v, 1, 0, speed, f.input + 1.0, from), 0.0, 10e-6 * span) << "reported " << speed;
    }
  }
}

// A chain records at a speed every unit runs, whichever unit is the master: the lowest limit
// of its units, settled before any unit is set up. Inputs 0 and 3 of every unit carry their
// 1 and 4 Hz sines at the speed reported.
TEST_F(SpeedCoercion, MixedChainsRecordEveryUnitOnTheReportedTimeBase) {
  struct Unit {
    const char* name;
    int inputs;
  };
  const Unit qlt918{"QLT918", 8}, qlt826{"QLT826", 16}, uwk910{"UWK910", 4}, vx{"QX-VX", 10};
  const std::vector<std::vector<Unit>> chains = {{qlt918, qlt826, uwk910}, {uwk910, qlt826, qlt918},
                                                 {qlt918, uwk910},         {uwk910, qlt918},
                                                 {vx, qlt826},             {qlt826, vx}};
  for (const auto& chain : chains) {
    for (int asked : {100000, 7000}) {
      std::vector<std::string> names;
      std::vector<int> counts;
      std::string title;
      for (const Unit& u : chain) {
        names.push_back(u.name);
        counts.push_back(u.inputs);
        title += std::string(u.name) + ",";
      }
      SCOPED_TRACE(title + " at " + std::to_string(asked));
      const int perScan = 2 * int(chain.size());
      std::vector<int> modes;
      for (int count : counts) modes.insert(modes.end(), size_t(count), 1);
      FindUnits(names, api_read::AnalogMember(asked, ChainMask(counts, {0, 3}), modes));
      if (HasFatalFailure()) return;
      float speed = 0;
      const std::vector<float> v = Record(2.1, perScan, speed);
      for (int c = 0; c < perScan; ++c)
        EXPECT_NEAR(SineFrequency(v, perScan, c, speed, 0.1), c % 2 == 0 ? 1.0 : 4.0, c % 2 == 0 ? 0.001 : 0.004)
            << "channel " << c << ", reported " << speed;
    }
  }
}

// A chain whose timers reach no common rate near the speed asked (a whole-number rate and a
// 200 kHz divider: 700 gives 699.3 on the one, 699 on the other) records at the nearest rate
// both make, 625, and reports it. Input 1 of each unit is recorded (the TRELO's in its "EOG" mode).
TEST_F(SpeedCoercion, ChainFarFromACommonRateRecordsAtTheNearest) {
  const std::vector<int> modes = {1, 1, 1, 1, 1, 1, 1, 1, 3};
  FindUnits({"QLT918", "TRELO"}, api_read::AnalogMember(700, "100000001", modes));
  if (HasFatalFailure()) return;
  float speed = 0;
  const std::vector<float> v = Record(4.1, 2, speed);
  EXPECT_EQ(speed, 625.0f);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(SineFrequency(v, 2, c, speed, 1.2), 1.0, 0.001) << c;
}

// A chained unit without an enabled channel is neither set up nor started: it has no say in
// the chain's speed, which is the speed the recording units make on their own.
TEST_F(SpeedCoercion, ChainedUnitWithoutAChannelLeavesTheSpeedAlone) {
  for (int asked : {997, 40000}) {
    SCOPED_TRACE(asked);
    const std::string member = api_read::AnalogMember(asked, "1", {1, 1, 1, 1, 1, 1, 1, 1});
    FindUnits({"QLT918"}, member);
    if (HasFatalFailure()) return;
    float alone = 0;
    Record(0.1, 1, alone);
    FindUnits({"QLT918", "TRELO"}, member);
    if (HasFatalFailure()) return;
    float speed = 0;
    const std::vector<float> v = Record(2.1, 1, speed);
    EXPECT_EQ(speed, alone);
    EXPECT_NEAR(SineFrequency(v, 1, 0, speed, 0.1), 1.0, 1e-4);
  }
}

// Units whose start request carries something other than a divider of a fixed clock (the
// UWK910's 24 MHz count per word of all its enabled inputs, the Morva units' divider of 400 kHz
// by a whole scan rate) record on the speed reported at rates their timers do not make exactly,
// alone and chained after a QLT918: each input's sine keeps its frequency within 100 ppm over a
// long record.
TEST_F(SpeedCoercion, UnitsWithTheirOwnTimerWordsRecordOnTheReportedTimeBase) {
  struct Unit {
    const char* name;
    int inputs;               // inputs of the unit
    std::vector<int> record;  // inputs recorded
  };
  const Unit units[] = {
      {"UWK910", 4, {0}}, {"UWK910", 4, {0, 1, 2, 3}}, {"Morva-Acquisition", 16, {0, 3}}};
  for (const Unit& u : units) {
    for (bool chained : {false, true}) {
      for (int asked : {333, 626, 7000, 9950}) {
        SCOPED_TRACE(std::string(u.name) + " with " + std::to_string(u.record.size()) + " inputs at " +
                     std::to_string(asked) + (chained ? " after a QLT918" : " alone"));
        // Input 0 of the QLT918 ahead of the unit's inputs; a mask text reads from the right.
        std::string mask(size_t(u.inputs), '0');
        for (int k : u.record) mask[size_t(u.inputs - 1 - k)] = '1';
        std::vector<int> modes(size_t(u.inputs), 1);
        std::vector<std::string> names = {u.name};
        std::vector<double> hertz;
        if (chained) {
          mask += "00000001";
          modes.insert(modes.end(), 8, 1);
          names.insert(names.begin(), "QLT918");
          hertz.push_back(1.0);
        }
        for (int k : u.record) hertz.push_back(k + 1.0);
        FindUnits(names, api_read::AnalogMember(asked, mask, modes));
        if (HasFatalFailure()) return;
        float speed = 0;
        const int perScan = int(hertz.size());
        const std::vector<float> v = Record(20.5, perScan, speed);
        EXPECT_NEAR(speed, asked, 0.02 * asked);
        for (int c = 0; c < perScan; ++c)
          EXPECT_NEAR(SineFrequency(v, perScan, c, speed, 0.5), hertz[size_t(c)], 1e-4 * hertz[size_t(c)])
              << "channel " << c << ", reported " << speed;
      }
    }
  }
}

// The six-output stimulator scans at the rate its divider makes: a whole number of its scans
// per scan at the speed reported.
TEST_F(SpeedCoercion, MorvaStimulatorScansAtTheReportedSpeed) {
  for (int asked : {334, 626, 7000}) {
    SCOPED_TRACE(asked);
    FindUnits({"Morva-Stimulation"}, api_read::AnalogMember(asked, "1", std::vector<int>(6, 1)));
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAcq(100), 0);
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    auto stim = std::dynamic_pointer_cast<qlt::emu::EmulatedMorvaStim>(m_units.front());
    ASSERT_NE(stim, nullptr);
    const double perScan = stim->Config().ScanRate() / speed;
    EXPECT_NEAR(perScan, std::round(perScan), 1e-4 * perScan) << "reported " << speed;
    EXPECT_EQ(StopAcq(), 0);
  }
}


// The speed each chain settles on, over a spread of speeds asked: the nearest rate all its
// units make, however far. Input 0 of every unit records.
TEST_F(SpeedCoercion, ChainsSettleOnTheirKnownRates) {
  struct Unit {
    const char* name;
    int inputs;
  };
  struct Chain {
    std::vector<Unit> units;
    std::vector<float> rates;  // for each of kAsked
  };
  static constexpr int kAsked[] = {100, 250, 333, 500, 626, 700, 777, 1000, 2900, 3000, 7000, 9950, 12000, 40000, 100000};
  const Unit qlt918{"QLT918", 8}, qlt826{"QLT826", 16}, uwk910{"UWK910", 4}, vx{"QX-VX", 10}, trelo{"TRELO", 6},
      acq{"Morva-Acquisition", 16}, stim{"Morva-Stimulation", 6}, qlt610{"QLT610", 1}, qlt814{"QLT814", 4},
      pr610{"PR-610", 4};
  const std::vector<Chain> chains = {
      {{qlt918, qlt826, uwk910},
       {100, 250, 333.333344, 500, 625, 699.30072, 775.193787, 1000, 2857.14282, 2941.17651, 5000, 5000, 5000, 5000, 5000}},
      {{uwk910, qlt918},
       {100, 250, 333.333344, 500, 626.959229, 699.30072, 778.210144, 1000, 2898.55078, 2985.07471, 6896.55176, 10000, 10000, 10000, 10000}},
      {{vx, qlt826},
       {100, 250, 333.333344, 500, 625, 699.30072, 775.193787, 1000, 2857.14282, 2941.17651, 5000, 5000, 5000, 5000, 5000}},
      {{qlt918, trelo},
       {100, 250, 333.333344, 500, 625, 625, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
      {{trelo, qlt918},
       {100, 250, 333.333344, 500, 625, 625, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
      {{qlt918, acq},
       {100, 250, 330.03299, 500, 626.959229, 699.30072, 778.210144, 1000, 2898.55078, 2985.07471, 6896.55176, 10000, 11764.7061, 20000, 20000}},
      {{acq, qlt918},
       {100, 250, 330.03299, 500, 626.959229, 699.30072, 778.210144, 1000, 2898.55078, 2985.07471, 6896.55176, 10000, 11764.7061, 20000, 20000}},
      {{stim, acq},
       {100, 250, 335.008362, 500, 626.959229, 700.525391, 778.210144, 1000, 2919.70801, 3007.5188, 7017.54395, 10000, 12121.2119, 20000, 20000}},
      {{acq, stim},
       {100, 250, 335.008362, 500, 626.959229, 700.525391, 778.210144, 1000, 2919.70801, 3007.5188, 7017.54395, 10000, 12121.2119, 20000, 20000}},
      {{qlt918, qlt610},
       {100, 250, 333.333344, 500, 626.959229, 699.30072, 778.210144, 1000, 2898.55078, 2985.07471, 6896.55176, 10000, 11764.7061, 40000, 100000}},
      {{qlt814, qlt918},
       {100, 250, 333.333344, 500, 625, 699.30072, 775.193787, 1000, 2941.17651, 3030.30298, 5000, 5000, 5000, 5000, 5000}},
      {{pr610, qlt918},
       {100, 250, 333.333344, 500, 1000, 1000, 1000, 1000, 2000, 2000, 5000, 10000, 10000, 20000, 20000}},
  };
  for (const Chain& chain : chains) {
    std::vector<std::string> names;
    std::vector<int> counts;
    std::string title;
    for (const Unit& u : chain.units) {
      names.push_back(u.name);
      counts.push_back(u.inputs);
      title += std::string(u.name) + ",";
    }
    std::vector<int> modes;
    for (int count : counts) modes.insert(modes.end(), size_t(count), 1);
    FindUnits(names, api_read::AnalogMember(1000, ChainMask(counts, {0}), modes));
    if (HasFatalFailure()) return;
    ASSERT_NE(DaqSingleton, nullptr);
    for (size_t i = 0; i < std::size(kAsked); ++i) {
      SCOPED_TRACE(title + " at " + std::to_string(kAsked[i]));
      CAcquisitionSettings& settings = DaqSingleton->m_settings;
      settings.m_samplingSpeed = kAsked[i];
      const int r = DaqSingleton->m_module.SettleChainSpeed(settings);
      const float speed = r == 0 ? float(settings.m_samplingSpeed) : 0.0f;
      EXPECT_EQ(speed, chain.rates[i]);
    }
  }
}

// The Morva pair, whose units round the speed to different dividers of 400 kHz, starts at every
// speed from 250 to 400 scans a second, and the Morva-Acquisition after a QLT918 at 333, on the
// nearest rate both units make (with five inputs recorded, 300 gives 293.04, beyond 2 %);
// recorded at some of them, every input's sine keeps its phase against the speed reported over
// a long record.
TEST_F(SpeedCoercion, MorvaChainsFindARateBothUnitsMake) {
  struct Chain {
    std::vector<std::string> names;
    std::string mask;  // inputs 0 and 3 of the acquisition unit (and input 0 of the QLT918)
    int inputs;
    std::vector<double> hertz;
    int from, to;  // speeds that start
    std::vector<int> recorded;
  };
  const Chain chains[] = {
      {{"Morva-Stimulation", "Morva-Acquisition"}, "1001" "000000", 22, {1.0, 4.0}, 250, 400, {255, 301, 333, 349}},
      {{"Morva-Stimulation", "Morva-Acquisition"}, "1111" "000001", 22, {1.0, 1.0, 2.0, 3.0, 4.0}, 250, 400, {300}},
      {{"QLT918", "Morva-Acquisition"}, "1001" "00000001", 24, {1.0, 1.0, 4.0}, 333, 333, {333}},
  };
  for (const Chain& chain : chains) {
    const std::string title = chain.names.front() + "," + chain.names.back();
    const std::vector<int> modes(size_t(chain.inputs), 1);
    FindUnits(chain.names, api_read::AnalogMember(1000, chain.mask, modes));
    if (HasFatalFailure()) return;
    ASSERT_NE(DaqSingleton, nullptr);
    for (int asked = chain.from; asked <= chain.to; ++asked) {
      SCOPED_TRACE(title + " at " + std::to_string(asked));
      CAcquisitionSettings& settings = DaqSingleton->m_settings;
      settings.m_samplingSpeed = asked;
      ASSERT_EQ(DaqSingleton->m_module.SettleChainSpeed(settings), 0);
      EXPECT_NEAR(settings.m_samplingSpeed, asked, 0.03 * asked);
    }
    m_paced = true;
    for (int asked : chain.recorded) {
      SCOPED_TRACE(title + " recorded at " + std::to_string(asked));
      FindUnits(chain.names, api_read::AnalogMember(asked, chain.mask, modes));
      if (HasFatalFailure()) return;
      float speed = 0;
      const int perScan = int(chain.hertz.size());
      const std::vector<float> v = Record(12.0, perScan, speed);
      const double from = 2.0, span = double(v.size()) / perScan / speed - 1.0 - from;
      for (int c = 0; c < perScan; ++c)
        EXPECT_NEAR(PhaseDrift(v, perScan, c, speed, chain.hertz[size_t(c)], from), 0.0, 10e-6 * span)
            << "channel " << c << ", reported " << speed;
    }
    m_paced = false;
  }
}

}  // namespace


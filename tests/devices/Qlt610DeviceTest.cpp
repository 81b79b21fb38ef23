// The QLT610 and QLT610Z drivers against their emulated units: identity numbers, the filter
// and gain tables, mode indexes from settings, the start requests, the stimulator packet and
// point lists as the unit decodes them, refire, stop and sync.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/devices/classic/PointList.h"
#include "qltBase/devices/qlt610/Qlt610Device.h"
#include "qltBase/devices/qlt610/Qlt610ZDevice.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQlt610;

// Each test runs against a fresh emulated bus installed as the USB backend, under a virtual clock;
// m_dev holds the driver under test, and units are added to m_bus before a driver is opened so
// that its initialisation finds them.
class Qlt610Test : public ::testing::Test {
 protected:
  void SetUp() override { NewBus(); }
  // The driver is destroyed first, while the bus it was opened on is still the backend; only then
  // is the backend cleared.
  void TearDown() override {
    m_dev.reset();
    qlt::usb::SetBackend(nullptr);
  }
  // Used at the top of each table case, so the driver from the last case is dropped and the
  // request log of the new unit holds only this case's traffic.
  void NewBus() {
    m_dev.reset();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  // `z` picks the QLT610Z product id over the QLT610 one; without `serial` the unit keeps the
  // emulator's own serial text.
  std::shared_ptr<EmulatedQlt610> AddUnit(bool z = false, const char* serial = nullptr) {
    auto unit = std::make_shared<EmulatedQlt610>(z ? EmulatedQlt610::kProductId610Z : EmulatedQlt610::kProductId610);
    if (serial != nullptr) unit->SetSerialText(serial);
    m_bus->Add(unit);
    return unit;
  }
  // Initialised, link open (as after the start's device check).
  CQlt610Device& Opened(bool z = false) {
    // Each call replaces m_dev and destroys the previous driver, so a reference returned earlier
    // becomes invalid once Opened, NewBus or TearDown runs again.
    if (z)
      m_dev = std::make_unique<CQlt610ZDevice>(0);
    else
      m_dev = std::make_unique<CQlt610Device>(0);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a helper that
    // returns a reference; a failure is recorded and the test goes on.
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    EXPECT_EQ(m_dev->CheckDevice(), qlt::kOk);
    return *m_dev;
  }
  // Starts from the driver's own settings, enables analog input 0 only and sets mode index 0 on
  // every input and output record. Returns DeviceSetup's status, so callers can assert on it.
  int Setup(CQlt610Device& d, double speed, uint32_t dacMask, uint32_t digInMask) {
    CAcquisitionSettings settings;
    d.GetAcquisitionSettings(settings);
    settings.m_samplingSpeed = speed;
    settings.m_analogMask = 1;
    settings.m_dacMask = dacMask;
    settings.m_digInMask = digInMask;
    for (auto& rec : settings.m_analogInputSettings) rec.m_modeIndex = 0;
    for (auto& rec : settings.m_dacOutputSettings) rec.m_modeIndex = 0;
    return d.DeviceSetup(settings, 1);
  }
  // The first output channel's settings, edited in place before StartDacs. After a start the same
  // record holds the normalised values.
  CDacChannelSettings& Output(CQlt610Device& d) { return d.m_dacChannels[0].m_settings; }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::unique_ptr<CQlt610Device> m_dev;
};

// ---- Identity ----

TEST_F(Qlt610Test, SerialTextGivesNumberYearRevisionAndVariants) {
  // length is the reply length expected on every request other than 0x00. lowPassShift is the
  // shift the driver derives from the serial.
  struct Case {
    bool z;
    const char* serial;
    int number, year, revision;
    uint16_t length;
    uint8_t lowPassShift;
  };
  // The short serial form "2016B7N01F2" still yields number 7 and revision 2, but a reply length
  // of 0; the QLT610Z case reads year 0 from the same text that gives 2018 on a QLT610.
  const Case cases[] = {
      {false, "2018B0123NF03", 123, 2018, 3, 8, 1}, {false, "2020B0042NF05", 42, 2020, 5, 8, 0},
      {false, "2016B7N01F2", 7, 2016, 2, 0, 1},     {true, "2018B0123NF05", 123, 0, 5, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    NewBus();
    auto unit = AddUnit(c.z, c.serial);
    CQlt610Device& d = Opened(c.z);
    EXPECT_EQ(d.m_model, c.z ? 30 : 17);
    EXPECT_EQ(d.m_modelName, c.z ? "QLT610Z" : "QLT610");
    EXPECT_EQ(d.m_serialNumber, c.number);
    EXPECT_EQ(d.m_serialYear, c.year);
    EXPECT_EQ(d.m_firmwareRevision, c.revision);
    EXPECT_EQ(d.ReplyLength(), c.length);
    EXPECT_EQ(d.m_lowPassShift, c.lowPassShift);
    // Initialisation: pause, output to 0 V, the input mode; the QLT610 then a fixed filter set.
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    // Request 0x00 is left out of the sequence and out of the length check; every other request
    // must carry this case's reply length.
    for (const auto& r : unit->Requests()) {
      if (r.request != 0x00) sent.emplace_back(r.request, r.value);
      if (r.request != 0x00) {
        EXPECT_EQ(r.length, c.length);
      }
    }
    // The third request's value is copied from what was sent, so only its place and code are
    // checked. sent.at(2) throws if initialisation sent fewer than three requests.
    std::vector<std::pair<uint8_t, uint16_t>> expected{{0x03, 0x7FFF}, {0x06, 0x7FFF}, {0x0B, sent.at(2).second}};
    if (!c.z) expected.emplace_back(0x0B, 12);
    EXPECT_EQ(sent, expected);
    // 0x3C and 60 are the same number, so both models end with input index 60.
    EXPECT_EQ(unit->RequestsFor(0x0B).back().index, c.z ? 0x3C : 60);
  }
}

// ---- Input modes ----

TEST_F(Qlt610Test, FilterAndGainTables) {
  struct Case {
    bool z;
    const char* serial;
    int lowPass, highPass, gainCode;
    uint16_t lowPassIndex, word;
    float upper;  // units at raw 65535
  };
  // Each row sets one input mode and expects the low-pass index and filter word sent to the unit
  // and the calibration written back. 0xFFFF as the index means a corner above the last one, and a
  // negative upper value marks the QLT610Z's inverted calibration.
  const Case cases[] = {
      {false, "2018B0123NF03", 50, 500, 4, 6, 0x34, 12.5f},      // index 5 goes out as 6 on old firmware
      {false, "2018B0123NF05", 50, 500, 4, 5, 0x34, 12.5f},      // not above revision 4
      {false, "2018B0123NF03", 300, 50, 1, 14, 0x08, 125.0f},    // 13 as 14; 50 mHz has code 0
      {false, "2018B0123NF03", 30000, 0, 6, 0xFFFF, 0x1C, 2.5f}, // above the last corner
      {false, "2018B0123NF03", 30, 2000, 5, 3, 0xF8, 5.0f},      // 2 Hz
      {false, "2019B0123NF03", 30, 2000, 5, 3, 0x78, 5.0f},      // 2 Hz on units from 2019 on
      {false, "2019B0042NF03", 30, 2000, 5, 3, 0x38, 5.0f},      // the first units: as 0.5 Hz
      {false, "2018B0123NF03", 30, 100000, 9, 3, 0xE0 | 0x28, 250.0f},
      {true, "2018B0123NF03", 2000, 2000, 6, 21, 0xFC, -500.0f},  // inverted calibration
      {true, "2019B0042NF03", 2000, 2000, 1, 21, 0x28, -25000.0f},
      {true, "2018B0123NF03", 2000, 30000, 0, 21, 0xA4, -50000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serial << " " << c.lowPass << " " << c.highPass << " " << c.gainCode);
    NewBus();
    auto unit = AddUnit(c.z, c.serial);
    CQlt610Device& d = Opened(c.z);
    // SetInputMode is checked through this record: the calibration assertions below read the units
    // and raw bounds back from it.
    CChannelMode& mode = d.m_analogChannels[0].m_modes[0];
    mode.m_lowPass = c.lowPass;
    mode.m_highPass = c.highPass;
    mode.m_gainCode = c.gainCode;
    ASSERT_EQ(d.SetInputMode(), qlt::kOk);
    EXPECT_EQ(unit->LowPassIndex(), c.lowPassIndex);
    EXPECT_EQ(unit->FilterWord(), c.word);
    EXPECT_EQ(mode.m_upperUnits, c.upper);
    EXPECT_EQ(mode.m_upperRaw, 65535.0f);
    // The calibration is symmetric: raw 0 maps to minus the units of raw 65535, on both models.
    EXPECT_EQ(mode.m_lowerUnits, -c.upper);
    EXPECT_EQ(mode.m_lowerRaw, 0.0f);
  }
}

TEST_F(Qlt610Test, ModeIndexFromSettingsIsKeptInTheTable) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  CAnalogInChannel& ch = d.m_analogChannels[0];
  // An index above the table comes back as 4 and a negative one as 0, and the filter word sent
  // follows the kept index, not the requested one.
  for (const auto& [index, kept, word] : {std::tuple{9, 4, 0x3C}, {-3, 0, 0x34}}) {
    ch.m_modeIndex = index;
    ASSERT_EQ(d.SetInputMode(), qlt::kOk);
    EXPECT_EQ(ch.m_modeIndex, kept);
    EXPECT_EQ(unit->FilterWord(), word);
  }
  // A failed filter request reaches the caller as kRequestFailed rather than being absorbed.
  unit->FaultRequest(0x0B, ControlFault::kFail);
  EXPECT_EQ(d.SetInputMode(), qlt::kRequestFailed);
}

// ---- Start ----

TEST_F(Qlt610Test, StartRequestsTimerAndRefusedScanRate) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  // 1000 Hz with decimation 10: scan rate 10000, timer 1 - 20 = 0xFFED.
  ASSERT_EQ(Setup(d, 1000.0, 1, 1), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 10);
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  std::vector<uint8_t> order;
  for (const auto& r : unit->Requests()) order.push_back(r.request);
  // The start sends the pause, output level and filter requests again before 0x01, the timer
  // (0x02) and the run request (0x04), in this order.
  EXPECT_EQ(order, (std::vector<uint8_t>{0x03, 0x06, 0x0B, 0x01, 0x02, 0x04}));
  EXPECT_EQ(unit->RequestsFor(0x02).at(0).index, 0xFFED);
  EXPECT_EQ(unit->ModeBits(), 3);
  EXPECT_EQ(unit->ChannelMask(), 1);
  EXPECT_EQ(unit->SyncMode(), 0);
  EXPECT_EQ(unit->ScanRate(), 10000.0);
  // 20000 bytes a second is two bytes for each of the 10000 scans.
  EXPECT_EQ(d.m_bytesPerSecond, 20000);
  // The parameters went out at this start: the next start does not send them again.
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  // No output level request (0x06) is sent, so the driver remembers which parameters already went
  // out.
  EXPECT_TRUE(unit->RequestsFor(0x06).empty());

  // A scan rate below one per second is refused before anything divides by it.
  d.m_speed = 0.01f;
  d.m_decimation = 1;
  unit->ClearRequests();
  // The refusal comes before the timer and the run request, which would otherwise be built from a
  // rate below one.
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kSettingsUnreadable);
  EXPECT_TRUE(unit->RequestsFor(0x02).empty());
  EXPECT_TRUE(unit->RequestsFor(0x04).empty());

  // With the first request of the start failing, PreStartSetup reports kRequestFailed.
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
}

// ---- Stimulator packets ----

TEST_F(Qlt610Test, PacketAsTheUnitDecodesIt) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  CDacChannelSettings& s = Output(d);
  s.m_waveform = kDacStep;
  s.m_amplitude = 1.0f;
  s.m_stopAmplitude = 3.0f;
  s.m_pulseCount = 5;  // the step count of a Step record
  s.m_holdingLevel = -1.0f;
  s.m_offLevel = 0.5f;
  s.m_pulseWidth = 0.002f;
  s.m_interval = 0.001f;
  s.m_repeatCount = 2;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  const auto packets = unit->Packets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& p = packets[0];
  // Compared against the settings as StartDacs left them, not the values assigned above.
  const CDacChannelSettings& n = Output(d);  // as normalised and sent
  EXPECT_TRUE(p.reservedZero);
  EXPECT_EQ(p.fire, 1);
  EXPECT_EQ(p.clockDivider, 8);  // 40 us ticks of 5 us
  EXPECT_EQ(p.holdingLevel, CQlt610Device::LevelCode(n.m_holdingLevel));
  EXPECT_EQ(p.holdingLevel, p.holdingLevel2);
  EXPECT_EQ(p.offLevel, CQlt610Device::LevelCode(n.m_offLevel));
  EXPECT_EQ(p.count1, n.m_stepCount);
  EXPECT_EQ(p.count2, n.m_repeatCount);
  // From 1 V to 3 V in 5 steps gives 4 gaps, hence 0.5 V per step.
  ASSERT_EQ(n.m_stepCount, 5);
  EXPECT_NEAR(n.m_amplitudeStep, 0.5f, 1e-6);
  // The field holds volts × 256 × 65535 / 10, truncated: 0.5 gives 838848.
  EXPECT_EQ(p.risingStep, int32_t(double(n.m_amplitudeStep * 256.0f * 65535.0f) / 10.0));
  EXPECT_EQ(p.fallingStep, p.risingStep);
  // 2 ms of 40 µs ticks is 50 ticks, within one tick for float rounding.
  EXPECT_NEAR(p.pulseWidthTicks, n.m_pulseWidth / 0.00004, 1.0);
  EXPECT_NEAR(EmulatedQlt610::LevelVoltsOf(p.holdingLevel), n.m_holdingLevel, 0.001);
  EXPECT_EQ(unit->OutputLevel(), p.holdingLevel);  // byte 38 fires it
}

// BuildDacPacket and LevelCode are static, so no unit or bus is needed. Each overflowing input
// must clamp to its field rather than wrap.
TEST_F(Qlt610Test, LevelCodesAndCountsSaturateToTheirFields) {
  CDacChannelSettings s;
  s.m_limits.m_minTimeStep = 0.00004f;
  s.m_waveform = kDacPulse;
  s.m_pulseWidth = 100.0f;   // 2.5 million ticks
  s.m_repeatDelay = 100.0f;
  s.m_amplitude = 7.0f;      // above +5 V
  s.m_offLevel = -6.0f;      // below -5 V
  s.m_holdingLevel = 5.0f;
  s.m_repeatCount = 100000;
  const CQlt610Device::Packet p = CQlt610Device::BuildDacPacket(s, 1);
  auto u16 = [&p](size_t at) { return uint16_t(p[at] | (p[at + 1] << 8)); };
  // The fields are little-endian 16-bit values. The oversized times, count and +7 V level read
  // 0xFFFF and the −6 V level reads 0.
  EXPECT_EQ(u16(1), 0xFFFF);
  EXPECT_EQ(u16(9), 0xFFFF);
  EXPECT_EQ(u16(12), 0xFFFF);
  EXPECT_EQ(u16(15), 0);
  EXPECT_EQ(u16(23), 0xFFFF);
  EXPECT_EQ(p[27] + 256 * p[28], 0xFFFF);
  // 0 V sits at the middle code, 32767.
  EXPECT_EQ(CQlt610Device::LevelCode(0.0f), 32767);
}

TEST_F(Qlt610Test, UnchangedPacketIsRefiredUntilTheOutputStops) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  Output(d).m_waveform = kDacConstant;
  Output(d).m_amplitude = 2.5f;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  // An identical second start sends no new packet but one refire request: 0x07 with value 1 and
  // index 0.
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->Packets().size(), 1u);
  const auto refire = unit->RequestsFor(0x07);
  ASSERT_EQ(refire.size(), 1u);
  EXPECT_EQ(refire[0].value, 1);
  EXPECT_EQ(refire[0].index, 0);
  EXPECT_NEAR(EmulatedQlt610::LevelVoltsOf(unit->OutputLevel()), 2.5, 0.001);

  ASSERT_EQ(d.StopDacs(1), qlt::kOk);
  EXPECT_EQ(unit->OutputLevel(), 0x7FFF);
  // After StopDacs the same settings are sent as a packet again rather than refired.
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->Packets().size(), 2u);

  // A failed bulk write keeps the cache: the next start writes again.
  Output(d).m_amplitude = 1.0f;
  unit->Unplug();
  EXPECT_EQ(d.SendDacParameters(0, 1, false), qlt::kBulkWriteFailed);
}

// ---- Point lists ----

TEST_F(Qlt610Test, PointListsAsTheUnitDecodesThem) {
  struct Case {
    const char* name;
    int waveform;
    size_t values;
    int pulses;
    float preTime;
    size_t expectEntries;  // levels or pairs; 0: no list, the output goes to 0 V
    bool timed;
  };
  // Seven values of type 9 make three time-level pairs, and a single value makes no list at all.
  // Type 10 gives five entries for three pulses, and six when a first phase (preTime) is set.
  const Case cases[] = {
      {"type 9, seven values: three pairs", kDacCustomTimeVoltage, 7, 1, 0.0f, 3, true},
      {"type 9, one value", kDacCustomTimeVoltage, 1, 1, 0.0f, 0, true},
      {"type 7 across the whole block", kDacCustomVoltage, 512, 1, 0.0f, 512, false},
      {"type 10, three pulses, no S1-S2 or S2-S3", kDacS1S2S3, 0, 3, 0.0f, 5, true},
      {"type 10 with a first phase", kDacS1S2S3, 0, 3, 0.01f, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit();
    CQlt610Device& d = Opened();
    CDacChannelSettings& s = Output(d);
    s.m_waveform = c.waveform;
    s.m_customPoints.clear();
    // Type 9: times from 1 ms up at even places; levels of -4 to 4 V.
    for (size_t i = 0; i < c.values; ++i)
      s.m_customPoints.push_back(i % 2 == 0 && c.waveform != kDacCustomVoltage ? float(i + 1) : float(i % 9) - 4.0f);
    s.m_pulseCount = c.pulses;
    s.m_preTime = c.preTime;
    s.m_amplitude = 2.0f;
    s.m_holdingLevel = 1.0f;
    ASSERT_EQ(d.StartDacs(1, 1, true), qlt::kOk);  // load only: the upload path
    const auto lists = unit->PointLists();
    // With no list the driver only sets the output to the mid code 0x7FFF, the 0 V level.
    if (c.expectEntries == 0) {
      EXPECT_TRUE(lists.empty());
      EXPECT_EQ(unit->RequestsFor(0x06).back().value, 0x7FFF);
      continue;
    }
    ASSERT_EQ(lists.size(), 1u);
    const auto& l = lists[0];
    EXPECT_EQ(l.timed, c.timed);
    EXPECT_EQ(l.timed ? l.pairs.size() : l.levels.size(), c.expectEntries);
    EXPECT_TRUE(l.trailingZero);
    EXPECT_TRUE(l.played);
    EXPECT_EQ(l.tick5us, 8);
    // The list goes out as one 1024-byte bulk write; for type 7 that is 512 two-byte levels.
    EXPECT_EQ(unit->BulkOut().back().data.size(), 1024u);
    // Rebuilt from the normalised settings to serve as the reference for the final level and the
    // output left after playing.
    const PointList built = PointList::Build(Output(d), 5.0f);
    EXPECT_EQ(l.finalLevel, built.finalCode);
    EXPECT_EQ(unit->OutputLevel(), built.finalCode);
    if (c.waveform == kDacS1S2S3) {
      EXPECT_EQ(l.finalLevel, CQlt610Device::LevelCode(Output(d).m_holdingLevel));
    }
    if (c.waveform == kDacCustomVoltage) {
      EXPECT_EQ(l.levels[511], CQlt610Device::LevelCode(Output(d).m_customPoints[511]));
    }

    // The same list again is only replayed.
    ASSERT_EQ(d.StartDacs(1, 1, true), qlt::kOk);
    EXPECT_EQ(unit->PointLists().size(), 1u);
    const auto replay = unit->RequestsFor(0x07);
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0].value, 1);
    // Replaying a list is request 0x07 with index 1, where refiring a packet used index 0.
    EXPECT_EQ(replay[0].index, 1);
  }
}

TEST(PointListTest, LevelsAndTicksSaturate) {
  CDacChannelSettings s;
  s.m_limits.m_minTimeStep = 0.00004f;
  s.m_waveform = kDacS1S2S3;
  s.m_pulseCount = 1;
  s.m_pulseWidth = 1.0f;
  s.m_amplitude = -7.0f;       // below the range: the lowest code, not full scale
  s.m_offLevel = 9.0f;
  s.m_s1s2Period = 100000.0f;  // 2.5 million ticks
  s.m_holdingLevel = -5.0f;
  const PointList l = PointList::Build(s, 5.0f);
  ASSERT_EQ(l.count, 3);
  auto u16 = [&l](size_t at) { return uint16_t(l.bytes[at] | (l.bytes[at + 1] << 8)); };
  // 1 s of 40 µs ticks is 25000, which still fits in 16 bits; the S1-S2 period does not.
  EXPECT_EQ(u16(0), 25000);   // 1 s of 40 us ticks
  EXPECT_EQ(u16(2), 0);       // -7 V
  EXPECT_EQ(u16(4), 0xFFFF);  // S1-S2 saturates
  EXPECT_EQ(u16(6), 0xFFFF);  // +9 V
  EXPECT_EQ(l.finalCode, 0);
  // The request value for this three-entry list.
  EXPECT_EQ(l.RequestValue(), 0x8003);
  // With a range of 10 V, ±10 V map to the two extreme codes.
  EXPECT_EQ(PointList::LevelCode(10.0f, 10.0f), 0xFFFF);
  EXPECT_EQ(PointList::LevelCode(-10.0f, 10.0f), 0);
}

// ---- Stop, sync ----

TEST_F(Qlt610Test, StopRecordingAndStop) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  // StopRecording reports success as 1 and a failed pause request as 0.
  EXPECT_EQ(d.StopRecording(), 1);
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.StopRecording(), 0);
  ASSERT_EQ(Setup(d, 1000.0, 1, 0), qlt::kOk);
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  // The failed Stop keeps the work buffer, and the second Stop, with the fault spent, succeeds and
  // frees it.
  EXPECT_NE(d.m_workBuffer, nullptr);  // kept on a failed stop
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  const auto sync = unit->RequestsFor(0x0E);
  ASSERT_FALSE(sync.empty());
  // The last sync request (0x0E) carries 0.
  EXPECT_EQ(sync.back().value, 0);  // sync released
}

TEST_F(Qlt610Test, SyncQueryReadsAnEmptyReplyAsNoSync) {
  auto unit = AddUnit();
  CQlt610Device& d = Opened();
  unit->SetSyncInput(true);
  EXPECT_TRUE(d.SetupSync(false, true, true));
  // The query goes out as 0x0D with value 0 and an 8-byte reply length.
  EXPECT_TRUE(unit->RequestsFor(0x0E).empty());  // a query sets nothing
  EXPECT_EQ(unit->RequestsFor(0x0D).back().value, 0);
  EXPECT_EQ(unit->RequestsFor(0x0D).back().length, 8);
  unit->FaultRequest(0x0D, ControlFault::kZeroLength);
  // A zero-length reply to 0x0D makes the query return false even though the unit's sync input is
  // set.
  EXPECT_FALSE(d.SetupSync(false, true, true));
  EXPECT_TRUE(d.SetupSync(true, true, false));
  // Here SetupSync sends 0x0D with value 3, and the unit's sync output reads 3.
  EXPECT_EQ(unit->SyncOut(), 3);
  EXPECT_EQ(unit->RequestsFor(0x0D).back().value, 3);
}

}  // namespace

// The QLT9xx driver against emulated units: identity and request lengths, the start
// requests, the stimulator packet as the unit decodes it, digital outputs, stop, and reads
// from a streaming unit.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/TestUnit.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "support/AcquisitionSupport.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/devices/qlt9xx/Qlt9xxDevice.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQlt9xx;
using qlt::emu::Qlt9xxStimPacket;

class Qlt9xxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  void TearDown() override {
    m_dev.reset();
    qlt::usb::SetBackend(nullptr);
  }
  std::shared_ptr<EmulatedQlt9xx> AddUnit(const char* model = "QLT918") {
    auto unit = std::make_shared<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf(model));
    m_bus->Add(unit);
    return unit;
  }
  CQlt9xxDevice& Initialized() {
    m_dev = std::make_unique<CQlt9xxDevice>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    return *m_dev;
  }
  // Initialised, link open (as after the start's device check).
  CQlt9xxDevice& Opened() {
    CQlt9xxDevice& d = Initialized();
    EXPECT_EQ(d.CheckDevice(), qlt::kOk);
    return d;
  }
  static int Setup(CQlt9xxDevice& d, double speed, uint64_t analogMask, uint32_t dacMask, uint32_t digInMask) {
    return qlt::test::SetUpAlone(d, speed, analogMask, dacMask, digInMask);
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::unique_ptr<CQlt9xxDevice> m_dev;
};

// ---- Identity ----

TEST_F(Qlt9xxTest, ModelsNamesAndInputs) {
  struct Case {
    const char* model;
    int code;
    size_t inputs;
  };
  const Case cases[] = {{"QLT918", 12, 8},  {"QLT926", 13, 16}, {"QLT942", 14, 32},
                        {"QLT960", 15, 50}, {"QLT418", 52, 8},  {"QLT426", 53, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    AddUnit(c.model);
    CQlt9xxDevice& d = Initialized();
    EXPECT_EQ(d.m_model, c.code);
    EXPECT_EQ(d.m_modelName, c.model);
    EXPECT_EQ(d.m_analogChannels.size(), c.inputs);
    EXPECT_EQ(d.m_dacChannels.size(), 1u);
    EXPECT_EQ(d.m_digInChannels.size(), 1u);
    EXPECT_EQ(d.m_enabledMask.to_string().substr(128 - 8), "11111111");
    EXPECT_FALSE(d.m_usb.IsOpen());  // closed again, reopened on demand
  }
}

TEST_F(Qlt9xxTest, RevisionChoosesTheRequestLength) {
  struct Case {
    const char* serial;
    int revision;
    uint16_t length;
  };
  const Case cases[] = {{"QLT918-0001F0", 0, 0}, {"QLT918-0001F1", 1, 0}, {"QLT918-0001F2", 2, 8},
                        {"QLT918-001F12", 12, 8}, {"2QLT918-00001", 2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    auto unit = AddUnit();
    unit->SetSerialText(c.serial);
    CQlt9xxDevice& d = Initialized();
    EXPECT_EQ(d.m_serial, c.serial);
    EXPECT_EQ(d.m_firmwareRevision, c.revision);
    const auto identity = unit->RequestsFor(0x00);
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].requestType, 0xC0);
    EXPECT_EQ(identity[0].value, 0x0BF0);
    EXPECT_EQ(identity[0].index, 0);
    EXPECT_EQ(identity[0].length, 64);
    const auto zeroVolt = unit->RequestsFor(0x06);
    ASSERT_EQ(zeroVolt.size(), 1u);
    EXPECT_EQ(zeroVolt[0].value, 0x7FFF);
    EXPECT_EQ(zeroVolt[0].length, c.length);
    // Every later request carries the same length.
    ASSERT_EQ(d.CheckDevice(), qlt::kOk);
    EXPECT_EQ(d.SetDigitalOutputs(1), qlt::kOk);
    EXPECT_EQ(unit->RequestsFor(0x05).at(0).length, c.length);
  }
}

TEST_F(Qlt9xxTest, UnreadableIdentityAndForeignModel) {
  for (ControlFault fault : {ControlFault::kFail, ControlFault::kZeroLength}) {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    AddUnit()->FaultRequest(0x00, fault);
    m_dev = std::make_unique<CQlt9xxDevice>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kIdentityUnreadable);
    EXPECT_EQ(m_dev->m_model, -1);
    EXPECT_FALSE(m_dev->m_usb.IsOpen());
  }
  m_bus = std::make_shared<qlt::emu::EmulatedBus>();
  qlt::usb::SetBackend(m_bus);
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x0109));  // model 17, another family
  m_dev = std::make_unique<CQlt9xxDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

// ---- Start requests ----

TEST_F(Qlt9xxTest, PreStartSetupSendsChannelsTimerAndStart) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Initialized();
  // 4 inputs at 10 Hz: decimation 100, hardware scan rate 1000; stimulator and digital words on.
  ASSERT_EQ(Setup(d, 10.0, 0x0F, 1, 1), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 100);
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto reqs = unit->Requests();
  std::vector<uint8_t> order;
  for (const auto& r : reqs) order.push_back(r.request);
  // The output is off: 0 V by request with its packet, then channels, timer, start; no stop first.
  ASSERT_EQ(order, (std::vector<uint8_t>{0x06, 0x01, 0x02, 0x04}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.requestType, 0xC0);
    EXPECT_EQ(r.length, 8);  // revision 2
  }
  EXPECT_EQ(reqs[0].value, 0x7FFF);
  EXPECT_EQ(reqs[1].value, 0x3);
  EXPECT_EQ(reqs[1].index, 0x0F);
  EXPECT_EQ(reqs[2].value, 0);
  EXPECT_EQ(reqs[2].index, 0xFF3C);  // 4 - 200000 / 1000 = -196
  EXPECT_EQ(reqs[3].value, 0);
  EXPECT_EQ(reqs[3].index, 0);
  EXPECT_EQ(d.m_bytesPerSecond, 8000);
  EXPECT_EQ(unit->BulkOut().size(), 1u);  // the stimulator parameters, loaded once
  EXPECT_EQ(unit->ScanRate(), 1000.0);
  EXPECT_EQ(unit->WordsPerScan(), 6u);
}

TEST_F(Qlt9xxTest, MoreThanSixteenInputsStartWithTheLowMaskWord) {
  auto unit = AddUnit("QLT960");
  CQlt9xxDevice& d = Initialized();
  const uint64_t forty = (uint64_t(1) << 40) - 1;
  ASSERT_EQ(Setup(d, 1000.0, forty, 1, 1), qlt::kOk);
  unit->SetUpperInputs(forty >> 16);
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto channels = unit->RequestsFor(0x01);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].index, 0xFFFF);
  EXPECT_EQ(channels[0].value, 0x3);
  EXPECT_EQ(unit->RequestsFor(0x02).at(0).index, uint16_t(40 - 200));
  EXPECT_EQ(unit->WordsPerScan(), 42u);
}

// ---- Stimulator packets ----

struct PacketCase {
  const char* name;
  int waveform;
  float amplitude, stopAmplitude, pulseWidth, interval, preTime, duration;
  int pulseCount;
  // Expected fields as the unit decodes them.
  uint16_t width, intervalTicks, delay, first, off, holding, count1, count2, pre, aux;
  int32_t rising, falling;
  uint8_t timing;
};

TEST_F(Qlt9xxTest, GoldenPacketsDecodedByTheUnit) {
  const PacketCase cases[] = {
      // Pulse: 2 V, 1 ms every 10 ms, 3 pulses; one tick is 40 us.
      {"pulse", 1, 2.0f, 0.0f, 0.001f, 0.009f, 0.0f, 1.0f, 3,
       25, 225, 1, 39321, 32767, 32767, 3, 1, 0, 32767, 0, 0, 0},
      // Triangle from -1 V to 1 V over 10.1 ms: 252 steps of one tick.
      {"triangle", 6, -1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0101f, 1,
       1, 0, 0, 29490, 32767, 32767, 252, 1, 0, 32767, 6684, -6684, 8},
      // Step 0 V to 1 V in 5 steps of 10 ms after 5 ms: the first level is one step lower.
      {"step with pre-time", 4, 0.0f, 1.0f, 0.01f, 0.01f, 0.005f, 1.0f, 5,
       250, 250, 0, 31948, 32767, 32767, 5, 1, 125, 32767, 209712, 209712, 0},
      // Step from -10 V: the first level lies below range and goes in the wrap-around form.
      {"step from the bottom", 4, -10.0f, 0.0f, 0.01f, 0.01f, 0.005f, 1.0f, 3,
       250, 250, 0, 49153, 32767, 32767, 3, 1, 125, 32767, 4194240, 4194240, 0},
      // Off: level fields at 0 V, the interval below one tick.
      {"off", 0, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1,
       25000, 0, 0, 32767, 0x7FFF, 0x7FFF, 1, 1, 0, 0x7FFF, 0, 0, 3},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    auto unit = AddUnit();
    CQlt9xxDevice& d = Opened();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_waveform = c.waveform;
    s.m_amplitude = c.amplitude;
    s.m_stopAmplitude = c.stopAmplitude;
    s.m_pulseWidth = c.pulseWidth;
    s.m_interval = c.interval;
    s.m_preTime = c.preTime;
    s.m_duration = c.duration;
    s.m_pulseCount = c.pulseCount;
    unit->ClearRequests();
    ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
    const auto packets = unit->Packets();
    ASSERT_EQ(packets.size(), 1u);
    const Qlt9xxStimPacket& p = packets[0];
    EXPECT_EQ(p.pulseWidthTicks, c.width);
    EXPECT_EQ(p.intervalTicks, c.intervalTicks);
    EXPECT_EQ(p.repeatDelayTicks, c.delay);
    EXPECT_EQ(p.firstLevel, c.first);
    EXPECT_EQ(p.offLevel, c.off);
    EXPECT_EQ(p.holdingLevel, c.holding);
    EXPECT_EQ(p.holdingLevel2, c.holding);
    EXPECT_EQ(p.count1, c.count1);
    EXPECT_EQ(p.count2, c.count2);
    EXPECT_EQ(p.preTicks, c.pre);
    EXPECT_EQ(p.auxLevel, c.aux);
    EXPECT_EQ(p.risingStep, c.rising);
    EXPECT_EQ(p.fallingStep, c.falling);
    EXPECT_EQ(p.clockDivider, 8);
    EXPECT_EQ(p.timingMode, c.timing);
    EXPECT_EQ(p.fire, 1);
    EXPECT_TRUE(p.reservedZero);
    EXPECT_EQ(unit->BulkOut().at(0).data.size(), 64u);
    // Off also sets the output to 0 V by request first.
    EXPECT_EQ(unit->RequestsFor(0x06).size(), c.waveform == 0 ? 1u : 0u);
  }
}

TEST_F(Qlt9xxTest, RepeatedPacketSendsOnlyTheRefireRequest) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Opened();
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_waveform = kDacConstant;
  s.m_amplitude = 2.5f;
  unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  // The refire request carries the whole fire argument as its value (the packet holds its
  // low byte, so the packet is the same).
  ASSERT_EQ(d.StartDacs(1, 0x101, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 1u);
  const auto fire = unit->RequestsFor(0x07);
  ASSERT_EQ(fire.size(), 1u);
  EXPECT_EQ(fire[0].value, 0x101);
  EXPECT_NEAR(unit->OutputVolts(), 2.5, 0.001);
  // A changed level travels again; a stop clears the cache so the next start sends it too.
  s.m_amplitude = -1.0f;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 2u);
  EXPECT_NEAR(unit->OutputVolts(), -1.0, 0.001);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 3u);
}

TEST_F(Qlt9xxTest, CustomWaveformAndEmptyMaskSendNoPacket) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Opened();
  d.m_dacChannels[0].m_settings.m_waveform = kDacCustomVoltage;
  unit->ClearRequests();
  EXPECT_EQ(d.StartDacs(0, 1, false), qlt::kOk);
  EXPECT_EQ(unit->RequestCount(), 0u);
  EXPECT_EQ(d.StartDacs(1, 1, true), qlt::kOk);  // load only: nothing at all
  EXPECT_EQ(unit->RequestCount(), 0u);
  EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->RequestsFor(0x07).size(), 1u);
  EXPECT_TRUE(unit->BulkOut().empty());
}

TEST_F(Qlt9xxTest, FailedPacketWriteKeepsTheCache) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Opened();
  d.m_dacChannels[0].m_settings.m_waveform = kDacConstant;
  unit->Unplug();
  EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kBulkWriteFailed);  // the write fails, and says so
  unit->Replug();
  // Plugged in again it is a new unit, gone to the link until the unit is found again.
  ASSERT_EQ(d.CheckDevice(), qlt::kNoUnit);
  ASSERT_EQ(d.m_usb.FindUsbDev(0, true), d.m_model);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 1u);  // sent now, not taken for a repeat
}

TEST(Qlt9xxPacket, LevelsAndTicksSaturate) {
  CDacChannelSettings s;
  s.m_limits.m_minTimeStep = 0.00004f;
  s.m_waveform = kDacConstant;
  s.m_holdingLevel = -12.0f;  // below range: code 0, not near full scale
  s.m_offLevel = 15.0f;       // above range: full scale
  s.m_auxLevel = std::nanf("");
  s.m_amplitude = 30.0f;
  s.m_pulseWidth = 100.0f;    // 2.5 million ticks
  s.m_interval = -1.0f;
  const auto p = CQlt9xxDevice::BuildDacPacket(s, 1);
  const auto d = Qlt9xxStimPacket::Decode(p.data(), p.size());
  EXPECT_EQ(d.holdingLevel, 0);
  EXPECT_EQ(d.offLevel, 65535);
  EXPECT_EQ(d.auxLevel, 0);
  EXPECT_EQ(d.firstLevel, 65535);
  EXPECT_EQ(d.pulseWidthTicks, 65535);
  EXPECT_EQ(d.intervalTicks, 0);
  EXPECT_EQ(CQlt9xxDevice::LevelCode(-10.0f), 0);
  EXPECT_EQ(CQlt9xxDevice::LevelCode(0.0f), 0x7FFF);
  EXPECT_EQ(CQlt9xxDevice::LevelCode(10.0f), 65535);
}

// ---- Digital outputs and stop ----

TEST_F(Qlt9xxTest, DigitalOutputs) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Initialized();
  EXPECT_EQ(d.SetDigitalOutputs(0x5), qlt::kNotOpen);  // link closed after initialisation
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  EXPECT_EQ(d.SetDigitalOutputs(0x1A5), qlt::kOk);
  EXPECT_EQ(d.m_digitalOutputs, 0xA5);
  EXPECT_EQ(unit->DigitalOutputs(), 0xA5);
  unit->FaultRequest(0x05, ControlFault::kZeroLength);  // 8 bytes asked, none came
  EXPECT_EQ(d.SetDigitalOutputs(0x3), qlt::kRequestFailed);
}

TEST_F(Qlt9xxTest, FailedStopRequestKeepsTheWorkBuffer) {
  auto unit = AddUnit();
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.StopRecording(), 1);
}

TEST_F(Qlt9xxTest, PauseAndResumeHandTheRingOver) {
  auto unit = AddUnit();
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 1, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_TRUE(d.m_usb.m_paused.load());
  ASSERT_EQ(unit->RequestsFor(0x03).size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x03)[0].value, 0x7FFF);
  EXPECT_FALSE(unit->Sampling());
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  const auto channels = unit->RequestsFor(0x01);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].value, 0x1);
  EXPECT_EQ(channels[0].index, 0x3);
  EXPECT_FALSE(d.m_usb.m_paused.load());
  EXPECT_EQ(d.m_usb.m_bytesConsumed.load(), 0);
  EXPECT_EQ(d.m_usb.m_readIndex.load(), 0u);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

// ---- Trace log ----

TEST_F(Qlt9xxTest, TraceLinesOfAnAcquisition) {
  settings_test::TempDir dir;
  const std::string path = dir.Write("trace.txt", "");
  qlt::platform::SetTraceLogPath(path);
  AddUnit();
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  qlt::platform::SetTraceLogPath("");

  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  // The driver's own lines, in order (the link's lines come between them).
  std::string mine;
  std::istringstream lines(all.str());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("CQlt9xxDevice", 0) == 0) mine += line + "\n";
  EXPECT_EQ(mine,
            "CQlt9xxDevice::InitializeDevice() entered\n"
            "CQlt9xxDevice::PreStartSetup() entered\n"
            "CQlt9xxDevice::SendDacParameters \n"
            "CQlt9xxDevice::StartAcquisition() entered\n"
            "CQlt9xxDevice::SendDacParameters \n"
            "CQlt9xxDevice::StartDacs: dac_fire = 1 \n"
            "CQlt9xxDevice::Stop() entered\n");
  EXPECT_EQ(all.str().back(), '\n');
}

// ---- Reading a streaming unit ----

TEST_F(Qlt9xxTest, ReadsTheDefaultSignalAndLoopback) {
  auto unit = AddUnit();
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x0F, 1, 1), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 1);
  d.m_dacChannels[0].m_settings.m_waveform = kDacConstant;
  d.m_dacChannels[0].m_settings.m_amplitude = 2.5f;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  ASSERT_EQ(d.SetDigitalOutputs(0x9), qlt::kOk);
  unit->PushScans(250);

  std::vector<float> out(6 * 250);
  int scans = 250, marker = 0, keep = 1;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr), qlt::kOk);
  ASSERT_EQ(scans, 250);
  for (int s = 0; s < scans; ++s) {
    for (int k = 0; k < 4; ++k)
      ASSERT_NEAR(out[size_t(6 * s + k)], EmulatedQlt9xx::SignalVolts(k, s / 1000.0), 0.001) << s << " " << k;
    ASSERT_NEAR(out[size_t(6 * s + 4)], 2.5, 0.001);
    ASSERT_EQ(out[size_t(6 * s + 5)], 9.0f);
  }
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

TEST_F(Qlt9xxTest, ReaderDyingMidReadReturnsWhatArrived) {
  auto unit = AddUnit();
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  unit->PipeErrorAfter(10 * 4);  // ten scans of two words, then the pipe fails
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  unit->PushScans(1000);

  std::vector<float> out(2 * 100);
  int scans = 100, marker = 0, keep = 1;
  EXPECT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr), qlt::kOk);
  EXPECT_EQ(scans, 10);
  scans = 100;
  EXPECT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr), qlt::kPipeFailure);
  EXPECT_EQ(scans, 0);
}

TEST_F(Qlt9xxTest, QuietUnitEndsTheWait) {
  auto unit = AddUnit();
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);  // nothing is pushed: the unit stays quiet
  CQlt9xxDevice& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  std::vector<float> out(20);
  int scans = 10, marker = 0, keep = 1;
  // The reader's bulk read times out and the reader ends (pipe failure); on a slow machine the
  // stall bound may end the wait first (no data). Either way the call returns.
  const int r = d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr);
  EXPECT_TRUE(r == qlt::kPipeFailure || r == qlt::kNoData) << r;
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

}  // namespace

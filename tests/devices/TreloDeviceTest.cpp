// The six-channel sensor unit driver against its emulated unit: the register image of a start
// byte by byte, the channel word and stream rate, the audio output's commands at their limits,
// and the stop and model checks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/AmplifierTestSupport.h"
#include "platform/Trace.h"
#include "emulator/TestUnit.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "qltBase/devices/trelo/QltTreloDevice.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedTrelo;

// Mode indexes of channel 1 and of channel 2.
enum First { kEcg1 = 0, kRespiration1 = 3, kGsr1 = 4, kShorted1 = 6, kCal1 = 7 };
enum Second { kEcg2 = 0, kCal2 = 5 };

class TreloTest : public amplifier_test::AmplifierFixture<CQltTreloDevice, EmulatedTrelo> {
 protected:
  void SetUp() override {
    NewBus();
    AddUnit(EmulatedTrelo::kProductId);
  }
  // Set up as a start does, with the outputs and digital input of the masks.
  CQltTreloDevice& Setup(double speed, uint64_t analog, uint32_t dacs, uint32_t digIn, int fireAtStart,
                         const std::vector<int>& modes) {
    CQltTreloDevice& d = m_dev ? *m_dev : Initialized();
    CAcquisitionSettings s;
    d.GetAcquisitionSettings(s);
    s.m_samplingSpeed = speed;
    s.m_analogMask = analog;
    s.m_dacMask = dacs;
    s.m_digInMask = digIn;
    s.m_fireAtStart = fireAtStart;
    EXPECT_EQ(d.DeviceSetup(s, 1), qlt::kOk);
    for (size_t i = 0; i < modes.size(); ++i) {
      d.m_analogChannels[i].m_modeIndex = modes[i];
      d.m_analogChannels[i].SetMode();
    }
    return d;
  }
  // The '3' and '2' commands of the last start.
  std::vector<qlt::emu::ControlRecord> Sent(uint8_t request) const { return m_unit->RequestsFor(request); }
};

TEST_F(TreloTest, ChannelsAndIdentity) {
  CQltTreloDevice& d = Initialized();
  EXPECT_EQ(d.m_model, 46);
  EXPECT_EQ(d.m_modelName, "TRELO");
  EXPECT_EQ(d.m_serial, "TR46-00001F02");
  EXPECT_EQ(d.m_firmwareRevision, 2);
  ASSERT_EQ(d.m_analogChannels.size(), 6u);
  EXPECT_EQ(d.m_analogChannels[0].m_modes.size(), 9u);
  EXPECT_EQ(d.m_analogChannels[1].m_modes.size(), 7u);
  EXPECT_EQ(d.m_analogChannels[1].m_modes[1].m_subtype, 0);  // "EMG" of channel 2
  EXPECT_EQ(d.m_analogChannels[3].m_modes[0].m_modeLabel, "Pulse");
  ASSERT_EQ(d.m_dacChannels.size(), 1u);
  EXPECT_EQ(d.m_dacChannels[0].m_label, "Audio");
  EXPECT_EQ(d.m_dacChannels[0].m_settings.m_limits.m_bufferLength, 2240);
  EXPECT_EQ(d.m_dacChannels[0].m_settings.m_limits.m_limitFlags, 65407u);
  ASSERT_EQ(d.m_digInChannels.size(), 1u);
  EXPECT_EQ(d.m_digInChannels[0].m_label, "LED");
  EXPECT_FALSE(d.m_usb.IsOpen());
  // Initialisation stops the unit ('4' with value 0) before it reads the identity.
  const auto requests = m_unit->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, '4');
  EXPECT_EQ(requests[0].value, 0);
  EXPECT_EQ(requests[0].length, 64);
}

TEST_F(TreloTest, WrongModelIsRejected) {
  NewBus();
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x0105));
  m_dev = std::make_unique<CQltTreloDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

// The 11 registers each start writes, from the modes of channels 1 and 2.
TEST_F(TreloTest, RegisterImages) {
  const std::vector<uint8_t> defaults = {0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0x00, 0x00, 0xC2, 0x03, 0x00};
  struct Case {
    const char* what;
    uint64_t mask;
    std::vector<int> modes;
    std::vector<std::pair<size_t, uint8_t>> changes;
  };
  const Case cases[] = {
      {"channel 1 disabled: defaults whatever its mode", 0x2, {kCal1, kEcg2}, {}},
      {"respiration: sensor path", 0x1, {kRespiration1}, {{10, 0x03}}},
      {"GSR: sensor path", 0x1, {kGsr1}, {{10, 0x03}}},
      {"ECG: RESP1 off", 0x1, {kEcg1}, {{8, 0x02}}},
      {"input shorted", 0x1, {kShorted1}, {{8, 0x02}, {3, 0x61}}},
      {"calibration signal on channel 1", 0x3, {kCal1, kEcg2}, {{8, 0x02}, {3, 0x65}, {1, 0xA3}}},
      {"calibration signal on channel 2 alone", 0x2, {kEcg1, kCal2}, {{4, 0x65}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_unit->ClearRequests();
    CQltTreloDevice& d = Setup(1000, c.mask, 0, 0, 0, c.modes);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    std::vector<uint8_t> expected = defaults;
    for (const auto& [at, value] : c.changes) expected[at] = value;
    expected.resize(64, 0);
    const auto writes = Sent('3');
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].index, 11);
    EXPECT_EQ(writes[0].data, expected);
    // The stream configuration carries the same image.
    EXPECT_EQ(Sent('2').back().data, expected);
    ASSERT_EQ(d.Stop(), qlt::kOk);
  }
}

TEST_F(TreloTest, ChannelWordAndStreamRate) {
  // Inputs 1, 2 and 4, the audio output and the digital input, outputs fired at start.
  CQltTreloDevice& d = Setup(1000, 0xB, 1, 1, 1, {});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(d.m_channelWord, 0xE00B);
  EXPECT_EQ(m_unit->ChannelWord(), 0xE00B);
  EXPECT_EQ(d.m_bytesPerSecond, 5 * 4 * 1000);
  EXPECT_EQ(Sent('5').back().value, 1000);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  // One input at a scan rate of 10 streams 40 bytes a second: the reader gets its minimum.
  Setup(10, 0x1, 0, 0, 0, {});
  d.m_decimation = 1;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(d.m_bytesPerSecond, 128);
  EXPECT_EQ(m_unit->ScanRate(), 10);
  // A failed start command is a failed start.
  m_unit->FaultRequest('5', ControlFault::kFail);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  // A failed stop command keeps the work buffer for another try.
  m_unit->FaultRequest('4', ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.m_workBuffer, nullptr);
}

// The audio record as '<' and ';' values: volume 0-63 truncated, times in ms, frequency truncated.
TEST_F(TreloTest, AudioCommands) {
  CQltTreloDevice& d = Setup(1000, 0x1, 1, 0, 0, {});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  struct Case {
    float amplitude, frequency, delay, duration;
    uint16_t volume, hertz, delayMs, durationMs;
  };
  const Case cases[] = {{100, 999.9f, 0.25f, 1.5f, 63, 999, 250, 1500},
                        {50, 440, 0, 0.5f, 31, 440, 0, 500},
                        {0, 1000, 0, 1, 0, 1000, 0, 1000},
                        {50, 65535.5f, 65.5f, 65.535f, 31, 65535, 65500, 65535}};  // the ends of the fields
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    m_unit->ClearRequests();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_waveform = kDacAudio;
    s.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
    s.m_amplitude = c.amplitude;
    s.m_frequency = c.frequency;
    s.m_preTime = c.delay;
    s.m_duration = c.duration;
    ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, '<');
    EXPECT_EQ(requests[0].value, c.delayMs);
    EXPECT_EQ(requests[0].index, c.durationMs);
    EXPECT_EQ(requests[1].request, ';');
    EXPECT_EQ(requests[1].value, c.hertz);
    EXPECT_EQ(requests[1].index, c.volume);
    EXPECT_EQ(requests[2].request, '>');
    EXPECT_EQ(m_unit->GetTone().volume, c.volume);
  }
  // A volume past 100 % (63 steps) is no tone the unit plays: it is refused, not played at the
  // top, and the tone is switched off.
  {
    m_unit->ClearRequests();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_amplitude = 150.0f;
    EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kNotSupported);
    EXPECT_TRUE(m_unit->RequestsFor(';').empty());
    EXPECT_TRUE(m_unit->RequestsFor('>').empty());
    EXPECT_EQ(m_unit->RequestsFor('=').size(), 1u);
    s.m_amplitude = 50.0f;
  }
  // A load-only call sends the tone and plays nothing; a mask without the output sends nothing.
  m_unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(1, 1, true), qlt::kOk);
  EXPECT_TRUE(m_unit->RequestsFor('>').empty());
  EXPECT_EQ(m_unit->RequestsFor(';').size(), 1u);
  m_unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0x80, 1, false), qlt::kOk);
  EXPECT_TRUE(m_unit->Requests().empty());
  // Stopping sends '=' with index 0; an off record sends '=' with index 1 and no tone.
  m_unit->ClearRequests();
  ASSERT_EQ(d.StopDacs(1), qlt::kOk);
  d.m_dacChannels[0].m_settings.m_waveform = kDacOff;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, '=');
  EXPECT_EQ(requests[0].index, 0);
  EXPECT_EQ(requests[1].request, '=');
  EXPECT_EQ(requests[1].index, 1);
  EXPECT_EQ(requests[2].request, '>');
  // Before the first start (link closed since initialisation) firing sends nothing.
  NewBus();
  AddUnit(EmulatedTrelo::kProductId);
  EXPECT_EQ(Initialized().StartDacs(1, 1, false), qlt::kOk);
  EXPECT_TRUE(m_unit->RequestsFor('>').empty());
}

// A record that reaches the unit with a tone its commands cannot carry (from settings; the
// output call refuses it) switches the output off ('=' as for an off record) with a trace line
// and is not played: no time or frequency goes out saturated or wrapped.
TEST_F(TreloTest, TonesTheCommandsCannotCarrySwitchTheOutputOff) {
  CQltTreloDevice& d = Setup(1000, 0x1, 1, 0, 0, {});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  struct Case {
    float delay, duration, frequency;
    const char* traced;
  };
  const Case cases[] = {{70, 1, 440, "tone start delay 70000 ms outside 0 to 65535 ms"},
                        {500, 1, 440, "tone start delay 500000 ms outside 0 to 65535 ms"},
                        {0.5f, 70, 440, "tone duration 70000 ms outside 0 to 65535 ms"},
                        {0, 1, 70000, "tone frequency 70000 Hz outside 0 to 65535 Hz"},
                        {0, 1, 65536, "tone frequency 65536 Hz outside 0 to 65535 Hz"},
                        {0, 1, -1, "tone frequency -1 Hz outside 0 to 65535 Hz"},
                        {NAN, 1, 440, "tone start delay nan ms outside 0 to 65535 ms"},
                        {0, NAN, 440, "tone duration nan ms outside 0 to 65535 ms"}};
  settings_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " s, " << c.duration << " s, " << c.frequency << " Hz");
    const std::string trace = dir.Write("trace.txt", "");
    qlt::platform::SetTraceLogPath(trace);
    m_unit->ClearRequests();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_waveform = kDacAudio;
    s.m_amplitude = 50;
    s.m_frequency = c.frequency;
    s.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
    s.m_preTime = c.delay;
    s.m_duration = c.duration;
    EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kNotSupported);
    qlt::platform::SetTraceLogPath("");
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, '=');
    EXPECT_EQ(requests[0].index, 1);
    std::ifstream in(trace, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string(" output 1: ") + c.traced + "; output switched off\n"),
              std::string::npos)
        << text;
  }
}

// A step of the output fires the tone and sends no digital command; a digital change sets its bit.
TEST_F(TreloTest, OutputChangeRequest) {
  CQltTreloDevice& d = Setup(1000, 0x1, 1, 0, 0, {});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  d.m_dacChannels[0].m_settings.m_waveform = kDacAudio;
  m_unit->ClearRequests();
  ASSERT_EQ(d.ChangeOutputSetting({0, 0, 0, 0xFFFFFFFFu, CDacChannelSettings::kStepFire}), qlt::kOk);
  EXPECT_EQ(m_unit->RequestsFor('>').size(), 1u);
  EXPECT_TRUE(m_unit->RequestsFor('7').empty());
  ASSERT_EQ(d.ChangeOutputSetting({0, 0, 0x4, 0xFFFFFFFFu}), qlt::kOk);
  ASSERT_EQ(m_unit->RequestsFor('7').size(), 1u);
  EXPECT_EQ(m_unit->RequestsFor('7')[0].value, 0x4);
  EXPECT_EQ(m_unit->DigitalOutputs(), 0x4);
}

}  // namespace

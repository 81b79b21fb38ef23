/*
 * Drives the TRELO unit through ASCII vendor commands. CommonInitialization builds the six analog
 * inputs, the audio output, the digital input and the register-image defaults, and
 * InitializeDevice opens the unit, runs it and reads its identity and firmware revision. Each
 * start goes through PreStartSetup: it rebuilds and writes the front-end register image from the
 * modes of channels 1 and 2, sends the audio record, packs the channel word, configures the stream
 * and hands the start command to HoldStart. ReadData unpacks the 32-bit stream words into the
 * active channels. The bytes in m_frontEndImage are shared: Image views them, and they go out as
 * the data stage of most commands.
 */
#include "qltBase/devices/trelo/QltTreloDevice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

// Class name used in the command set-up and in every RequestFailed trace in this file.
constexpr const char* kClass = "CQltTreloDevice";
using ModeDef = CAmplifierDevice::ModeDef;

// Converter types the register image looks at.
constexpr int kSensorConverters[] = {102, 107, 119};
// Converter types of the InputShorted and CalSignal modes, for which WriteFrontEndRegisters
// changes the channel-setting register.
constexpr int kShortedConverter = 112;
constexpr int kCalSignalConverter = 113;

// The electrode modes of channels 1 and 2 (24-bit offset-binary words over +-200 mV).
constexpr ModeDef Electrode(const char* label, const char* units, float range, int highPass, int lowPass,
                            int subtype, int converter) {
  // The scale pairs +range with the top 24-bit word 16777215 and -range with word 0. For ECG
  // (range 200), word 8388608 therefore lands at about 0 mV.
  return {label, units, 200, -200, range, 16777215, -range, 0, 4, 0x60, highPass, lowPass, subtype, converter};
}

// The order is significant because a channel's m_modeIndex indexes this list. Respiration (119)
// and GSR (102) are the sensor converters that make WriteFrontEndRegisters set GPIO instead of
// RESP1.
std::vector<ModeDef> FirstChannelModes() {
  return {Electrode("ECG", "mV", 200, 700, 25, 1, 114),
          Electrode("EMG", "mV", 200, 70000, 10000, 1, 114),
          Electrode("EOG", "mV", 200, 0, 35, 0, 101),
          {"Respiration ", "#", 1200, -1200, -1, 8192001, 0, 8192000, 1, 0x10, 0, 5, 1, 119},
          {"GSR ", "uS", 50, 0, 1, 8388610, 0, 8388608, 1, 1051408, -1, 3, 0, 102},
          Electrode("EEG", "uV", 200000, 500, 35, 1, 114),
          Electrode("InputShorted", "mV", 200, 0, 10000, 0, 112),
          Electrode("CalSignal", "mV", 200, 0, 10000, 0, 113),
          {"ADC", "mV", 2400, -2400, 1, 1, 0, 0, 8, 0x10, 0, 10000, 0, 101}};
}

// This list has no Respiration or GSR mode, so WriteFrontEndRegisters only checks channel 2 for
// the shorted and calibration converters.
std::vector<ModeDef> SecondChannelModes() {
  return {Electrode("ECG", "mV", 200, 700, 25, 1, 114),
          Electrode("EMG", "mV", 200, 70000, 10000, 0, 114),
          Electrode("EOG", "mV", 200, 0, 35, 0, 101),
          Electrode("EEG", "uV", 200000, 500, 35, 1, 114),
          Electrode("InputShorted", "mV", 200, 0, 10000, 0, 112),
          Electrode("CalSignal", "mV", 200, 0, 10000, 0, 113),
          {"ADC", "mV", 2400, -2400, 1, 1, 0, 0, 8, 0x10, 0, 10000, 0, 101}};
}

// The converter type of a channel's current mode, or -1 when its index is outside its list.
int CurrentConverter(const CHardwareChannel& ch) {
  const int32_t m = ch.m_modeIndex;
  // An index outside the list gives -1, which WriteFrontEndRegisters treats like an ordinary
  // electrode mode.
  if (m < 0 || static_cast<size_t>(m) >= ch.m_modes.size()) return -1;
  return ch.m_modes[static_cast<size_t>(m)].m_converterType;
}

// A single-precision value truncated to the whole number it stands for (a frequency of 1 / 1 ms
// is 1000 Hz, not 999), sent as its low 16 bits.
uint16_t Field(float v) {
  // After truncation the cast keeps only the low 16 bits: 1000.0f goes out as 1000, while 70000.0f
  // would wrap to 4464. SendAudioParameters only calls this after JudgeDacRecord has passed the
  // record.
  return static_cast<uint16_t>(qlt::SaturateWhole<int32_t>(v));
}

// A tone's time in ms, truncated to the whole ms it was given in, within 0 ... 65535 (the
// judge passes no time past the last, so nothing it passed is changed).
uint16_t ToneMs(float seconds) {
  // For example, 0.25 s gives 250 ms and 1.5 s gives 1500 ms.
  return qlt::SaturateWhole<uint16_t>(seconds * 1000.0f);
}

}  // namespace

CQltTreloDevice::CQltTreloDevice(const FoundUnit& unit) : CAsciiCommandDevice(unit) {
  // The set-up names the class for traces, gives '4' as the stop command and gives kDataBytes as
  // the data-stage length.
  m_commands = {kClass, kCmdStop, static_cast<uint16_t>(kDataBytes), 100, true};
}

// ---- Channel table ----

void CQltTreloDevice::SetImageDefaults() {
  FrontEndRegisterImage image = Image();
  const std::array<uint8_t, kRegisterCount> defaults = {0x03, 0xA0, 0x10, 0x60, 0x60, 0x20,
                                                        0x00, 0x00, 0xC2, 0x03, 0x00};
  // defaults[r] goes to register kConfig1 + r, so defaults[0] is CONFIG1 and defaults[10] is GPIO.
  // Each write goes through the view that Image returns.
  for (uint8_t r = 0; r < kRegisterCount; ++r) image.Set(static_cast<uint8_t>(kConfig1 + r), defaults[r]);
}

void CQltTreloDevice::CommonInitialization() {
  // The image is cleared before the defaults so that no byte from an earlier set-up remains.
  Image().Clear();
  SetImageDefaults();
  m_channelWord = 10;
  SetUnitTable({"TRELO", 1000.0f, 1000.0f, 1000.0f, false, 3, 3});
  m_syncGroup = 0;
  // Four bytes per sample match the 32-bit words of the stream. PreStartSetup uses this value to
  // compute m_bytesPerSecond.
  m_bytesPerSample = 4;

  m_analogChannels.clear();
  // Clearing before resizing gives six freshly constructed channels, so no mode list from an
  // earlier call survives. Indices 0 and 1 are the electrode channels read by
  // WriteFrontEndRegisters, and the order here is the order ReadData takes the words in.
  m_analogChannels.resize(6);
  CAmplifierDevice::GiveModes(m_analogChannels[0], FirstChannelModes());
  CAmplifierDevice::GiveModes(m_analogChannels[1], SecondChannelModes());
  CAmplifierDevice::GiveModes(m_analogChannels[2], {{"Pressure", "PSI", 10000, 0, 25, 15099494, 0, 1677722, 1, 0, 0, 25, 0, 101}});
  CAmplifierDevice::GiveModes(m_analogChannels[3], {{"Pulse", "V", 4, -4, 1, 8387072, 0, 8388608, 1, 0, 0, 5, 0, 118},
                                                    {"ADC", "#", 10, -10, 1, 1, 0, 0, 1, 0, 0, 100000, 0, 0}});
  CAmplifierDevice::GiveModes(m_analogChannels[4], {{"SPO2", "#", 10, -10, 1, 1, 0, 0, 1, 0, 0, 1, 0, 117}});
  CAmplifierDevice::GiveModes(m_analogChannels[5], {{"Event", "#", 10, -10, 1, 8388608, 0, 0, 1, 0, -1, -1, 0, 0}});

  m_dacChannels.clear();
  m_dacChannels.resize(1);
  // The single DAC output is the tone output described by DescribeDacOutput and fed by
  // SendAudioParameters.
  CDacChannel& audio = m_dacChannels[0];
  audio.SetLabel(qlt::Tr("Audio"));
  CAmplifierDevice::GiveModes(audio, {{"Record", "Volts", 3, 0, 100, 63, 0, 0, 1, 0, -1, -1, 0, 0}});
  audio.SetLimits(DacChannelLimits{1000.0f, 0.0f, 100.0f, 0.001f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 2240,
                                   65537, 65407u});

  m_digInChannels.clear();
  m_digInChannels.resize(1);
  // ReadData keeps only the low 8 bits of this channel's word.
  m_digInChannels[0].SetLabel(qlt::Tr("LED"));
}

// ---- Initialisation ----

qlt::CheckedStatus CQltTreloDevice::InitializeDevice() {
  if (const int r = OpenForInitialization(kModel); r != qlt::kOk) return r;
  // The channel table is built before the identity is read, so it is in place even when a later
  // step fails.
  CommonInitialization();
  // This call writes m_firmwareRevision, but the firmware request below overwrites it with byte 0
  // of its block.
  if (const int r = StopAndReadIdentity(DeviceIdBlock::kFromStart13, m_firmwareRevision); r != qlt::kOk) return r;
  uint8_t block[64] = {};
  if (!VendorRequest(kReqFirmware, DeviceIdBlock::kRequestValue, 0, sizeof block, block, sizeof block))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqFirmware, "firmware"), IdentityUnreadable();
  m_firmwareRevision = block[0];
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Register image ----

int CQltTreloDevice::WriteFrontEndRegisters() {
  // Each start begins again from the defaults. Without this, a shorted or calibration setting from
  // an earlier start would stay in the image after the mode changes.
  SetImageDefaults();
  FrontEndRegisterImage image = Image();
  // Channel 1 is only configured when bit 0 of the mask is enabled and the table has channels.
  if (m_enabledMask.test(0) && !m_analogChannels.empty()) {
    const int c = CurrentConverter(m_analogChannels[0]);
    const bool sensor = std::find(std::begin(kSensorConverters), std::end(kSensorConverters), c) != std::end(kSensorConverters);
    if (c < 0) {
      image.Set(kResp1, 0x02);
    } else if (sensor) {
      // Sensor modes set GPIO and leave RESP1 at its default.
      image.Set(kGpio, 0x03);
    } else {
      image.Set(kResp1, 0x02);
      // InputShorted writes 0x61 to CH1SET. CalSignal writes 0x65 to CH1SET and also changes
      // CONFIG2.
      if (c == kShortedConverter) image.Set(kCh1Set, 0x61);
      if (c == kCalSignalConverter) {
        image.Set(kCh1Set, 0x65);
        image.Set(kConfig2, 0xA3);
      }
    }
  }
  if (m_enabledMask.test(1) && m_analogChannels.size() > 1) {
    const int c = CurrentConverter(m_analogChannels[1]);
    // Channel 2 always gets an explicit value: 0x61 for shorted, 0x65 for calibration, and 0x60
    // for any other mode, which overwrites the default.
    image.Set(kCh2Set, c == kShortedConverter ? 0x61 : c == kCalSignalConverter ? 0x65 : 0x60);
  }
  // All 11 registers go out as the data stage of '3'. A failure is traced under "PreStartSetup"
  // because that is the caller.
  if (!Command(kCmdRegisters, 0, kRegisterCount, FrontEndRegisterImage::kSentBytes, m_frontEndImage))
    return RequestFailed(kClass, "PreStartSetup", kCmdRegisters, "front-end registers");
  // A 10 ms pause separates the register write from the audio commands that PreStartSetup sends
  // next.
  qlt::platform::SleepMs(10);
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CQltTreloDevice::PreStartSetup(wxStatusBar*) {
  if (const int r = BeginPreStartSetup(m_commands.className, nullptr); r != qlt::kOk) return r;
  const int32_t rate = HardwareScanRate();
  // The registers are written before the configure request because that request also carries the
  // image.
  if (const int r = WriteFrontEndRegisters(); r != qlt::kOk) return r;
  // A tone its output cannot play leaves it off (traced); a command the unit misses stops the start.
  if (const int r = SendAudioParameters(); r == qlt::kRequestFailed) return r;

  // Flags are ORed over the analog bits. With m_fireDacsAtStart set and mask bits 64 and 96 both
  // enabled, 0xE000 is added.
  auto word = static_cast<uint16_t>(AnalogBits(12));
  if (m_fireDacsAtStart != 0) word |= 0x8000;
  if (m_enabledMask.test(64)) word |= 0x4000;
  if (m_enabledMask.test(96)) word |= 0x2000;
  m_channelWord = word;
  // The word and rate are stored so that SendChannelRequest repeats the same configuration
  // whenever it is called.
  m_lastScanRate = rate;

  // For example, three enabled channels × 4 bytes × 1000 scans/s gives 12000. The result is
  // clamped to int32 and raised to at least 128.
  m_bytesPerSecond = std::max(qlt::ClampTo<int32_t>(int64_t(EnabledTotal()) * m_bytesPerSample * rate), 128);
  if (!SendChannelRequest()) return RequestFailed(kClass, "PreStartSetup", kCmdConfigure, "channels");
  // The start command is not sent here but handed to HoldStart. The lambda captures the rate read
  // at the top by value.
  return HoldStart([this, rate] {
    return Command(kCmdStart, static_cast<uint16_t>(rate), 0) ? int(qlt::kOk)
                                                                : RequestFailed(kClass, "PreStartSetup", kCmdStart, "start");
  });
}

qlt::CheckedBool CQltTreloDevice::SendChannelRequest() {
  return Command(kCmdConfigure, static_cast<uint16_t>(m_lastScanRate), m_channelWord, FrontEndRegisterImage::kSentBytes,
                 m_frontEndImage);
}

// ---- Reading ----

qlt::CheckedStatus CQltTreloDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  // Every active channel contributes one 32-bit word per hardware scan.
  const size_t n = m_activeAnalog.size() + m_activeDacs.size() + m_activeDigIn.size();
  uint32_t scans = 0;
  // A null output buffer is passed on as a capacity of 0.
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, n, n, 4, &scans);
  if (r != qlt::kOk || scans == 0) return r;
  // The stream holds each hardware scan as analog inputs, digital input, audio read-back; the
  // values go out as analog inputs, audio, digital input.
  const uint8_t* in = m_workBuffer.get();
  // memcpy reads each word in native byte order without assuming the buffer is aligned, and then
  // advances the cursor.
  const auto next = [&in] {
    uint32_t w;
    std::memcpy(&w, in, sizeof w);
    in += sizeof w;
    return w;
  };
  // Each output scan consumes `decimation` hardware scans. Every channel gets that many AddSample
  // calls but only one GetValue. A value of 0 or below counts as 1.
  const int decimation = std::max(1, m_decimation);
  for (uint32_t s = 0; s < scans; ++s) {
    for (int d = 0; d < decimation; ++d) {
      for (CHardwareChannel* ch : m_activeAnalog) {
        const uint32_t w = next();
        ch->AddSample(&w);
      }
      for (CHardwareChannel* ch : m_activeDigIn) {
        const uint16_t low = static_cast<uint16_t>(next() & 0xFF);
        ch->AddSample(&low);
      }
      for (CHardwareChannel* ch : m_activeDacs) {
        const uint32_t w = next();
        ch->AddSample(&w);
      }
    }
    for (CHardwareChannel* ch : m_activeAnalog) *out++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : m_activeDacs) *out++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : m_activeDigIn) {
      auto* dig = static_cast<CDigInputChannel*>(ch);
      *out++ = static_cast<float>(dig->m_bits);
      // The bits are cleared after each output scan, so the next scan starts from zero.
      dig->m_bits = 0;
    }
  }
  return qlt::kOk;
}

// ---- Digital outputs ----

qlt::CheckedStatus CQltTreloDevice::SetDigitalOutputs(uint32_t bits) {
  // The value is truncated to 16 bits and stored before the command is sent, so it is kept even
  // when the command fails.
  m_digitalOutputs = static_cast<uint16_t>(bits);
  if (Command(kCmdDigital, static_cast<uint16_t>(bits), 0)) return qlt::kOk;
  return RequestFailed(kClass, "SetDigitalOutputs", kCmdDigital, "digital outputs");
}

// ---- Audio output ----

DacOutputDescription CQltTreloDevice::DescribeDacOutput(size_t) const {
  DacOutputDescription d;
  d.name = "Audio";
  d.constantLevel = false;
  // Tone times go out in ms, whatever the record's time unit.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
  // The output plays a tone and nothing else.
  d.namedKindsOnly = true;
  // The getter shows seconds as ms (0.25 s appears as 250), and setMs divides the value back by
  // 1000.
  const auto ms = [](float CDacChannelSettings::*field) {
    return [field](const CDacChannelSettings& s, std::vector<double>& out) {
      out.push_back(static_cast<double>(s.*field * 1000.0f));
    };
  };
  const auto setMs = [](float CDacChannelSettings::*field) {
    return [field](CDacChannelSettings& s, double v) { s.*field = static_cast<float>(v / 1000.0); };
  };
  // A single kind, "tone", tied to kDacAudio. The 0 to 0xFFFF limits match the 16-bit value and
  // index fields of '<' and ';'.
  d.kinds.push_back(
      {{kDacAudio},
       "tone",
       {{"start delay", "ms", 0.0, 0xFFFF, 1.0, ms(&CDacChannelSettings::m_preTime), setMs(&CDacChannelSettings::m_preTime)},
        {"duration", "ms", 0.0, 0xFFFF, 1.0, ms(&CDacChannelSettings::m_duration), setMs(&CDacChannelSettings::m_duration)},
        {"frequency", "Hz", 0.0, 0xFFFF, 1.0,
         [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_frequency); },
         [](CDacChannelSettings& s, double v) {
           // Giving a frequency also sets kOptionFrequencyGiven on the record.
           s.m_optionBits |= CDacChannelSettings::kOptionFrequencyGiven;
           s.m_frequency = static_cast<float>(v);
         }},
        {"volume", "steps", 0.0, 63.0, 1.0,
         [](const CDacChannelSettings& s, std::vector<double>& out) {
           // The volume is a percentage shown as steps: 50 % appears as 31.5. The setter maps 31
           // to (31.5) × 100 / 63 = 50 %, and Field(50 × 63 / 100) = Field(31.5) sends 31, so the
           // step round-trips.
           out.push_back(static_cast<double>(s.m_amplitude * 63.0f / 100.0f));
         },
         // The level in percent, half a step past the step.
         [](CDacChannelSettings& s, double v) { s.m_amplitude = static_cast<float>((v + 0.5) * 100.0 / 63.0); }}}});
  return d;
}

int CQltTreloDevice::SendAudioParameters() {
  // A unit without a DAC output has nothing to send.
  if (m_dacChannels.empty()) return qlt::kOk;
  CDacChannelSettings& s = m_dacChannels[0].m_settings;
  // The settings are normalised before JudgeDacRecord checks them.
  s.NormalizeDacSettings();
  // A tone whose fields the commands cannot carry would sound at another time or pitch than
  // asked (saturated or wrapped): the output is switched off instead.
  const int judged = JudgeDacRecord(0, s, "output switched off");
  if (s.m_waveform == kDacOff || judged != qlt::kOk) {
    // Index 1 marks the record as off, unlike StopDacs, which uses index 0 to stop a playing tone.
    if (!Command(kCmdAudioOff, 0, 1, FrontEndRegisterImage::kSentBytes, m_frontEndImage))
      return RequestFailed(kClass, "SendAudioParameters", kCmdAudioOff, "tone off");
  } else if (s.m_waveform == kDacAudio) {
    // Judged: every field is within its command's span.
    if (!Command(kCmdTiming, ToneMs(s.m_preTime), ToneMs(s.m_duration),
                 FrontEndRegisterImage::kSentBytes, m_frontEndImage))
      return RequestFailed(kClass, "SendAudioParameters", kCmdTiming, "tone timing");
    // The unit's pauses after each request are when its next step is due on its link.
    PauseAfterOutput(10);
    // The volume goes out as steps: 100 % becomes Field(63.0) = 63.
    if (!Command(kCmdTone, Field(s.m_frequency), Field(s.m_amplitude * 63.0f / 100.0f),
                 FrontEndRegisterImage::kSentBytes, m_frontEndImage))
      return RequestFailed(kClass, "SendAudioParameters", kCmdTone, "tone");
    PauseAfterOutput(10);
  }
  // The judge's status is returned even after a successful '=', so callers see that the tone was
  // switched off.
  return judged;
}

qlt::CheckedStatus CQltTreloDevice::StartDacs(uint32_t mask, int, bool loadOnly) {
  // Only output 0 exists: a mask without it fires nothing.
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // The open link is checked before the mask, so a closed link is reported even for an empty mask.
  if ((mask & 1u) == 0) return qlt::kOk;
  // A switched-off tone is not played.
  if (const int r = SendAudioParameters(); r != qlt::kOk) return r;
  // With loadOnly set, the record is sent but '>' is not.
  if (!loadOnly && !Command(kCmdPlay, 0, 0)) return RequestFailed(kClass, "StartDacs", kCmdPlay, "play");
  return qlt::kOk;
}

qlt::CheckedStatus CQltTreloDevice::StopDacs(uint32_t) {
  // The mask is ignored: '=' with index 0 stops the single tone output.
  if (!Command(kCmdAudioOff, 0, 0)) return RequestFailed(kClass, "StopDacs", kCmdAudioOff, "tone off");
  return qlt::kOk;
}

// The high-speed recorder's input settings before a start: the front-end block, the input
// flags and the wireless peripheral's configuration block.
#include <bit>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Status.h"

namespace {

// Stream configuration bytes this step writes.
constexpr size_t kStreamRate = 6;
// Indices into m_streamConfig written here and by BuildWirelessConfig.
constexpr size_t kStreamInputOption = 7;
constexpr size_t kStreamOutputs = 10;

// Front-end bytes set by the pulse input's mode ("PT", input 7).
constexpr size_t kPulseGain = 4;
// Index into m_frontEndBlock; set to 1 only when the pulse input's mode code is 2.
constexpr size_t kPulseNoAgc = 32;
// Gain kept when the pulse input's mode code is neither 1 nor 2.
constexpr uint8_t kPulseGainDefault = 0x01;

}  // namespace

// Bytes 12, 13 and 18-23 are written for every model; the rest only for kModelSkev. For example,
// mode code 2 on input 7 sets gain 7 and no-AGC 1, while mode code 0 sets gain 1 and no-AGC 0.
int CqltVX2Device::SetInputMode() {
  qlt::platform::Trace("CqltVX2Device::SetInputMode() entered\n");
  m_frontEndBlock[12] = 0xFF;
  m_frontEndBlock[13] = 0xAF;
  if (m_model == kModelSkev) {
    // Derived from the pulse input's current mode at every call, so that a start after one in
    // another mode does not keep that mode's bytes.
    const int32_t c7 = ModeCode(7);
    m_frontEndBlock[kPulseGain] = (c7 == 1 || c7 == 2) ? 7 : kPulseGainDefault;
    m_frontEndBlock[kPulseNoAgc] = c7 == 2 ? 1 : 0;
    const int32_t c0 = ModeCode(0, c7);
    m_streamConfig[kStreamInputOption] = 0x9E;
    // A non-zero mode on input 0 sets the outputs byte's top bit and replaces the 0x9E input
    // option.
    if (c0 != 0) {
      m_streamConfig[kStreamOutputs] |= 0x80;
      m_streamConfig[kStreamInputOption] = 0x1C;
    }
  }
  static constexpr uint8_t kTiming[] = {0x14, 0x00, 0x32, 0x00, 0x07, 0x04};  // bytes 18-23
  std::copy(std::begin(kTiming), std::end(kTiming), m_frontEndBlock.begin() + 18);
  if (!SendData(kCmdFrontEnd, 0, 0, m_frontEndBlock.data(), static_cast<uint16_t>(m_frontEndBlock.size())))
    return RequestFailed("CqltVX2Device", "SetInputMode", kCmdFrontEnd, "front end");
  // A 10 ms gap is left after each settings request.
  qlt::platform::SleepMs(10);

  if (m_model == kModelSkev) {
    size_t n = 8;
    // The first hardware-setup byte decides how many leading input flags are 1: 1 gives 12, 2
    // gives 4, 3 gives 0, 4 gives 16, and anything else gives 8. The count is capped at the flag
    // array's size.
    switch (m_hardwareSetup[0]) {
      case 1: n = 12; break;
      case 2: n = 4; break;
      case 3: n = 0; break;
      case 4: n = 16; break;
      default: break;
    }
    for (size_t i = 0; i < m_inputFlags.size(); ++i) m_inputFlags[i] = i < n ? 1 : 0;
    if (!SendData(kCmdInputFlags, 0, kInputFlagsIndex, m_inputFlags.data(), static_cast<uint16_t>(m_inputFlags.size())))
      return RequestFailed("CqltVX2Device", "SetInputMode", kCmdInputFlags, "input flags");
    qlt::platform::SleepMs(10);
    BuildWirelessConfig();
  }
  return qlt::kOk;
}

void CqltVX2Device::SetWirelessDefaults() { m_wirelessConfig.SetRecorderDefaults(); }

// The rate byte starts as the decimation's low byte. Speed 10000 with decimation 4 gives rate
// 40000 and byte 10, then 40 with more than two channels, or 8 otherwise. Speed 500 with
// decimation 4 gives byte 2. Speeds of 1000 to 2000 keep the decimation byte.
int CqltVX2Device::BuildWirelessConfig() {
  const int speed = static_cast<int>(m_speed);
  const int rate = static_cast<int>(static_cast<float>(m_decimation) * m_speed);
  SetWirelessDefaults();
  m_streamConfig[kStreamRate] = static_cast<uint8_t>(m_decimation & 0xFF);
  const uint8_t mask = static_cast<uint8_t>((ChannelEnableMask() >> kWirelessFirstInput) & 0x1F);
  m_wirelessChannelCount = std::popcount(static_cast<unsigned>(mask));
  // With no wireless inputs enabled, only the defaults and the rate byte are set.
  if (m_wirelessChannelCount == 0) return qlt::kOk;

  if (speed > 2000)
    m_streamConfig[kStreamRate] = static_cast<uint8_t>(speed / 1000);
  else if (speed < 1000)
    m_streamConfig[kStreamRate] = static_cast<uint8_t>(rate / 1000);
  if (speed >= 5000)
    m_streamConfig[kStreamRate] = static_cast<uint8_t>(
        m_wirelessChannelCount > 2 ? rate / 1000 : rate / 5000);

  WirelessConfigBlock::RecorderStart start;
  start.speed = speed;
  start.mask = mask;
  start.accelType = m_accelerometerType;
  start.accelVariant = m_wirelessAccelFlag == 1;
  start.code10 = static_cast<uint16_t>(ModeCode(10));
  start.code11 = static_cast<uint16_t>(ModeCode(11));
  m_wirelessConfig.ApplyRecorderStart(start);
  return qlt::kOk;
}

/*
 * Fills the 64-byte transmitter configuration block. RateFor picks a row of packet size, radio
 * rate and front-end rates from a table of descending thresholds. SetDefaults and ApplyStart serve
 * the receiver units and the module. SetRecorderDefaults and ApplyRecorderStart serve the
 * recorder's peripheral. The defaults must come before the start call, because a start rewrites
 * only the bytes it names and ORs the test bit into CONFIG2.
 */
#include "qltBase/devices/wireless/WirelessConfigBlock.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace {

using Row = WirelessConfigBlock::RateRow;

// from is the lowest rate that still selects this row.
struct RateStep {
  int32_t from;
  Row row;
};
// Rows from the top; the module's table stops at 1000 per second.
constexpr RateStep kUnitRates[] = {
    {8000, {160, 9, 6, 0x6F, 0x94}}, {4000, {80, 8, 5, 0x6F, 0x94}}, {2000, {40, 7, 4, 0x6F, 0x94}},
    {1000, {20, 6, 3, 0x6F, 0x94}},  {500, {10, 5, 2, 0x6F, 0x94}},  {200, {4, 4, 1, 0x4F, 0x74}},
};
// Returned when the rate is below every threshold of the chosen table, that is, below 200.
constexpr Row kSlowest = {2, 3, 0, 0x3F, 0x50};
// The module search starts at the 1000 row, so a module rate of 8000 gets the 1000 row.
constexpr size_t kModuleFirstRow = 3;

// Front-end defaults, bytes 1-18.
constexpr uint8_t kDefaults[] = {0x53, 0x03, 0x00, 0x00, 0x00, 0x03, 0xA0, 0x10, 0x60,
                                 0x60, 0x20, 0x00, 0x00, 0xC2, 0x07, 0x04, 0x06, 0x06};
// Accelerometer defaults, bytes 21-26.
constexpr uint8_t kAccelDefaultsA[] = {0x3F, 0x00, 0x08, 0x34, 0x00, 0x01};
constexpr uint8_t kAccelDefaultsD[] = {0x50, 0x04, 0x00, 0x04, 0x01, 0x20};

uint8_t Low(uint16_t code) { return static_cast<uint8_t>(code & 0xFF); }
uint8_t High(uint16_t code) { return static_cast<uint8_t>(code >> 8); }

}  // namespace

WirelessConfigBlock::RateRow WirelessConfigBlock::RateFor(int32_t rate, RateTable table) {
  const size_t first = table == RateTable::kModule ? kModuleFirstRow : 0;
  // A unit rate of 3000 stops at the 2000 row, giving 40 samples, radio rate 7 and CONFIG1 4. The
  // same rate in the module table gives the 1000 row (20, 6, 3). A rate of 100 falls through to
  // kSlowest.
  for (size_t i = first; i < std::size(kUnitRates); ++i)
    if (rate >= kUnitRates[i].from) return kUnitRates[i].row;
  return kSlowest;
}

void WirelessConfigBlock::SetDefaults(uint8_t format, uint8_t accelType, AccelDefaults accel) {
  // Clearing first leaves every byte that no default names at 0.
  m_bytes.fill(0);
  m_bytes[kFormat] = format;
  for (size_t i = 0; i < std::size(kDefaults); ++i) m_bytes[1 + i] = kDefaults[i];
  // With kNone, or with an unknown type, bytes 21-26 stay 0.
  if (accel != AccelDefaults::kByType || !KnownAccelerometer(accelType)) return;
  const uint8_t* a = accelType == kAccelA ? kAccelDefaultsA : kAccelDefaultsD;
  // Both accelerometer tables hold six bytes, so the A table's size bounds the copy for either
  // type.
  for (size_t i = 0; i < std::size(kAccelDefaultsA); ++i) m_bytes[kAccelRate + i] = a[i];
}

void WirelessConfigBlock::ApplyStart(const Start& s) {
  const Row row = RateFor(s.rate, s.table);
  m_bytes[kPacketSamples] = row.packetSamples;
  m_bytes[kRadioRate] = row.radioRate;
  m_bytes[kConfig1] = row.config1;
  // With an unknown type, byte 21 keeps its earlier value.
  if (KnownAccelerometer(s.accelType)) m_bytes[kAccelRate] = s.accelType == kAccelA ? row.accelA : row.accelD;

  // Each input takes its own channel's setting and code; the front end's test signal is
  // switched on when either input is on it, so that a test input never changes the other one.
  const bool test0 = Low(s.code0) == kTestSetting;
  // A missing second channel counts as not being in test.
  const bool test1 = s.code1 && Low(*s.code1) == kTestSetting;
  m_bytes[kFirstInputCode] = High(s.code0);
  m_bytes[kCh1Set] = Low(s.code0);
  if (s.code1) {
    m_bytes[kCh2Set] = Low(*s.code1);
    m_bytes[kSecondInputCode] = High(*s.code1);
  } else if (test0) {
    m_bytes[kCh2Set] = kTestSetting;
    m_bytes[kSecondInputCode] = High(s.code0);
  }
  if (test0 || test1) {
    m_bytes[kConfig2] |= kTestSignalOn;
    // Byte 29 is written only for the module form and only with format 30.
    if (s.moduleTestByte && m_bytes[kFormat] == kFormatNew) m_bytes[kModuleTest] = 3;
  }

  const uint8_t low = static_cast<uint8_t>(s.mask & 0xFF);
  // Only the low 8 mask bits are used. For second-input variants the byte is shifted left, so mask
  // 0x01 becomes 0x02.
  m_bytes[kChannels] = s.secondChannelInput ? static_cast<uint8_t>(low << 1) : low;

  // Only type 'A' is switched off; a 'D' accelerometer keeps its rate byte.
  if (!s.accelerometerEnabled && s.accelType == kAccelA) m_bytes[kAccelRate] = kAccelOff;

  // With channel 0 enabled, CH1SET is replaced by the plain normal or test setting rather than the
  // low byte of its code. A second-input variant instead shorts the first input and moves channel
  // 0's code to the second.
  if (s.mask & 1u) {
    m_bytes[kResp1] = s.channel0Respiration ? kRespirationOn : kRespirationOff;
    m_bytes[kCh1Set] = test0 ? kTestSetting : kNormalSetting;
    if (s.secondChannelInput) {
      m_bytes[kCh2Set] = Low(s.code0);
      m_bytes[kSecondInputCode] = High(s.code0);
      m_bytes[kResp1] = kRespirationOff;
      m_bytes[kCh1Set] = kShortedSetting;
    }
  } else {
    m_bytes[kResp1] = kRespirationOff;
    m_bytes[kCh1Set] = kShortedSetting;
  }

  const int n = std::popcount(s.mask);
  // For example, 20 samples and 3 channels give 120 bytes; only the low byte of the product is
  // stored.
  m_bytes[kPacketBytes] = static_cast<uint8_t>((m_bytes[kPacketSamples] * n * 2) & 0xFF);
}

void WirelessConfigBlock::SetRecorderDefaults() {
  static constexpr uint8_t kHead[] = {kFormatNew, 0x53, 0x01};
  static constexpr uint8_t kFrontEnd[] = {0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0x00,
                                          0x00, 0x02, 0x07, 0x04, 0x06, 0x06};  // bytes 6-18
  // Writes bytes 0-2 and 6-18 (13 front-end bytes from CONFIG1). Bytes 3-5 and 19-27 keep their
  // values.
  std::copy(std::begin(kHead), std::end(kHead), m_bytes.begin());
  std::copy(std::begin(kFrontEnd), std::end(kFrontEnd), m_bytes.begin() + kConfig1);
  m_bytes[kModuleType] = 0;
  m_bytes[kModuleTest] = 0;
}

void WirelessConfigBlock::ApplyRecorderStart(const RecorderStart& s) {
  // Only the five wireless inputs are counted. With none enabled, the block is left untouched.
  const int count = std::popcount(static_cast<unsigned>(s.mask & 0x1F));
  if (count == 0) return;
  if (KnownAccelerometer(s.accelType)) {
    const uint8_t* a = s.accelType == kAccelA ? kAccelDefaultsA : kAccelDefaultsD;
    // Bytes 19-20 are cleared, 21-26 take the type's defaults, and 27 depends on the type.
    m_bytes[19] = 0;
    m_bytes[20] = 0;
    for (size_t i = 0; i < std::size(kAccelDefaultsA); ++i) m_bytes[kAccelRate + i] = a[i];
    m_bytes[27] = s.accelType == kAccelA ? 0x00 : 0x20;
    if (s.accelType == kAccelD && s.accelVariant) m_bytes[24] = 0x20;
  }
  // Samples per packet and the rate word (byte 5 the radio rate, byte 6 CONFIG1).
  uint16_t rateWord = 0x0306;
  // The low byte of rateWord goes to the radio rate and the high byte to CONFIG1. At speed 5000
  // with 2 inputs: 0x0508 and 60 samples. At 5000 with 3 or more inputs, the values stay at 0x0306
  // and 20. At 3000 with 5 inputs: 0x0407 and 24.
  int samples = 20;
  if (s.speed >= 5000) {
    if (count > 2) {
      samples = 20;
    } else {
      rateWord = 0x0508;
      samples = 120 / count;
    }
  } else if (s.speed >= 2000) {
    rateWord = 0x0407;
    samples = count == 4 ? 30 : (count == 5 ? 24 : 40);
  }
  m_bytes[kPacketSamples] = static_cast<uint8_t>(samples);
  m_bytes[kRadioRate] = Low(rateWord);
  m_bytes[kConfig1] = High(rateWord);
  // This overwrites the default rate byte 21 copied above.
  if (KnownAccelerometer(s.accelType)) m_bytes[kAccelRate] = s.accelType == kAccelA ? 0x6F : 0x94;

  m_bytes[kModuleType] = 0;
  // Input 11 goes to the front end's first channel, input 10 to its second; each takes its own
  // mode's setting and code, and the test signal is switched on when either is on it.
  m_bytes[kCh2Set] = Low(s.code10);
  m_bytes[kFirstInputCode] = High(s.code10);
  m_bytes[kSecondInputCode] = High(s.code11);
  m_bytes[kCh1Set] = Low(s.code11);
  if (Low(s.code10) == kTestSetting || Low(s.code11) == kTestSetting) {
    m_bytes[kConfig2] |= kTestSignalOn;
    m_bytes[kModuleTest] = 3;
  } else {
    m_bytes[kModuleTest] = 2;
  }
  m_bytes[kChannels] = static_cast<uint8_t>(s.mask & 0x1F);
  // Compared with ApplyStart's formula, 3 more bytes: 2 inputs at 60 samples store 243.
  m_bytes[kPacketBytes] = static_cast<uint8_t>((count * samples * 2 + 3) & 0xFF);
}

/*
 * Implements the older dialect's shared requests: IN requests with wLength 8, OUT requests with no
 * data stage, the information-block read, the scan list sent as word pairs, and the scan timer
 * derived from the scan divider.
 */
#include "qltBase/devices/olddialect/OldDialectDevice.h"

#include <algorithm>

#include "util/Saturate.h"
#include "util/Text.h"

std::array<uint8_t, 8> COldDialectDevice::ScanList(const uint8_t* row, size_t rowSize, uint32_t enabled) {
  std::array<uint8_t, 8> list{};
  // Rows longer than eight bytes are cut to eight. Example: enabled 0b101 on row {a,b,c,d} gives
  // {a,c,c,d}.
  rowSize = std::min(rowSize, list.size());
  std::copy(row, row + rowSize, list.begin());
  size_t at = 0;
  for (size_t i = 0; i < rowSize; ++i)
    if (enabled & (1u << i)) list[at++] = row[i];
  return list;
}

bool COldDialectDevice::InRequest(uint8_t request, uint16_t value, uint16_t index) {
  return VendorRequest(request, value, index, kInRequestLength);
}

bool COldDialectDevice::OutRequest(uint8_t request, uint16_t value, uint16_t index) {
  return m_usb.UsbVendorCmdWrite(request, value, index, 0, nullptr);
}

bool COldDialectDevice::ReadInformationBlock() {
  uint8_t block[kInformationBytes] = {};
  if (!VendorRequest(kReqInformation, 0x0BF0, 0, kInRequestLength, block, sizeof block)) return false;
  m_firmwareRevision = block[4];
  m_serial = qlt::FormatC("%d-%d-%d", 2000 + block[5], int(block[6]), int(block[7]));
  return true;
}

bool COldDialectDevice::SendScanList(const std::array<uint8_t, 8>& list, bool bothHalves) {
  // Two list bytes form one word, low byte first: bytes 0x87, 0xC7 give 0xC787.
  const auto word = [&list](size_t i) { return static_cast<uint16_t>(list[i] + 256 * list[i + 1]); };
  if (!InRequest(kReqScanListLow, word(0), word(2))) return false;
  return !bothHalves || InRequest(kReqScanListHigh, word(4), word(6));
}

void COldDialectDevice::ComputeScanTimer(int enabledInputs, bool extraWords) {
  // Example: a divider of 20 with 3 enabled inputs gives a delay of 18.
  m_scanDelay = static_cast<uint16_t>(ScanDivider() - enabledInputs + 1);
  m_scanChannelWord = static_cast<uint16_t>(enabledInputs + (extraWords ? 256 : 0));
}

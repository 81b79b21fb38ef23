#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "qltBase/devices/classic/ClassicDevice.h"

// What the two drivers of the older request dialect (QLT628, QLT724/624) share: vendor IN
// requests 0x48-0x55 that always carry wLength 8, vendor OUT requests named by ASCII letters
// with no data stage, the 8-byte information block in place of the identity block, the scan
// list of a MAX186-type converter and the scan timer. Neither family prepares the unit in
// PreStartSetup: the whole start runs in StartAcquisition. Their presence check is the base
// class's, which asks the bus; they drive no sync line.
class COldDialectDevice : public CClassicDevice {
 public:
  // Requests of the dialect.
  enum Request : uint8_t {
    kReqInformation = 0x48,   // IN: the information block
    kReqScanListLow = 0x4B,   // IN: scan list positions 0-3
    kReqScanListHigh = 0x4C,  // IN: scan list positions 4-7 (QLT628)
    kReqScanTimer = 0x4D,     // IN: scan timer and word count; also stops the stream
    kReqExtraWords = 0x55,    // IN: stimulator and digital words per scan (QLT628)
    kReqStartStream = 0x4A,   // OUT 'J'
    kReqInputModes = 0x4E,    // OUT 'N' (QLT724)
    kReqOutput1Level = 0x4F,  // OUT 'O'
    kReqWaveStart = 0x50,     // OUT 'P' (QLT724)
    kReqOutput2Level = 0x51,  // OUT 'Q' (QLT628)
    kReqDigitalOut = 0x54,    // OUT 'T' (QLT628)
  };
  static constexpr uint16_t kInRequestLength = 8;
  static constexpr uint16_t kZeroVoltLevel = 2048;  // 12-bit output level of 0 V
  static constexpr size_t kInformationBytes = 8;

  using CClassicDevice::CClassicDevice;
  // The older dialect's scan timer counts a 100 kHz clock.
  double ScanClock() const override { return 100000.0; }

  bool DrivesSyncLine() const override { return false; }
  qlt::CheckedStatus PreStartSetup(wxStatusBar*) override { return 0; }

  // The scan list: the row's bytes with those of the enabled inputs (bits of `enabled`, input 1
  // in bit 0) moved to the front in ascending input order; later positions keep the row's own.
  static std::array<uint8_t, 8> ScanList(const uint8_t* row, size_t rowSize, uint32_t enabled);

  uint16_t m_scanChannelWord = 1;  // wIndex of 0x4D: enabled inputs, +256 with extra words
  uint16_t m_scanDelay = 1;        // wValue of 0x4D: the scan timer

 protected:
  // A vendor IN request of the dialect (wLength 8, reply ignored).
  [[nodiscard]] bool InRequest(uint8_t request, uint16_t value, uint16_t index);
  // A vendor OUT request of the dialect (wLength 0, no data).
  [[nodiscard]] bool OutRequest(uint8_t request, uint16_t value, uint16_t index);
  // Reads the information block: m_firmwareRevision from byte 4, m_serial = the date
  // "<2000 + byte 5>-<byte 6>-<byte 7>". False when the request fails.
  [[nodiscard]] bool ReadInformationBlock();
  // Sends positions 0-3 (and 4-7 when `bothHalves`) of the scan list; false on a failure.
  [[nodiscard]] bool SendScanList(const std::array<uint8_t, 8>& list, bool bothHalves);
  // m_scanDelay = 100000 / c - n + 1 and m_scanChannelWord = n (+256 with extra words).
  void ComputeScanTimer(int enabledInputs, bool extraWords);
  [[nodiscard]] bool SendScanTimer(uint16_t delay, uint16_t channelWord) { return InRequest(kReqScanTimer, delay, channelWord); }
};

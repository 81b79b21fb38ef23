#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// An emulated photoplethysmography and blood-pressure unit (QX-NIBP, product id 0x0125) with
// its sensor hub, as the unit's firmware speaks for it.
//
// Wire protocol (vendor OUT 0x40 commands are ASCII; vendor IN 0xC0 requests; little-endian):
//   IN  0x00 value 0x0BF0: identity block, a string descriptor whose serial text starts at the
//            first character: "QXPPG-000001F3" (14 characters)
//   IN  0x01 (5 bytes): the hub's firmware version in bytes 2-4 (major, minor, patch)
//   IN  0x02 (1 byte): non-zero when the hub is ready to calibrate
//   IN  0x03 (1 byte): calibration progress, 0 while the hub analyses the pulse waveform
//   IN  0x04 (1 byte): non-zero when the calibration is finished
//   IN  0x05 index k (64 bytes): block k of the hub's calibration table
//   IN  0x06 (1 byte): bootloader status: 2 step done (ready), 1 busy, 5 error, 0 idle
//   OUT '2' value = rate, index = mask, data {rate, mask} (32 bits each): stream configuration
//   OUT '4' stop streaming
//   OUT '5' value = sync word, data {rate, mask}: start streaming (unread IN data dropped;
//       a slave's start (value 2 or 3) scans from the sync its master sends when it starts; any other start scans at once and sends the sync)
//   OUT '6' 64 bytes: clock block (two header words, YYYYMMDD, HHMMSS)
//   OUT '7' 16 bytes: reference block (systolic, diastolic in mmHg): starts a calibration
//   OUT '8' index k, 64 bytes: block k of the hub's calibration table
//   OUT 'Z' value = step: firmware relay to the hub's bootloader (below)
// Stream: one signed 32-bit word per channel of the mask (bit k = channel k, ascending), at
// the configured rate. Channels, as the hub computes them:
//   0 pulse: 8388608 - 61.44 x sin(2 pi t) (the host's "Pulse Led1" reads 0.04 sin(2 pi t),
//     10 % of its 0.4), 1 saturation, 2 systolic and 3 diastolic pressure (mmHg), 4 heart
//     rate (bpm), 5 R value (x 1000): the vitals a test sets (default 95, 120, 80, 60, 600);
//   6 and 7, the LED levels: sines of 7 and 8 Hz, 240 high (10 % of 2400), centred on 0;
//   8 the last calibration progress value (0 before any).
//
// Bootloader (command 'Z'): step 0 (64 bytes) enters it; step 1 (64 bytes, byte 0 the page
// count), step 2 (11 bytes, the initialisation vector) and step 3 (16 bytes, authentication)
// follow in order; then each page comes as chunks 0-128 of step 4 (index = chunk number, 64
// bytes), in order: 8192 bytes of program data and 16 check bytes, then 48 zero bytes. The
// check bytes are PageCheck(page number, program data) in bytes 0-3 and zeros. After the
// last page the hub runs the new firmware (reports UpdatedVersion). After each accepted step
// the status reads busy (1) for BusyPolls polls, then ready (2); a step repeated when done
// changes nothing, one sent while busy is ignored; anything out of order, of the wrong
// length, or a page whose check fails, puts the bootloader in error (5) until step 0.
//
// Calibration: the clock block makes the hub ready to calibrate after ReadyPolls polls of
// 0x02; the reference block starts it: 0x03 answers 0 for AnalysisPolls polls, then the
// progress values of the script one by one; after the last one 0x04 answers 1 and the table
// is block k byte i = (64 k + i + systolic + diastolic) mod 256.
class EmulatedPPG : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x0125;
  static constexpr uint8_t kReady = 2, kBusy = 1, kError = 5;
  static constexpr size_t kPageBytes = 8208;
  static constexpr size_t kHeaderBytes = 76;

  struct Vitals {
    int32_t saturation = 95;
    int32_t systolic = 120;
    int32_t diastolic = 80;
    int32_t heartRate = 60;
    int32_t rValue = 600;
  };
  using Block = std::array<uint8_t, 64>;

  explicit EmulatedPPG(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  // ---- Stream ----
  void SetVitals(const Vitals& vitals);
  uint32_t Rate() const;  // rate of the last configuration
  uint32_t Mask() const;
  uint16_t SyncValue() const;  // value of the last start command
  bool Sampling() const;
  // The word of channel k at time t.
  int32_t Word(int channel, double t) const;

  // ---- Firmware ----
  void SetHubVersion(uint8_t major, uint8_t minor, uint8_t patch);
  std::array<uint8_t, 3> HubVersion() const;
  void SetUpdatedVersion(uint8_t major, uint8_t minor, uint8_t patch);
  void SetBusyPolls(int polls);
  int PagesAccepted() const;   // pages of the running or last relay
  std::string BootError() const;  // why the bootloader is in error; empty otherwise
  // The check of a page: FNV-1a (32 bits) over the page number (32 bits) and its 8192 bytes.
  static uint32_t PageCheck(uint32_t page, const uint8_t* program);
  // What follows an image's last page: nothing, or a CRC-32 of the header and pages (4 bytes,
  // little-endian), the trailer hub images commonly end with.
  enum class ImageEnd { kLastPage, kCrc32 };
  // An image this bootloader takes: the header (page count at 68, initialisation vector at
  // 40, authentication at 52) and `pages` pages of program bytes from `seed`, checked, then
  // the trailer `end`.
  static std::vector<uint8_t> MakeHubImage(int pages, uint8_t seed = 1, ImageEnd end = ImageEnd::kLastPage);

  // ---- Calibration ----
  void SetCalibrationScript(int readyPolls, int analysisPolls, std::vector<uint8_t> progress);
  std::array<Block, 8> HubTable() const;
  Block ClockBlock() const;
  std::array<uint8_t, 16> Reference() const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

 private:
  enum class Boot { kApp, kStarted, kCounted, kNonce, kPages, kError };
  int32_t ByteReply(const usb::UsbSetupPacket& s, uint8_t* data, uint8_t value);
  void Relay(const usb::UsbSetupPacket& s, const uint8_t* data);
  void Accept(int step);
  void Fail(const std::string& why);

  std::string m_serial = "QXPPG-000001F3";
  Vitals m_vitals;
  uint32_t m_rate = 0, m_mask = 0;
  uint16_t m_sync = 0;
  bool m_sampling = false;
  std::vector<int> m_channels;  // channels of the running stream

  std::array<uint8_t, 3> m_version{40, 6, 0};
  std::array<uint8_t, 3> m_updatedVersion{40, 6, 0};
  int m_busyPolls = 0;
  int m_busyLeft = 0;
  uint8_t m_bootStatus = 0;
  Boot m_boot = Boot::kApp;
  int m_lastStep = -1;
  int m_pageCount = 0;
  int m_pages = 0;
  int m_nextChunk = 0;
  std::vector<uint8_t> m_page;
  std::string m_bootError;

  int m_readyPolls = 0, m_readyLeft = -1;  // -1: no clock yet
  int m_analysisPolls = 3;
  std::vector<uint8_t> m_script{25, 50, 75, 100};
  bool m_calibrating = false, m_calDone = false;
  int m_analysisLeft = 0;
  size_t m_scriptAt = 0;
  uint8_t m_progress = 0;
  std::array<uint8_t, 16> m_reference{};
  Block m_clock{};
  std::array<Block, 8> m_table{};
};

}  // namespace qlt::emu

#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/ClassicWire.h"
#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// What the emulated biopotential units (QLT610, QLT610Z, QLT738) share on the wire. Bulk
// pipes: OUT 0x02, IN 0x81. Every request is vendor IN (0xC0); set requests are answered with
// up to wLength zero bytes:
//   0x00 value 0x0BF0: identity block (a filler character the host skips, then the serial text)
//   0x01 value = mode bits, index = input mask
//   0x02 index = timer: scan period = (inputs in the scan - timer as signed 16-bit) x 5 us
//   0x03 stop sampling; 0x04 value = sync mode: start sampling (a slave's start (value 2 or 3) scans from the sync its master sends when it starts; any other start scans at once and sends the sync)
//   0x08 value = entries (bit 15: timed pairs), index = tick in 5 us: a 1024-byte point list
//        follows on the bulk OUT pipe; 0x09 (1, level code) plays it, the output keeps that
//        level afterwards; 0x07 (1, 1) replays it
//   0x0D read the sync input (reply byte 0 = 1 when a sync signal is present, when the request
//        has a data stage); 0x0E value = sync output bits
// The family lays out its scan and answers the rest.
class EmulatedBioUnit : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;

  EmulatedBioUnit(uint16_t productId, std::string serial);

  void SetSerialText(std::string text);
  std::string SerialText() const;
  void SetSyncInput(bool present);  // what request 0x0D reports

  // State as the unit holds it.
  uint16_t ModeBits() const;
  uint16_t ChannelMask() const;
  int16_t Timer() const;
  bool Sampling() const;
  double ScanRate() const;
  uint32_t WordsPerScan() const;
  uint16_t SyncMode() const;  // value of the last start request
  uint16_t SyncOut() const;   // value of the last request 0x0E
  uint8_t DigitalOutputs() const;
  std::vector<wire::PointListUpload> PointLists() const;

 protected:
  // Lays out the scan from the mode bits and mask: calls StartStream through StartSampling.
  virtual void OnStart() = 0;
  // The output takes a level from a point list.
  virtual void OnListLevel(uint16_t level) = 0;
  // Starts the stream: `inputs` input words among `words` words per scan.
  void StartSampling(int inputs, uint32_t words);
  // A bulk OUT block on the OUT pipe that is not an announced point list.
  virtual void OnPacket(const uint8_t* data, size_t length) = 0;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) final;
  void OnUnplug() override;

  std::string m_serial;
  bool m_syncIn = false;
  uint16_t m_syncOut = 0;
  uint16_t m_syncMode = 0;
  uint16_t m_modeBits = 0;
  uint16_t m_mask = 0;
  uint16_t m_timer = 0;
  bool m_sampling = false;
  double m_rate = 0;
  uint32_t m_words = 0;
  uint8_t m_digitalOut = 0;
  wire::PointListReceiver m_lists;
};

}  // namespace qlt::emu

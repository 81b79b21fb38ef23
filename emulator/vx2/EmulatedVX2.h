#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/UnitSignals.h"
#include "emulator/sensors/ModulePortBank.h"
#include "emulator/vx2/EmulatedM451.h"
#include "emulator/vx2/EmulatedVX2Outputs.h"

namespace qlt::emu {

// An emulated high-speed recorder: QX-VX-SKEV (product id 0x0203, with its wireless host and
// one wireless peripheral), VU-RA9 (0x0205), VU-RA9-S (0x0208), and the same units while their
// main controller waits in firmware-download mode (0x0206, 0x0207, 0x0209). High speed (512-
// byte packets), two module ports.
//
// Wire protocol. Vendor IN (0xC0):
//   0x00 value 0x0BF0: identity string descriptor, serial "VX<pid>-000123" (15 characters)
//   0x03: reply byte 0 = 1 when a sync signal is present; 0x37 value: sync output bits
//   0x05 value 1: 16-byte status block (below); 0x06: 64-byte calibration block
//   0x36: resume the stream (after '5' paused it)
//   module requests (0x64, 0x65, 0x67, 0x96): the port bank
// Vendor OUT (0x40), request an ASCII character, data stage as given:
//   '2' 16 bytes: stream configuration: bytes 0-5 the channel mask (bit = channel place, see
//       below), byte 8 bits 0-6 outputs and bit 7 the digital inputs in the scan, byte 9 the
//       scan divider (rate = 100000 / divider scans per second), byte 10 the outputs that
//       start with the stream; links the wireless peripheral (model 47)
//   '3' 64 bytes: front-end block (kept); '=' index 16, 16 bytes: input flags (kept)
//   '4' refresh the status; '5' stop (or pause) the stream; '6' value sync role: start
//       (a slave, role 2 or 3, scans from the sync its master sends when it starts)
//   '9' value, index: output value; index 3 sets the digital output lines
//   '>' index 30, 64 bytes: the wireless peripheral's configuration block (model 47; kept
//       when the peripheral is linked, refused (stall) otherwise)
//   '?' restart; 'F' value 1: wireless host command; 'G' 64 bytes: colour
// A unit in firmware-download mode answers only '?' (and stalls everything else).
//
// Channel places of the mask: model 47 place k = input k (0-17), modules from 18; models 48
// and 49 places 2-6 = inputs 0-4, 15 = input 5, 16 = input 6, modules from 18.
// Scan frame: one 16-bit little-endian word per set place in ascending order, then one per
// output of byte 8 (its read-back word: EmulatedVX2Outputs; S1 and S2 at rest their 0 V codes,
// a seventh 32768), then the digital input lines when bit 7 is set. The module places are laid
// out at '6' from the modules plugged then and kept until the next '6' (a resume keeps them):
// a module unplugged meanwhile keeps its words, at mid-scale (ModulePortBank.h).
// The output engine's requests (':' ';' '<' 'A' 'C' 'D' 'E' 'J' and '9') and its bulk chunks go
// to EmulatedVX2Outputs, the peripheral controller's image upload ('C' 'D' wIndex 7, '[') to
// EmulatedM451.
//
// Status block: main controller 18, peripheral controller 14, HVS controller 5, wireless host
// 13 and peripheral 10 (model 47; 0 on 48, 49), battery 87 %, accelerometer 'D' (the
// peripheral has the ADS1292R front end and the 8 g Z axis), 760 mmHg, knob at rest (100),
// USB high speed and both controller links up, differential-pressure sensor OK, word 2 bit
// 24 while the wireless peripheral is linked.
//
// The wireless peripheral links `PeripheralDelayMs` after the '2' that enables a wireless
// input (default 500 ms on the platform clock), or never when the delay is unset.
//
// Default signals (InputValue: value in the units of the input's first mode unless stated, t in
// seconds, k the input):
//   BNC and DIN8 inputs (47: 2-5; 48, 49: 0-3): sin(2 pi (k+1) t) V;
//   47 input 0 (spirometer, 0 at 32768, 8 at 58982): sin(2 pi t) cmH2O; while the stream
//     configuration selects the heart-sound microphone (byte 7 0x1C, the modes of code 1), a
//     40 Hz sine of 5 word steps around 32768 (InputValue: the steps);
//   47 input 1 (pressure, 0 at 20000, 100 at 21500, the calibration block's pair): 1000
//     sin(4 pi t) mmHg;
//   the sensor input (47: 6; 48, 49: 4; word = ohm): 5 + sin(2 pi (k+1) t) rounded;
//   47 input 7 (pulse): the pulse sensor's wave, 32768 + 750 sin(2 pi 1.2 t) (InputValue: the
//     wave around 32768); its "Pulse" modes show the wave's slope per scan, smoothed over
//     0.3 s: about -4.97 cos(2 pi 1.2 t) at 1000 scans per second;
//   47 input 8 (saturation, 97 %): two photo signals taking turns, A (bit 15 clear) on even
//     scans 16000 + 400 sin(2 pi 1.2 t), B (bit 15 set) on odd scans 16000 + 200 sin(2 pi
//     1.2 t): "SPO2" reads their ratio of swings, 0.5, as 97 from about a second on;
//   47 input 9 (temperature, 128 words per degree): 37 + sin(20 pi t) degC;
//   47 inputs 10, 11 (wireless biopotential): 5 sin(2 pi (k+1) t) mV while the peripheral is
//     linked, else 32768 (a lost sample), on the span of the transmitter's gain code of the
//     peripheral's block (byte 17 for input 10, 18 for 11): code 5 -25 mV at 65535 and 25 mV
//     at 0, code 6 (and before a block) +-50 mV, another +-200 mV; an input its channel
//     setting (byte 10 for input 10, 9 for 11) puts on the test signal (mux 5) carries a
//     1 mV square of 1 Hz, on any other internal measurement (mux 1-4) 0 mV; the words 0 and
//     32768 mark lost samples, so a sample that would be one of them goes out as 1 or 32767;
//   47 inputs 12-14 (axes, -8 g at 0, 8 g at 65536): sin(2 pi (k+1) t) g while linked;
//   EM1, EM2: 0 (no event); 47 input 17 (encoder, word = 2 x value): 100;
//   an input given a steady word (SetSteadyWord) carries that word instead.
class EmulatedVX2 : public EmulatedUnit {
 public:
  static constexpr uint16_t kSkev = 0x0203;
  static constexpr uint16_t kRa9 = 0x0205;
  static constexpr uint16_t kRa9S = 0x0208;
  static constexpr uint16_t kDfuSkev = 0x0206;
  static constexpr uint16_t kDfuRa9 = 0x0207;
  static constexpr uint16_t kDfuRa9S = 0x0209;
  static constexpr uint16_t kDacZero[2] = {32800, 32790};
  static constexpr uint16_t kDacHigh[2] = {49200, 49180};

  explicit EmulatedVX2(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  ModulePortBank* Modules() override { return Dfu() ? nullptr : &m_bank; }
  // In firmware-download mode the unit takes a main-controller image and restarts as its model.
  bool InFirmwareDownload() const override { return Dfu(); }
  bool TakeFirmwareImage(const std::vector<uint8_t>& image) override;
  size_t FirmwareImagesTaken() const { return m_imagesTaken.load(); }
  ModulePortBank& Bank() { return m_bank; }

  bool Dfu() const;
  bool Skev() const;
  // Inputs of the unit itself (18 or 7).
  int Inputs() const;
  // The default signal of input k in its first mode's units, and its word.
  double InputValue(int k, double t) const;
  uint16_t InputWord(int k, double t) const;

  // ---- Test controls ----
  void SetPeripheralDelayMs(std::optional<uint64_t> delayMs);  // nullopt: never links
  void SetDigitalInputs(uint16_t lines);
  void SetSyncInput(bool present);
  // A probe on input k that holds its word steady (a thermistor on a DIN8 or the sensor input,
  // whose word there is its resistance in ohm); nullopt: the default signal again.
  void SetSteadyWord(int k, std::optional<uint16_t> word);
  void SetSerial(const std::string& serial);            // at most 15 characters
  void SetStatusByte(size_t at, uint8_t value);         // overrides one status byte
  // The raw pair (a, b) of input `input` (0-6) in the calibration block; a block that is not
  // valid ('T' missing) when `valid` is false.
  void SetCalibrationPair(int input, uint16_t a, uint16_t b);
  void SetCalibrationValid(bool valid);
  // The reply to 0x06 becomes exactly `bytes` (fewer than 64: a short reply); nullopt: the
  // unit's own block.
  void SetCalibrationBlock(std::optional<std::vector<uint8_t>> bytes);

  // ---- What the unit holds ----
  bool Streaming() const;
  double ScanRate() const;
  bool PeripheralLinked() const;
  uint64_t ChannelMask() const;
  uint8_t OutputByte() const;                           // stream byte 10
  std::array<uint8_t, 16> StreamConfig() const;
  std::optional<std::array<uint8_t, 64>> FrontEndBlock() const;
  std::optional<std::array<uint8_t, 16>> InputFlags() const;
  std::optional<std::array<uint8_t, 64>> WirelessBlock() const;
  uint16_t DigitalOutputs() const;
  uint32_t Restarts() const;
  // The outputs and the peripheral controller the unit hosts.
  EmulatedVX2Outputs& Outputs() { return m_outputs; }
  const EmulatedVX2Outputs& Outputs() const { return m_outputs; }
  EmulatedM451& M451() { return m_m451; }

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  int32_t HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  int32_t HandleIn(const usb::UsbSetupPacket& s, uint8_t* data);
  int32_t HandleOut(const usb::UsbSetupPacket& s, const uint8_t* data);
  std::vector<uint8_t> StatusBlock() const;
  std::vector<uint8_t> CalibrationBlock() const;
  bool HeartSounds() const;  // the stream configuration selects input 0's microphone
  TwoPointScale BiopotentialScale(int k) const;
  double BiopotentialMv(int k, double t) const;
  // The input at channel place p, -1 for none (a module channel from place 18).
  int InputAtPlace(int place) const;
  uint32_t FrameWords() const;
  bool LinkedNow() const;
  double StreamSeconds() const;  // stream time of the scan the stream is at

  ModulePortBank m_bank;
  std::atomic<size_t> m_imagesTaken{0};
  ModulePortBank::StreamLayout m_moduleLayout;  // the module channels of the stream
  std::string m_serial;
  std::array<uint8_t, 16> m_stream{};
  bool m_streaming = false;
  double m_rate = 0;
  std::optional<std::array<uint8_t, 64>> m_frontEnd;
  std::optional<std::array<uint8_t, 16>> m_flags;
  std::optional<std::array<uint8_t, 64>> m_wireless;
  std::optional<uint64_t> m_peripheralDelayMs = 500;
  std::optional<uint64_t> m_linkRequestedUs;  // when a '2' enabled a wireless input
  uint16_t m_digitalInputs = 0;
  uint16_t m_digitalOutputs = 0;
  bool m_syncInput = false;
  std::array<std::optional<uint16_t>, 18> m_steady{};
  uint32_t m_restarts = 0;
  std::array<std::optional<uint8_t>, 16> m_statusOverride{};
  std::array<std::array<uint16_t, 2>, 7> m_pairs{{{32768, 58982}, {20000, 21500}, {0, 65535}, {0, 65535},
                                                  {0, 65535}, {0, 65535}, {0, 65535}}};
  bool m_calibrationValid = true;
  std::optional<std::vector<uint8_t>> m_calibrationReply;
  EmulatedVX2Outputs m_outputs;
  EmulatedM451 m_m451;
};

}  // namespace qlt::emu

#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// The device side shared by the emulated biopotential amplifiers: an ADS1298-class front end
// of up to 8 channels that the unit's firmware loads from the 64-byte register image the host
// sends by bulk OUT (pipe 0x02), and a stream of one 16-bit little-endian word per selected
// front-end channel per scan on the bulk IN pipe (0x81). A family adds its vendor requests
// (identity, channels, scan timer, start, stop, sync) and its image layout.
//
// What the unit takes from the image (register numbers of the chip's published map; the
// layout decides where each register sits: by register number, or shifted one place down
// with CONFIG1 first):
// - CONFIG1: the front end's data rate, (bit 7 set: 32000, clear: 16000) >> DR (bits 0-2);
// - CONFIG2: bit 4 switches the internal test signal on; it is a square wave of +-1 mV
//   (+-2 mV with bit 2) at 2.048 MHz / 2^21 (bits 0-1 = 0), 2^20 (1), or DC at the positive
//   level (3);
// - CHnSET: bit 7 powers the channel down (it reads 0 mV); bits 4-6 the gain (0: 6, 1: 1,
//   2: 2, 3: 3, 4: 4, 5: 8, 6: 12); bits 0-2 the input: 0 the electrode, 1 shorted (0 mV),
//   5 the test signal, anything else 0 mV;
// - the unit's range byte of channel n (by-register layout only, image byte 25 + n): the unit
//   sends the 16 bits of the conversion that give a span of +-R mV, R = 2400 / gain / 2^(8 - h)
//   for h from 4 to 8, else R = 2400 / gain; the shifted layout has no range byte (R = 2400 /
//   gain);
// - LOFF_SENSP / LOFF_SENSN: lead-off detection per channel (see Disconnect).
// Word of a channel reading v mV: round((v + R) x 65535 / (2R)), clamped to 0..65535. A family
// may send the 24-bit conversion instead, as a 32-bit little-endian word (PutWord24In32).
//
// Timing: the unit scans at 200000 / divider per second (a scan timer of 5 us ticks; the
// family's request carries the divider). Each scan carries the front end's latest conversion:
// at scan s the sample time is s / scanRate, or, when the scan rate exceeds the data rate,
// that of the last conversion, floor(s x dataRate / scanRate) / dataRate (SampleTime).
//
// Default signal: analog input k (0-based) carries a sine of k + 1 Hz whose amplitude is 10 %
// of the display maximum of the input's first mode (InputAmplitude), centred on 0 mV, from
// the start of sampling. Front-end channels beyond the unit's inputs read 0 mV.
class EmulatedAmplifier : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;
  static constexpr size_t kImageBytes = 64;
  static constexpr int kMaxChannels = 8;       // channels of one front end (one image)
  static constexpr int kMaxMaskChannels = 32;  // channels a channel mask can select
  static constexpr uint32_t kFullScale24 = 16777215;  // full-scale code of a 24-bit conversion

  enum class Layout { kByRegister, kShifted };

  struct Model {
    const char* name;
    uint16_t productId;
    int code;              // model code (in the serial text)
    int inputs;            // analog inputs of the unit
    int frontEndChannels;  // channels of its front end (what the channel mask may select)
  };
  // The model of a family's table with this product id (the first one for another id).
  static const Model& Pick(std::span<const Model> models, uint16_t productId);
  // The product id of a model name of a family's table; 0 for another name.
  static uint16_t ProductIdIn(std::span<const Model> models, const std::string& name);

  // Answers the requests every amplifier has: 0x00 (identity, serial text
  // "QX<code>-000001F1"), 0x03 (stop sampling) and 0x04 (start sampling, value = sync value; a
  // slave's start, 2 or 3, scans from the sync its master sends when it starts).
  EmulatedAmplifier(const Model& model, Layout layout);

  std::string ModelName() const { return m_model.name; }
  int AnalogInputs() const { return m_model.inputs; }

  // Identity.
  void SetSerialText(std::string text);
  std::string SerialText() const;

  // ---- State as the unit holds it ----
  // The last image received (zeros before the first one) and every image received.
  std::array<uint8_t, kImageBytes> Image() const;
  std::vector<std::array<uint8_t, kImageBytes>> Images() const;
  // Register `reg` of the last image, by register number.
  uint8_t Register(uint8_t reg) const;
  double DataRate() const;  // conversions per second from CONFIG1
  double ScanRate() const;  // scans per second from the divider of the running scan
  uint16_t Divider() const;
  uint32_t ChannelMask() const;  // channel mask of the last channel request
  bool Sampling() const;
  uint16_t SyncValue() const;         // value of the last start request
  uint32_t WordsPerScan() const;      // words of the running scan
  int Gain(int channel) const;        // front-end gain of channel (0-based)
  double RangeMv(int channel) const;  // R of the channel
  bool InputShorted(int channel) const;
  bool OnTestSignal(int channel) const;  // the channel reads the internal test signal
  bool TestSignalOn() const;
  // What reached the unit, in order: "image" for a register image, "request 0xNN" for a
  // vendor request of the family, "start (IN pipe empty)" or "start (IN pipe held N packets)"
  // for the start request, which drops what the host left unread.
  std::vector<std::string> WireLog() const;

  // ---- Electrodes and sync ----
  // Takes input `input` (0-based) off its electrode. With lead-off detection on for it
  // (LOFF_SENSP bit), the lead-off current pulls it to the positive rail (word 65535) and
  // LOFF_STATP reports it; with only LOFF_SENSN, it is pulled to the negative rail (word 0) and
  // LOFF_STATN reports it; without detection it reads 0 mV.
  void Disconnect(int input, bool disconnected = true);
  // LOFF_STATP and LOFF_STATN as the unit reports them now.
  uint8_t LeadOffStatP() const;
  uint8_t LeadOffStatN() const;
  // A faulty amplifier stage behind front-end channel `channel` (0-based), whatever input it
  // selects: a dead stage reads 0 mV; otherwise the channel reads its input plus an offset and
  // a 97 Hz ripple of noiseMv peak to peak. A default ChannelFault heals the channel.
  struct ChannelFault {
    double offsetMv = 0;
    double noiseMv = 0;
    bool dead = false;
  };
  void SetChannelFault(int channel, ChannelFault fault);

  // The signal on the unit's sync input (what the sync requests report).
  void SetSyncInput(bool present);
  bool SyncOutput() const;  // the host switched the sync output on

  // ---- The default signal ----
  // Amplitude in mV of input k's sine (10 % of its first mode unless the family says otherwise).
  virtual double InputAmplitude(int input) const;
  // The voltage on input k at time t, in mV.
  double SignalMv(int input, double t) const;
  // Sample time of scan `scan` of the running stream.
  double SampleTime(uint64_t scan) const;
  // The word of a channel reading `mv` with span +-rangeMv.
  static uint16_t Word(double mv, double rangeMv);
  // The same in offset binary with `fullScale` at +rangeMv (65535 for Word).
  static uint32_t OffsetBinaryWord(double mv, double rangeMv, uint32_t fullScale);

 protected:
  // Family hooks.
  virtual double FirstModeDisplayMax(int input) const = 0;
  // A channel whose input selection (CHnSET bits 0-2) the family's own circuitry overrides:
  // true with the voltage it reads instead of the front end's input.
  virtual bool HeldInputMv(int channel, uint8_t inputSelect, double& mv) const;
  // Bytes of one sample word of the stream (16-bit words unless the family says otherwise).
  virtual uint32_t WordBytes() const { return 2; }
  // Writes the word of front-end channel `channel` at time t (WordBytes() bytes).
  virtual void PutChannelWord(int channel, double t, uint8_t* out) const;
  // Conversions per second for a CONFIG1 value (ADS1298-class unless the family says otherwise).
  virtual double DataRateOf(uint8_t config1) const;
  // Scans per second for a scan divider (200000 / divider, 5 us ticks, unless the family says
  // otherwise); 0 for divider 0.
  virtual double ScanRateOf(uint16_t divider) const { return divider > 0 ? 200000.0 / divider : 0.0; }
  // Writes the 24-bit conversion of a channel reading `mv` with span +-rangeMv in offset binary
  // (0 at -rangeMv, kFullScale24 at +rangeMv) as a 32-bit little-endian word.
  static void PutWord24In32(double mv, double rangeMv, uint8_t* out);
  // Identity text before the serial text in the identity block (a character the host skips).
  const char* m_identityLead = "S";

  // Request helpers for the family's handlers (run under the unit's lock).
  static int32_t Ack(const usb::UsbSetupPacket& setup, uint8_t* data);
  int32_t Identity(const usb::UsbSetupPacket& setup, uint8_t* data);
  int32_t SyncReply(const usb::UsbSetupPacket& setup, uint8_t* data);
  void SelectChannels(uint32_t mask) { m_mask = mask; }
  void SetDivider(uint16_t divider) { m_divider = divider; }
  void SetSyncOutput(bool on) { m_syncOut = on; }
  // Starts the scan of the selected channels; logs the start with what the IN pipe held.
  void StartSampling(uint16_t syncValue);
  void LogRequest(uint8_t request);
  void StopSampling();
  // The image with the unit's lead-off status bits, as a register read-back reports it.
  std::array<uint8_t, kImageBytes> ReadBack() const;

  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;
  // The channel request of the register-image amplifiers: logs it, selects `mask`, ends what
  // the IN pipe still holds with a zero-length packet, acknowledges.
  int32_t ChannelRequestReply(const usb::UsbSetupPacket& setup, uint8_t* data, uint32_t mask);
  // The 64-byte register block of request 0x02 (ReadBack), cut to wLength.
  int32_t RegisterBlockReply(const usb::UsbSetupPacket& setup, uint8_t* data) const;

  // The front end as the image sets it (callers hold the unit's lock).
  uint8_t ChannelSetting(int channel) const;
  double ChannelMv(int channel, double t) const;
  // The internal test signal in units of its +-1 level (0 when off).
  double TestSignalLevel(double t) const;

 private:
  int ImageIndex(uint8_t reg) const;
  uint16_t ChannelWord(int channel, double t) const;

  Model m_model;
  Layout m_layout;
  std::string m_serial;
  std::array<uint8_t, kImageBytes> m_image{};
  std::vector<std::array<uint8_t, kImageBytes>> m_images;
  uint32_t m_mask = 0;
  uint16_t m_divider = 0;
  uint16_t m_syncValue = 0;
  bool m_sampling = false;
  double m_scanRate = 0;
  double m_dataRate = 0;
  std::vector<int> m_layoutNow;  // front-end channels of the running scan, ascending
  uint8_t m_disconnected = 0;
  std::array<ChannelFault, kMaxChannels> m_faults{};
  bool m_syncIn = false;
  bool m_syncOut = false;
  std::vector<std::string> m_wire;
};

}  // namespace qlt::emu

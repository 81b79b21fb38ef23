#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/devices/amplifier/AmplifierDevice.h"

// Driver of the EEG amplifier QX-EEG (model code 29): 24 analog inputs on signed 32-bit words
// (22 electrodes, skin conductance, "EM"). Its front ends (ADS1299-class, one image for all of
// them) run at a fixed data rate; the unit learns the scan rate only from the scan timer of
// request 0x07. Every start rebuilds the image from fixed values: the normal form, or, when
// input 1 is in its lead-off mode, the lead-off form that turns every electrode input into an
// electrode-impedance measurement for that acquisition.
class CqltEEGDevice : public CAmplifierDevice {
 public:
  static constexpr int kModel = 29;
  static constexpr size_t kInputs = 24;
  static constexpr size_t kElectrodes = 22;  // inputs 1-22

  enum Request : uint8_t {
    kReqChannels = 0x01,  // value = channel mask bits 16-31, index = bits 0-15
    kReqStop = 0x03,
    kReqSync = 0x05,   // value = sync setting; reply byte 0 = sync signal present
    kReqTimer = 0x07,  // value = scan divider
  };

  // Registers of the image this driver writes (ADS1299 register numbers; bytes 21-23 are
  // MISC1, MISC2 and CONFIG4 on this chip).
  static constexpr uint8_t kConfig1 = 0x95;  // 500 conversions per second
  static constexpr uint8_t kConfig2 = 0xC2;
  static constexpr uint8_t kConfig3 = 0x65;
  static constexpr uint8_t kChannelSet = 0x60;  // normal electrode input, gain 24
  static constexpr uint8_t kGpio = 0x0F;
  static constexpr uint8_t kLeadOffLoff = 0x0A;
  static constexpr uint8_t kLeadOffChannelSet = 0x10;
  static constexpr uint8_t kLeadOffSense = 0xFF;
  static constexpr size_t kRewrittenBytes = 31;  // bytes 1-31 are rebuilt at every start

  using CAmplifierDevice::CAmplifierDevice;

  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test: shorted inputs, test signal, lead-off per input position; always 0.
  qlt::CheckedStatus RunHardwareTest() override;

  // The channel table and image defaults (InitializeDevice runs it after the model check).
  void CommonInitialization();
  // Writes the normal or the lead-off form of bytes 1-31 (input 1's mode decides), switches
  // the further inputs to input 1's mode index where they have one (the lead-off form), sends
  // the image and waits 1 ms. 0, or 31 when the bulk write failed.
  [[nodiscard]] int WriteFrontEndRegisters();

  // ---- Shared with the bench self-test ----
  // The enabled-input set of the last channel request (bit i = input i + 1). A start stores
  // its analog inputs here; the self-test sets all 24.
  uint32_t m_channelMask = 0;
  // Request 0x01 with the halves of m_channelMask (kept for resume): 0 or 9.
  [[nodiscard]] int SendChannelMask();
  // Request 0x07 with the scan divider m_interSampleDelay: 0 or 9.
  [[nodiscard]] int SendScanTimer();

 protected:
  // Resume: the channel request of the last start again, then its scan timer.
  qlt::CheckedBool SendChannelRequest() override;
};

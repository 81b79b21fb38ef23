#pragma once
#include <array>
#include <cstdint>

#include "qltBase/devices/classic/ClassicDevice.h"

// Driver of the plain general-purpose units QLT918, QLT926, QLT942, QLT960, QLT418 and
// QLT426 (model codes 12, 13, 14, 15, 52, 53): 8 to 50 analog inputs of +-10 V, one
// stimulator output that can also be recorded, one digital-input word and a digital output
// byte, all on 16-bit words.
class CQlt9xxDevice : public CClassicDevice {
 public:
  static constexpr size_t kPacketBytes = 64;
  static constexpr size_t kPacketCompareBytes = 38;  // bytes 0-37 decide whether to resend
  using Packet = std::array<uint8_t, kPacketBytes>;

  // Vendor requests of the family.
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,
    kReqTimer = 0x02,
    kReqStop = 0x03,
    kReqStart = 0x04,
    kReqDigitalOut = 0x05,
    kReqDacLevel = 0x06,
    kReqFire = 0x07,
  };
  static constexpr uint16_t kZeroVoltCode = 0x7FFF;

  using CClassicDevice::CClassicDevice;

  static bool IsFamilyModel(int model);
  // Number of analog inputs of a model of the family (0 for another code).
  static int AnalogInputsOf(int model);

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // The packet's 16-bit counts (StimulusPacket::CountKind).
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // The stimulator parameter packet of a normalised record. Sets the record's m_amplitudeStep
  // to the per-step change first, as the unit expects it. Level codes and tick counts
  // saturate to their 16-bit fields.
  static Packet BuildDacPacket(CDacChannelSettings& settings, int fire);
  // Level code of a level in volts: 0 is -10 V, 65535 is +10 V.
  static uint16_t LevelCode(float volts);

  uint16_t m_modeBits = 0;         // wValue of request 0x01: bit 0 stimulator word, bit 1 digital word
  uint16_t m_channelMaskWord = 0;  // wIndex of request 0x01: inputs 1-16

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  void StopCleanup() override;

 private:
  void BuildChannelTable(int model);
  [[nodiscard]] int SendDacParameters(int fire, bool loadOnly);
};

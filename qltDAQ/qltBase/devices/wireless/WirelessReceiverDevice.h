#pragma once
#include <cstdint>
#include <vector>

#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "qltBase/devices/wireless/WirelessConfigBlock.h"

// The units that reach a wireless biopotential transmitter through a USB receiver (dongle):
// the receiver answers the identity request itself and relays the transmitter's status
// (battery and third version digit) and version (two digits and the accelerometer type).
// Before every start the driver checks that the transmitter is linked, stops it, sends the
// WirelessConfigBlock by bulk OUT, sets up the stream, drops what the IN pipe still holds and
// starts it. Samples are unsigned 16-bit words, one per enabled input per scan.
class CWirelessReceiverDevice : public CAmplifierDevice {
 public:
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqStream = 0x01,  // value = scan divider, index = enabled inputs x 256 + packet samples
    kReqStop = 0x02,    // value 0 before identification and set-up, 0x7FFF to stop the stream
    kReqStart = 0x03,   // value = sync value
    kReqLinked = 0x06,  // reply byte 0 = 0 when no transmitter is linked
    kReqStatus = 0x08,  // byte 0 battery in percent, byte 1 third version digit (0: no transmitter)
    kReqVersion = 0x09, // bytes 0 and 1 version digits, byte 2 accelerometer type
    kReqSleep = 0x0A,   // puts the transmitter to sleep
  };
  static constexpr uint16_t kBlockValue = 0x0BF0;
  static constexpr uint16_t kBlockLength = 64;

  using CAmplifierDevice::CAmplifierDevice;

  // What tells the two receivers apart in the shared steps.
  struct Receiver {
    const char* className;
    bool usbOnlySuffix;           // " USB Only" after the model name without a transmitter
    bool batteryInStatusWord;     // battery in m_deviceStatus (else in m_batteryLevel)
  };

  WirelessConfigBlock m_wirelessConfig;
  uint8_t m_accelerometerType = WirelessConfigBlock::kAccelA;
  uint8_t m_transmitterVersion[3] = {0, 0, 0};  // in display order
  // The unit's first input is the front end's second channel (one-input variants).
  uint8_t m_variantFlag = 0;

  // Mode tables shared by the receivers.
  static std::vector<ModeDef> BiopotentialModes();
  // An accelerometer axis: "AccX" / "AccY" / "AccZ" then `rawLabel`.
  static std::vector<ModeDef> AccelerometerModes(int axis, const char* rawLabel);

  // The mode code of a channel's current mode, cut to 16 bits; `fallback` without one.
  static uint16_t ModeCode(const CAnalogInChannel& ch, uint16_t fallback);
  // The converter type of a channel's current mode; -1 without one.
  static int ConverterType(const CAnalogInChannel& ch);

 protected:

  // The initialisation both receivers share: model check, Tab (sleep sequence), identity,
  // transmitter status and version, then the family's channel table for the model found
  // (BuildTables; also after an unreadable identity).
  [[nodiscard]] int InitializeReceiver(const Receiver& r, bool (*isFamilyModel)(int));
  virtual void BuildTables(int model) = 0;

  // The set-up before start with the WirelessConfigBlock. 0; 7 when the transmitter does not
  // answer (also when the link check itself fails); the device check's status; 11 for a scan
  // rate the scan timer cannot make.
  [[nodiscard]] int WirelessStart(const char* className);

  // Resets the skeleton for a receiver and writes the block defaults.
  void ResetReceiver(const char* className, WirelessConfigBlock::AccelDefaults accel);


 private:
  enum class Transmitter { kUnreadable, kAbsent, kPresent };
  // Requests the status block and, with a transmitter, the version block; fills the version
  // digits, the accelerometer type and the battery. Returns what it found and the battery.
  Transmitter ReadTransmitter(const Receiver& r, bool clearBit7, int* battery);
  [[nodiscard]] int SleepSequence(const Receiver& r);
  void StoreBattery(const Receiver& r, int battery);
};


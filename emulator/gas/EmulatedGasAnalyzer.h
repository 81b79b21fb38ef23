#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/EmulatedUnit.h"
#include "emulator/sensors/GasSensor.h"
#include "emulator/sensors/ModulePortBank.h"

namespace qlt::emu {

// The gas analyzers "Quelt Talvo" (product ids 0x0116 spirometer, 0x0117 turbine) and
// "Quelt TalvoPro" (0x0118): seven channels of their own, a gas sensor with pump and valve,
// and two module ports.
//
// Wire protocol as the unit sees it (every request is vendor IN, 0xC0, answered with wLength
// bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; the serial is UTF-16 units 1-14)
//   0x01: 64-byte configuration, byte 0 = 21 with the 135FZ pump (SetPump135FZ), else 0
//   0x02 value = 16 enable bits, index 0 channels 0-15, index 1 channels 16-31
//   0x03 value = scan divider - 1 (the scan rate is 200000 / divider per second); leaves a few
//        stale bytes on the bulk IN pipe, as the unit does after a run
//   0x04 value 0x7FFF: stop
//   0x05 index = scan divider - 1: start
//   0x06-0x09: the gas command set (GasSensor), 8 reply bytes
//   0x0C (TalvoPro): 64-byte information block
//   0x64-0x69, 0x96: module ports (ModulePortBank)
// Scan: one little-endian word per enabled channel in channel order: the unit's channels 0-6
// as signed words, then the modules' channels as laid out at the start; a module unplugged
// meanwhile keeps its words, at mid-scale (ModulePortBank.h).
//
// Signals of the unit's channels (value in the units of each channel's first mode):
//   0 flow: the default sine of 1 Hz, 10 % of 20 cmH20 (raw = value x 13106 / 20)
//   1 O2: the gas sensor's O2 reading (raw = % x 20); 2 CO2: its CO2 reading (raw = % x 1000)
//   3 counter: 0; 4 TM-730 temperature probe: a thermistor of 10 kohm (25 degC), the word its
//     resistance in ohms (GasSensor::kProbeOhms)
//   5 barometric pressure: raw 1013 (101.3 kPa, 759.8 mmHg); 6 temperature: 25 (raw 2500)
// The gas sensor's time is the platform clock since the unit was made.
class EmulatedGasAnalyzer : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductSpirometer = 0x0116;
  static constexpr uint16_t kProductTurbine = 0x0117;
  static constexpr uint16_t kProductPro = 0x0118;
  static constexpr int kOwnChannels = 7;

  explicit EmulatedGasAnalyzer(uint16_t productId, GasSensorConfig sensor = {});
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  void SetPump135FZ(bool on);
  // Runs `f` on the sensor under the unit's lock.
  template <typename F>
  auto WithSensor(F&& f) {
    std::lock_guard lock(Mutex());
    return f(m_sensor);
  }
  ModulePortBank& Bank() { return m_bank; }
  ModulePortBank* Modules() override { return &m_bank; }
  uint32_t EnableMask() const;
  bool Sampling() const;
  double ScanRate() const;
  // Seconds on the sensor's clock now.
  double SensorTime() const;

  // Raw word of own channel k at t seconds of the stream.
  uint16_t OwnWord(int k, double t) const;

 protected:
  int32_t HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data) override;
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  GasSensor m_sensor;
  ModulePortBank m_bank{2};
  ModulePortBank::StreamLayout m_moduleLayout;  // the module channels of the stream
  uint64_t m_bornUs = 0;
  bool m_135FZ = false;
  uint32_t m_enable = 0;
  bool m_sampling = false;
  double m_rate = 1000;
};

}  // namespace qlt::emu

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// The blocks the sensor-hub unit takes with its ASCII vendor commands (little-endian words).

// The hub's blood-pressure calibration: two header words (sent in the clock block) and the
// hub's table of eight 64-byte blocks, downloaded with command '8' at every start and read
// back with request 0x05 after a calibration. Zero until the first calibration.
struct BloodPressureCalibrationTable {
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kBlockBytes = 64;
  int32_t headerA = 0;
  int32_t headerB = 0;
  std::array<std::array<uint8_t, kBlockBytes>, kBlocks> blocks{};
};

// Data of the configure ('2') and start ('5') commands: the hardware rate and the mask of
// enabled inputs, 32 bits each.
struct HubStreamConfig {
  static constexpr size_t kBytes = 8;
  uint32_t rate = 0;
  uint32_t mask = 0;
  std::array<uint8_t, kBytes> Bytes() const;
};

// Data of the clock command ('6'): the calibration header words, the local date as YYYYMMDD
// and the local time as HHMMSS, zeros after.
struct HubClockBlock {
  static constexpr size_t kBytes = 64;
  static std::array<uint8_t, kBytes> Make(const BloodPressureCalibrationTable& table, const std::tm& local);
};

// Data of the reference command ('7'): the blood-pressure values (mmHg) the hub calibrates
// against, systolic in bytes 0-3 and diastolic in bytes 4-7, zeros after.
struct BloodPressureReference {
  static constexpr size_t kBytes = 16;
  int32_t systolic = 120;
  int32_t diastolic = 80;
  std::array<uint8_t, kBytes> Bytes() const;
};

#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

class CDevice;
class CHardwareChannel;

// Pieces of the classic channel-table builders.
namespace classic {

// One input mode whose display and calibration are symmetric: -range at raw 0, +range at raw
// 65535, displayed from -display to +display.
struct RangeMode {
  const char* label;  // translated when added
  float display;
  float range;
  int32_t gainCode;
  int32_t settingCode;
  int32_t highPass;  // mHz, -1 none
  int32_t lowPass;   // Hz, -1 none
};

// Replaces the channel's modes by these (labels and units translated); the first is current.
void SetRangeModes(CHardwareChannel& channel, std::initializer_list<RangeMode> modes, const char* units,
                   int32_t converterType);

// The rates and counts a builder sets, with the common defaults: 2 bytes per word, 100 bytes
// per second and a scan timer of 1 until the start computes them.
struct UnitRates {
  int32_t syncGroup;
  float maxSpeed;
  bool maxSpeedIsAggregate;
  float oversampleRate;
  float chainedOversampleRate;
  int32_t digitalInputs;
  int32_t digitalOutputs;
};
void ApplyRates(CDevice& device, const UnitRates& rates);

}  // namespace classic

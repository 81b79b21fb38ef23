#pragma once
// Converters that apply a fixed sensor formula to one value and keep no history that matters.
#include "qltBase/channels/UnitsConverter.h"

// Skin conductance: 787000 / y - 15, 0 for y = 0.
class CQltHardwareGSRCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareGSRCh() override;
  float Convert(const float* raw) override;
  float m_lastResult = 0.0f;
};

// 2000000 / (y - 200), 0 for y = 0.
class CQltHardwareCMBIOCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareCMBIOCh() override;
  float Convert(const float* raw) override;
  float m_lastResult = 0.0f;
};

// 1000000 / y; 0 for a saturated word (raw above 65534) and for y <= 0.
class CQltHardwareGSR830Ch : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareGSR830Ch() override;
  float Convert(const float* raw) override;
};

// Impedance in ohms: negative values read 0.
class CQltHardwareTMBIO_OhmCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareTMBIO_OhmCh() override;
  float Convert(const float* raw) override;
};

// Values below 0.5 read 0.
class CQltHardwareEMBIOCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareEMBIOCh() override;
  float Convert(const float* raw) override;
};

// The raw value up to 32000, 0 above; no calibration.
class CQltHardwareAudioBeep : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareAudioBeep() override;
  float Convert(const float* raw) override;
};

// The recorders' digital-output byte with the nibbles of its low byte swapped; no calibration.
class CQltHardware73xDoutCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardware73xDoutCh() override;
  float Convert(const float* raw) override;
};

// Lead-off level of the 24-bit unit: y * 125.
class CQltHardwareMorvaLeadOffCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareMorvaLeadOffCh() override;
  float Convert(const float* raw) override;
};

class CQltHardwareMorvaLeadOffPosNegCh : public CQltHardwareMorvaLeadOffCh {
 public:
  using CQltHardwareMorvaLeadOffCh::CQltHardwareMorvaLeadOffCh;
  ~CQltHardwareMorvaLeadOffPosNegCh() override;
};

// y clamped into the mode's display range.
class CQltHardwareClampDataCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareClampDataCh(float gain, float offset, float displayMaximum, float displayMinimum);
  ~CQltHardwareClampDataCh() override;
  float Convert(const float* raw) override;
  float m_displayMax;
  float m_displayMin;
};

// Respiration of the six-channel unit: the plain calibration.
class CQltHardwareTreloRespCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareTreloRespCh() override;
};

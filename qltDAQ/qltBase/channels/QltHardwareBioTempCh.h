#pragma once
#include "qltBase/channels/QltHardwareTemperatureCh.h"

// Body temperature: the temperature converter on the default table.
class CQltHardwareBioTempCh : public CQltHardwareTemperatureCh {
 public:
  CQltHardwareBioTempCh(float gain, float offset);
  ~CQltHardwareBioTempCh() override;
};

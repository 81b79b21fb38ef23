#pragma once
#include "qltBase/channels/QltHardwareMorvaLeadOffCh.h"

// Lead-off level of the 24-bit unit for the positive and negative inputs: the same y * 125.
class CQltHardwareMorvaLeadOffPosNegCh : public CQltHardwareMorvaLeadOffCh {
 public:
  using CQltHardwareMorvaLeadOffCh::CQltHardwareMorvaLeadOffCh;
  ~CQltHardwareMorvaLeadOffPosNegCh() override;
};

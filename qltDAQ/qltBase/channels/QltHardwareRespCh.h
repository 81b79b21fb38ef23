/*
 * Declares respiration as the derivative converter, with its constructors and state inherited.
 */
#pragma once
#include "qltBase/channels/QltHardwareDerivativeCh.h"

// Respiration: the derivative converter.
class CQltHardwareRespCh : public CQltHardwareDerivativeCh {
 public:
  using CQltHardwareDerivativeCh::CQltHardwareDerivativeCh;
  ~CQltHardwareRespCh() override;
};

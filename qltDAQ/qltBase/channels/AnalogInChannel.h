/*
 * Declares the analog-input channel, which adds nothing to CHardwareChannel beyond defaulted copy,
 * move and an overriding destructor.
 */
#pragma once
#include "qltBase/channels/HardwareChannel.h"

// Analog-input channel: the plain sample path.
class CAnalogInChannel : public CHardwareChannel {
 public:
  CAnalogInChannel() = default;
  CAnalogInChannel(const CAnalogInChannel&) = default;
  CAnalogInChannel(CAnalogInChannel&&) noexcept = default;
  CAnalogInChannel& operator=(const CAnalogInChannel&) = default;
  CAnalogInChannel& operator=(CAnalogInChannel&&) noexcept = default;
  // Defaulted in AnalogInChannel.cpp rather than inline.
  ~CAnalogInChannel() override;
};

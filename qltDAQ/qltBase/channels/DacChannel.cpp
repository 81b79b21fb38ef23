/*
 * Stimulator-output channel methods: each AddSample overload converts its word through the base
 * channel's calibration and keeps the largest value, and GetValue hands that maximum out and
 * resets it for the next interval. Assignment copies the base channel part through AssignChannel,
 * then the limits and settings, and leaves m_maximum as it was.
 */
#include "qltBase/channels/DacChannel.h"

#include <limits>
#include <utility>

CDacChannel::CDacChannel() : m_limits(DacChannelLimits::Defaults()) {}

CDacChannel& CDacChannel::operator=(const CDacChannel& other) {
  if (this == &other) return *this;
  AssignChannel(other);
  m_limits = other.m_limits;
  m_settings = other.m_settings;
  return *this;
}

CDacChannel& CDacChannel::operator=(CDacChannel&& other) noexcept {
  if (this == &other) return *this;
  AssignChannel(std::move(other));
  m_limits = other.m_limits;
  m_settings = std::move(other.m_settings);
  return *this;
}

CDacChannel::~CDacChannel() = default;

double CDacChannel::GetValue() {
  // After the reset any finite sample exceeds the lowest double, so the next interval's first
  // sample sets the maximum; with no sample in between, the next call returns the lowest double
  // itself.
  const double v = m_maximum;
  m_maximum = std::numeric_limits<double>::lowest();
  return v;
}

int CDacChannel::AddSample(const std::uint16_t* word) {
  Keep(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

int CDacChannel::AddSample(const std::uint32_t* word) {
  // A 32-bit word also goes to ConvertRawWord as the word itself, since its float can lose low
  // bits.
  Keep(ConvertRawWord(static_cast<float>(*word), *word));
  return 0;
}

int CDacChannel::AddSample(const std::int16_t* word) {
  Keep(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

int CDacChannel::AddSample(const std::int32_t* word) {
  Keep(ConvertRaw(static_cast<float>(*word)));
  return 0;
}

void CDacChannel::SetLimits(const DacChannelLimits& limits) {
  m_limits = limits;
  // Both copies are set together so the channel's limits and its stimulator record agree.
  m_settings.m_limits = limits;
}

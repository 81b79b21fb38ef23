#pragma once
#include <cstddef>
#include <cstdint>

// Turns one raw sample value of a channel into the value of the channel's current mode. The
// base class is the plain converter: gain * raw + offset in single precision. A converter is
// owned by its channel, built by the channel's SetMode and never copied.
class CQltHardwareChUnitsConverter {
 public:
  CQltHardwareChUnitsConverter(float gain, float offset) : m_gain(gain), m_offset(offset) {}
  CQltHardwareChUnitsConverter(const CQltHardwareChUnitsConverter&) = delete;
  CQltHardwareChUnitsConverter& operator=(const CQltHardwareChUnitsConverter&) = delete;

  // Virtual operations in slot order: Convert, the destructor, ConvertWord, then ConvertBlock.
  virtual float Convert(const float* raw);
  virtual ~CQltHardwareChUnitsConverter();
  // The unsigned 32-bit path: `raw` is the word rounded to the nearest float, `word` the word
  // itself for converters that take a 32-bit word apart. The default converts `raw`.
  virtual float ConvertWord(const float* raw, std::uint32_t word);
  // Convert over raw[0..n) into out[0..n), with the same results; converters that gain from
  // seeing a read's samples together (long convolutions) override it.
  virtual void ConvertBlock(const float* raw, float* out, std::size_t n);

  float Calibrated(float raw) const { return m_gain * raw + m_offset; }

  float m_gain;
  float m_offset;
};

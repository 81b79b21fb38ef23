#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/config/ByteStream.h"

class wxInputStream;

// A byte stream over a wx input stream (a ZIP member, a file), which must outlive it. A read
// error of the wx stream (a CRC mismatch, a truncated member) sets the error flag.
class WxByteStream : public ByteStream {
 public:
  explicit WxByteStream(wxInputStream& input) : m_input(input) {}

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override;

 private:
  wxInputStream& m_input;
};

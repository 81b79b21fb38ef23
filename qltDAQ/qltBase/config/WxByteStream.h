#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/config/ByteStream.h"

class wxInputStream;

// A byte stream over a wx input stream (a ZIP member, a file), which must outlive it. A read
// error of the wx stream (a CRC mismatch, a truncated member) sets the error flag; the bytes
// that came with it are dropped unless KeepBytesBeforeError() was called.
class WxByteStream : public ByteStream {
 public:
  explicit WxByteStream(wxInputStream& input) : m_input(input) {}

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override;

 private:
  wxInputStream& m_input;
};

// A wx stream read with a bound on the bytes it may deliver (a ZIP member's inflated size, a
// file that may grow): past the bound the stream fails and Exceeded() is true. A stream of
// exactly the bound reads whole.
class BoundedWxByteStream : public WxByteStream {
 public:
  BoundedWxByteStream(wxInputStream& input, size_t bound) : WxByteStream(input), m_bound(bound), m_left(bound) {}
  bool Exceeded() const { return m_exceeded; }
  size_t Bound() const { return m_bound; }
  // Bytes delivered so far.
  size_t Delivered() const { return m_bound - m_left; }

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override;

 private:
  size_t m_bound;
  size_t m_left;
  bool m_exceeded = false;
};

#include "qltBase/config/WxByteStream.h"

#include <algorithm>

#include <wx/stream.h>

#include "platform/Lifetime.h"

size_t WxByteStream::ReadSource(uint8_t* buffer, size_t size) {
  // A load under way when the process ends fails at its next block: the call leaves before the
  // exit ends the toolkit whose streams it reads.
  if (qlt::platform::ExitUnderway()) {
    SetFailed();
    return 0;
  }
  if (!m_input.IsOk()) {
    if (m_input.GetLastError() != wxSTREAM_EOF) SetFailed();
    return 0;
  }
  m_input.Read(buffer, size);
  const size_t n = m_input.LastRead();
  const wxStreamError err = m_input.GetLastError();
  // The bytes read with an error go back with it; the byte stream decides whether they count.
  if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) SetFailed();
  return n;
}

size_t BoundedWxByteStream::ReadSource(uint8_t* buffer, size_t size) {
  if (m_left == 0) {
    // One byte more than the bound tells a stream of exactly the bound from a larger one.
    uint8_t probe;
    if (WxByteStream::ReadSource(&probe, 1) == 0) return 0;
    m_exceeded = true;
    SetFailed();
    return 0;
  }
  const size_t n = WxByteStream::ReadSource(buffer, std::min(size, m_left));
  m_left -= n;
  return n;
}

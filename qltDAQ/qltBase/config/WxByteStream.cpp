#include "qltBase/config/WxByteStream.h"

#include <wx/stream.h>

size_t WxByteStream::ReadSource(uint8_t* buffer, size_t size) {
  if (!m_input.IsOk()) {
    if (m_input.GetLastError() != wxSTREAM_EOF) SetFailed();
    return 0;
  }
  m_input.Read(buffer, size);
  const size_t n = m_input.LastRead();
  const wxStreamError err = m_input.GetLastError();
  if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) {
    SetFailed();
    return 0;
  }
  return n;
}

/*
 * Text helpers. CopyTextOut fills a caller's C buffer without splitting a UTF-8 character. Tr
 * looks a string up through the wxWidgets translation catalogue. FormatC formats with vsnprintf
 * while the calling thread uses the C locale, so numbers do not follow the host's locale.
 */
#include "util/Text.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/intl.h>
#include <wx/string.h>

namespace qlt {

void CopyTextOut(std::string_view text, char* buffer, long long length) {
  if (buffer == nullptr || length < 1) return;
  size_t n = text.size();
  // Cutting backs up over continuation bytes: "aéb" (61 C3 A9 62) into length 3 gives n=2, byte 2
  // is A9, so only "a" is copied.
  if (static_cast<unsigned long long>(n) > static_cast<unsigned long long>(length - 1)) {
    n = static_cast<size_t>(length - 1);
    // Back up over continuation bytes so the cut falls on a character boundary.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    n = cut;
  }
  if (n) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string Tr(const char* text) {
  if (text == nullptr) return {};
  if (wxTranslations::Get() == nullptr) return text;
  wxString s = wxGetTranslation(wxString::FromUTF8(text));
  return std::string(s.utf8_str());
}

namespace {
locale_t CLocale() {
  // Created once, on the first call, and kept for the life of the process.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace

std::string FormatC(const char* fmt, ...) {
  locale_t old = uselocale(CLocale());
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  // A 256-byte stack buffer is tried first. A longer result is formatted again with the copied
  // list, because the first pass used up ap. A negative n gives an empty string.
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  uselocale(old);
  return out;
}

}  // namespace qlt

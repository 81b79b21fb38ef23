/*
 * Converts narrow literals byte by byte as Windows-1252 into wide text, and builds translated
 * texts by looking up that converted text in the catalogue.
 */
#include "tables/HostText.h"

#include <wx/translation.h>

namespace qlt::tables {

namespace {

// Windows-1252 code points of bytes 0x80-0x9F; the five undefined bytes map to themselves.
constexpr wchar_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

wxString FromAnsi(const char* narrow) {
  wxString text;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(narrow); *p != 0; ++p) {
    const unsigned char b = *p;
    // Bytes below 0x80 and from 0xA0 up equal their code points, so only 0x80-0x9F go through the
    // table; byte 0x85, for example, reads entry 5.
    const unsigned int code = (b >= 0x80 && b < 0xA0) ? static_cast<unsigned int>(kCp1252High[b - 0x80]) : b;
    text += wxUniChar(code);
  }
  return text;
}

wxString Translated(const char* narrow) { return wxGetTranslation(FromAnsi(narrow)); }

}  // namespace qlt::tables

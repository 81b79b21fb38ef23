// Element builders for the host-application tables.
//
// A translated text is a narrow literal converted as the host's ANSI code page (Windows-1252)
// converts it and then looked up once in the process-wide translation catalogue; with no
// catalogue (the library installs none) it holds the literal unchanged. A plain text is stored
// as written, with no lookup.
#pragma once

#include <wx/string.h>

namespace qlt::tables {

// The narrow literal as Windows-1252 text, whatever locale the host has set.
wxString FromAnsi(const char* narrow);

// A translated text: FromAnsi, then the ordinary catalogue lookup (default domain, no context).
wxString Translated(const char* narrow);

// A plain text made from a narrow literal without lookup.
inline wxString Plain(const char* narrow) { return FromAnsi(narrow); }

}  // namespace qlt::tables

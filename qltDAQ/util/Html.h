#pragma once
#include <string>
#include <string_view>

namespace qlt {

// Escapes text for an HTML page: & < > " ' become entities. Text that comes from a unit or a
// file (serials, model names, paths, file contents) goes through it before it joins a page.
std::string HtmlEscape(std::string_view text);

// The readable text of an HTML page, for logs: tags dropped (line and paragraph breaks, list
// items and table rows become line ends), the common entities decoded, runs of blanks folded,
// empty lines dropped.
std::string HtmlToText(std::string_view html);

}  // namespace qlt

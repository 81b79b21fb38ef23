/*
 * Converts between plain text and HTML. HtmlEscape replaces the five markup characters with
 * entities in one pass. HtmlToText walks the page once, dropping each tag and turning
 * line-breaking ones into line ends through BreaksLine. In the same walk it decodes entities
 * through DecodeEntity, which writes numeric ones as UTF-8 with AppendCodePoint, and turns source
 * newlines and tabs into blanks. A second pass over that text folds blanks, trims each line and
 * drops empty lines.
 */
#include "util/Html.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace qlt {

namespace {

// Tags after which the text goes on on a new line.
bool BreaksLine(std::string_view tag) {
  // The tag's name is its leading letters and digits, lower-cased, after one optional '/'. So "/LI
  // class=x" gives "li" and "br/" gives "br", and closing tags break lines too. A comment tag
  // stops at '!' with an empty name and breaks nothing.
  std::string name;
  for (char c : tag) {
    if (c == '/' && name.empty()) continue;
    if (!std::isalnum(static_cast<unsigned char>(c))) break;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kBreaking[] = {"br", "p", "div", "li", "tr", "h1", "h2", "h3",
                                                   "h4", "h5", "h6", "ul", "ol", "table", "hr", "title"};
  for (std::string_view b : kBreaking)
    if (name == b) return true;
  return false;
}

// Writes the code point as one to four UTF-8 bytes. For example, 0xE9 becomes C3 A9. Zero,
// surrogates and values past 0x10FFFF become '?'.
void AppendCodePoint(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = '?';
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the entity at html[i] ('&'); returns the characters it took, 0 when it is none.
size_t DecodeEntity(std::string_view html, size_t i, std::string& out) {
  const size_t end = html.find(';', i);
  // The ';' must come within ten characters of the '&'. "&nbsp;" spans 5, but a bare '&' far from
  // any ';' is not an entity.
  if (end == std::string_view::npos || end - i > 10) return 0;
  const std::string_view name = html.substr(i + 1, end - i - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out += c;
      return end - i + 1;
    }
  }
  // Numeric form: "&#233;" gives 233 and "&#x41;" gives 'A'. The stop check rejects trailing
  // non-digits such as "&#12a;", and "&#x;" has no digits and is rejected.
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty() || digits.size() > 7) return 0;
    char* stop = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
    if (*stop != '\0') return 0;
    AppendCodePoint(out, static_cast<uint32_t>(v));
    return end - i + 1;
  }
  return 0;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlToText(std::string_view html) {
  std::string text;
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      const size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;  // an unfinished tag ends the text
      if (BreaksLine(html.substr(i + 1, close - i - 1))) text += '\n';
      i = close + 1;
    } else if (c == '&') {
      const size_t used = DecodeEntity(html, i, text);
      // An undecoded '&' is kept as text, and the scan moves on by one character so what follows
      // it is read normally.
      if (used == 0) text += '&';
      i += used == 0 ? 1 : used;
    } else {
      text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
      ++i;
    }
  }
  // Blanks folded, lines trimmed, empty lines dropped.
  std::string out;
  std::string line;
  const auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) (out += line) += '\n';
    line.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      flush();
    } else if (c != ' ' || (!line.empty() && line.back() != ' ')) {
      line += c;
    }
  }
  flush();
  // Removes the last line end; an all-blank page stays empty.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace qlt

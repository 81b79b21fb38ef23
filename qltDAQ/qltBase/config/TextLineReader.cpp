#include "qltBase/config/TextLineReader.h"

namespace {

enum class Decode { kComplete, kIncomplete, kInvalid };

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// Accepts only when the n bytes are exactly one complete character.
Decode DecodeUtf8(const uint8_t* p, int n, char32_t& cp) {
  const uint8_t b0 = p[0];
  int len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) {
    cp = b0;
    return n == 1 ? Decode::kComplete : Decode::kInvalid;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Decode::kInvalid;
  }
  if (n > len) return Decode::kInvalid;
  for (int i = 1; i < n; ++i) {
    const uint8_t b = p[i];
    const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return Decode::kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n == len ? Decode::kComplete : Decode::kIncomplete;
}


}  // namespace

TextLineReader::TextLineReader(ByteStream& input, std::string_view separators) : m_input(input) {
  for (unsigned char c : separators) m_separators.push_back(c);
}

char32_t TextLineReader::NextChar() {
  for (uint8_t& b : m_pending) b = 0;
  m_pendingCount = 0;
  constexpr int kMaxTry = 9;
  bool invalid = false;
  for (int n = 1; n <= kMaxTry; ++n) {
    uint8_t b;
    // An incomplete or undecodable sequence cut short by the end of the stream ends the text.
    if (!m_input.ReadByte(b)) return kEndOfText;
    m_pending[n - 1] = b;
    m_pendingCount = n;
    if (invalid) continue;
    char32_t cp = 0;
    const Decode d = DecodeUtf8(m_pending, n, cp);
    if (d == Decode::kComplete) return cp;
    if (d == Decode::kInvalid) invalid = true;  // no longer prefix can decode
  }
  // Nine bytes did not decode: the first byte becomes the character of the same code and the
  // following bytes are decoded afresh. Every byte read goes back, zero bytes included.
  m_input.PushBack(m_pending, static_cast<size_t>(m_pendingCount));
  for (uint8_t& b : m_pending) b = 0;
  m_pendingCount = 0;
  uint8_t b;
  if (!m_input.ReadByte(b)) return kEndOfText;
  m_pending[0] = b;
  m_pendingCount = 1;
  return b;
}

char16_t TextLineReader::GetChar() {
  const char32_t c = NextChar();
  if (c > 0xFFFF) return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
  return static_cast<char16_t>(c);
}

bool TextLineReader::IsSeparator(char32_t c) const {
  return m_separators.find(c) != std::u32string::npos;
}

void TextLineReader::PushBackPending() {
  m_input.PushBack(m_pending, static_cast<size_t>(m_pendingCount));
  m_pendingCount = 0;
}

char32_t TextLineReader::SkipSeparatorChars() {
  for (;;) {
    const char32_t c = NextChar();
    if (c == kEndOfText) return 0;
    if (c == '\n' || c == '\r' || IsSeparator(c)) continue;
    return c;
  }
}

char16_t TextLineReader::SkipSeparators() {
  const char32_t c = SkipSeparatorChars();
  if (c > 0xFFFF) return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
  return static_cast<char16_t>(c);
}

void TextLineReader::FinishCarriageReturn() {
  // CR LF is one line end; after a lone CR the next character starts the next line.
  const char32_t next = NextChar();
  if (next == kEndOfText || next == '\n') return;
  PushBackPending();
}

void TextLineReader::Cut() {
  m_truncated = true;
  m_input.NoteTextCut();
}

std::string TextLineReader::ReadLine() {
  std::string line;
  m_truncated = false;
  if (m_input.AtEnd()) return line;
  for (;;) {
    const char32_t c = NextChar();
    if (c == kEndOfText || m_input.Failed() || c == '\n') break;
    if (c == '\r') {
      FinishCarriageReturn();
      break;
    }
    if (line.size() < kMaxLineBytes)
      AppendUtf8(line, c);
    else
      Cut();
    if (m_input.AtEnd()) break;
  }
  return line;
}

std::string TextLineReader::ReadWord() {
  std::string word;
  m_truncated = false;
  if (m_input.Failed()) return word;
  char32_t c = SkipSeparatorChars();
  if (c == 0) return word;
  AppendUtf8(word, c);
  if (m_input.AtEnd()) return word;
  for (;;) {
    c = NextChar();
    if (c == kEndOfText || c == '\n' || IsSeparator(c)) break;
    if (c == '\r') {
      FinishCarriageReturn();
      break;
    }
    if (word.size() < kMaxLineBytes)
      AppendUtf8(word, c);
    else
      Cut();
    if (m_input.AtEnd()) break;
  }
  return word;
}

bool StartsAsUtf16(ByteStream& stream) {
  uint8_t first[2] = {};
  size_t n = 0;
  while (n < 2 && stream.ReadByte(first[n])) ++n;
  stream.PushBack(first, n);
  if (n < 2) return false;
  // A byte-order mark, or an ASCII character as one 16-bit unit of either byte order.
  const bool mark = (first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF);
  const bool unit = (first[0] == 0) != (first[1] == 0) && (first[0] | first[1]) < 0x80;
  return mark || unit;
}

void SkipUtf8Mark(ByteStream& stream) {
  static constexpr uint8_t kMark[3] = {0xEF, 0xBB, 0xBF};
  uint8_t first[3] = {};
  size_t n = 0;
  bool mark = true;
  while (mark && n < 3 && stream.ReadByte(first[n])) {
    mark = first[n] == kMark[n];
    ++n;
  }
  if (mark && n == 3) return;
  stream.PushBack(first, n);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

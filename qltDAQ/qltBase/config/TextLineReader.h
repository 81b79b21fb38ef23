#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qltBase/config/ByteStream.h"

// Reads UTF-8 text one character at a time from a ByteStream: lines (ended by LF, CR or
// CR LF) and words (ended by a separator or a line end). The reader takes no byte beyond the
// characters it returns (a character it looks at and does not use goes back into the
// stream), so readers created one after another over the same stream continue exactly
// where the previous one stopped.
//
// The character with code 4 is the end-of-text mark: GetChar returns it when the stream has
// no more bytes, and a 04 byte in the text ends a line or word the same way.
class TextLineReader {
 public:
  static constexpr char16_t kEndOfText = 4;
  // Separators every reader of the library uses: a blank and a tab.
  static constexpr const char* kBlankTab = " \t";
  // A longer line or word is cut there: the rest up to its end is read and dropped, and
  // Truncated() tells the caller.
  static constexpr size_t kMaxLineBytes = size_t(4) << 20;

  explicit TextLineReader(ByteStream& input, std::string_view separators = kBlankTab);
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  // The next character (its first UTF-16 unit for one outside the 16-bit range), or 4 at the
  // end of the stream. An undecodable byte is read as the character of the same code.
  char16_t GetChar();
  // The next character that is neither LF, CR nor a separator; 0 at the end of the stream.
  char16_t SkipSeparators();
  // The next line as UTF-8 text without its line end; empty at the end of the stream.
  std::string ReadLine();
  // The next word as UTF-8 text; empty at the end of the stream or after a stream error.
  std::string ReadWord();
  // True when the last ReadLine or ReadWord cut its result at kMaxLineBytes.
  bool Truncated() const { return m_truncated; }

  ByteStream& Stream() { return m_input; }

 private:
  char32_t NextChar();  // whole code point, or kEndOfText
  char32_t SkipSeparatorChars();
  bool IsSeparator(char32_t c) const;
  void PushBackPending();
  // Marks the line or word being read as cut at kMaxLineBytes, for the caller and the stream.
  void Cut();
  // Handles a CR just read: eats a following LF, otherwise returns the next character.
  void FinishCarriageReturn();

  ByteStream& m_input;
  std::u32string m_separators;
  uint8_t m_pending[10] = {};  // raw bytes of the character being decoded
  int m_pendingCount = 0;
  bool m_truncated = false;
};

// Locale-independent decimal number: optional sign, digits, optional "." and digits, optional
// exponent; anything after that is ignored. Surrounding white space is dropped; a text
// without digits gives 0 (a lone "-" gives -0). Exponents saturate instead of overflowing.
double ParseNumber(std::string_view text);

// Values of one line. Asking for a value beyond the last one gives an empty text.
using TextValues = std::vector<std::string>;
const std::string& ValueAt(const TextValues& values, size_t index);

// Header split: blanks, tabs, CR and LF separate; runs count as one; no empty values.
TextValues SplitHeader(std::string_view line);
// Body split: tabs separate; runs count as one; no empty values; blanks belong to the values.
TextValues SplitBody(std::string_view line);
// Record split: every ":" separates and an empty value between two colons (or before a
// leading colon) is a value; values exist only while a non-colon character follows, so
// colons at the end add none.
TextValues SplitRecord(std::string_view line);

// Integer conversion in base 10: leading white space and a sign allowed; the leading digits
// count even when other characters follow ("12abc" gives 12). No digits, or a value outside
// the signed 32-bit range, gives no value.
std::optional<int32_t> ToInteger(std::string_view text);
// The unsigned form: a leading minus gives the value modulo 2^32; a magnitude above
// 4294967295 gives no value.
std::optional<uint32_t> ToUnsigned(std::string_view text);
// Standard double conversion in the C locale: the value of the longest valid prefix, or no
// value when there is no number at all or it overflows.
std::optional<double> ToDouble(std::string_view text);
// True when the standard double conversion accepts the whole text (a number and nothing
// after it); `value` then holds it, otherwise it is left unchanged.
bool ToDoubleWhole(std::string_view text, double& value);

// True when the stream's next bytes look like UTF-16 text, not UTF-8: a UTF-16 byte-order
// mark, or an ASCII character written as a 16-bit unit (one zero byte and one ASCII byte).
// The bytes looked at stay in the stream.
bool StartsAsUtf16(ByteStream& stream);
// Takes a UTF-8 byte-order mark (EF BB BF) off the stream's start, as editors on some systems
// write one before the text; any other bytes stay in the stream.
void SkipUtf8Mark(ByteStream& stream);

// White space of the text conventions: blank, tab, CR, LF, vertical tab, form feed.
bool IsTextSpace(char c);
std::string_view TrimLeading(std::string_view text);
std::string_view Trim(std::string_view text);
// Appends a code point to UTF-8 text (a lone surrogate unit is kept as its 3-byte form).
void AppendUtf8(std::string& out, char32_t c);

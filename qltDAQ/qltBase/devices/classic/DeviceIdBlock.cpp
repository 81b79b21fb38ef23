#include "qltBase/devices/classic/DeviceIdBlock.h"

#include "qltBase/config/TextLineReader.h"

std::string DeviceIdBlock::SerialText(Layout layout) const {
  std::string text;
  if (layout.firstByte < 0 || layout.characters <= 0) return text;
  for (int i = 0; i < layout.characters; ++i) {
    const size_t at = static_cast<size_t>(layout.firstByte) + 2 * static_cast<size_t>(i);
    if (at >= kSize) break;
    const uint8_t c = bytes[at];
    if (c == 0) break;  // the text is terminated like a C string
    // Each low byte is a character of its own (U+0000-U+00FF); the text is kept as UTF-8.
    AppendUtf8(text, static_cast<char32_t>(c));
  }
  return text;
}

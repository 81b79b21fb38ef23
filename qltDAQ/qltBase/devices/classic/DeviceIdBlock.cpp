#include "qltBase/devices/classic/DeviceIdBlock.h"

std::string DeviceIdBlock::SerialText(Layout layout) const {
  std::string text;
  if (layout.firstByte < 0 || layout.characters <= 0) return text;
  for (int i = 0; i < layout.characters; ++i) {
    const size_t at = static_cast<size_t>(layout.firstByte) + 2 * static_cast<size_t>(i);
    if (at >= kSize) break;
    const uint8_t c = bytes[at];
    if (c == 0) break;  // the text is terminated like a C string
    text.push_back(static_cast<char>(c));
  }
  return text;
}

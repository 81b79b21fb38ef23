#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The identity block a classic unit returns to vendor IN request 0x00 (value 0x0BF0, index 0,
// length 64), laid out as a USB string descriptor: byte 0 its length, byte 1 the type (3), then
// 31 UTF-16LE units. Which units form the serial text is fixed per family.
struct DeviceIdBlock {
  static constexpr size_t kSize = 64;
  static constexpr uint8_t kRequest = 0x00;
  static constexpr uint16_t kRequestValue = 0x0BF0;

  // The families' serial layouts: first byte used and number of characters.
  struct Layout {
    int firstByte;
    int characters;
  };
  static constexpr Layout kSkipFirstUnit13{4, 13};  // the unit at bytes 2-3 is skipped
  static constexpr Layout kFromStart14{2, 14};
  static constexpr Layout kFromStart13{2, 13};
  static constexpr Layout kSkipFirstUnit15{4, 15};
  static constexpr Layout kFromStart15{2, 15};

  std::array<uint8_t, kSize> bytes{};

  // The serial text: the low byte of each of `layout.characters` consecutive UTF-16 units from
  // `layout.firstByte` on (high bytes dropped), as UTF-8; the text ends at the first zero
  // byte. Units that would lie past the block are not read.
  std::string SerialText(Layout layout) const;
};

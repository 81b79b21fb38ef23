#include "qltBase/channels/QltHardware73xDoutCh.h"

#include "util/Saturate.h"

CQltHardware73xDoutCh::~CQltHardware73xDoutCh() = default;
float CQltHardware73xDoutCh::Convert(const float* raw) {
  const int v = qlt::SaturateCast<int>(*raw);
  // Unsigned shift-left: a large word must not overflow the multiplication.
  return static_cast<float>(((static_cast<unsigned>(v) * 16u) & 0xFFu) | (static_cast<unsigned>(v / 16) & 0x0Fu));
}

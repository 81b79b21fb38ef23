/*
 * Calibrates the word and turns negative impedances into 0.
 */
#include "qltBase/channels/QltHardwareTMBIO_OhmCh.h"

CQltHardwareTMBIO_OhmCh::~CQltHardwareTMBIO_OhmCh() = default;
float CQltHardwareTMBIO_OhmCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  return y < 0.0f ? 0.0f : y;
}

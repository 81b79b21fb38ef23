#include "qltBase/devices/vx2/VX2Link.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Status.h"

namespace vx2 {

int WriteBulkChunks(UnitLink& link, size_t length, const uint8_t* data, size_t available, uint32_t pauseMs) {
  link.WaitControlClear(1);
  uint8_t chunk[kChunkBytes];
  for (size_t at = 0; at < length; at += kChunkBytes) {
    const size_t n = at < available ? std::min(kChunkBytes, available - at) : 0;
    if (n != 0) std::memcpy(chunk, data + at, n);
    std::memset(chunk + n, 0, kChunkBytes - n);
    if (!link.BulkOut(chunk, kChunkBytes)) {
      qlt::platform::Trace("CqltVX2Device::WriteBulkChunks: bulk write failed\n");
      return qlt::kBulkWriteFailed;
    }
    qlt::platform::SleepMs(pauseMs);
  }
  link.WaitBulkIdle(1);
  return qlt::kOk;
}

}  // namespace vx2

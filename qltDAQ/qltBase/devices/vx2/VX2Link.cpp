/*
 * Shared link helpers for the recorder's controllers. The link's pause is a plain sleep, and bulk
 * data is sent in fixed-size chunks with a pause after each one.
 */
#include "qltBase/devices/vx2/VX2Link.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "util/Status.h"

namespace vx2 {

void UnitLink::Pause(uint32_t ms) { qlt::platform::SleepMs(ms); }

// ceil(length / kChunkBytes) chunks are always sent, each one full size. Bytes past `available`
// are sent as zeros, so a length of two chunks with one and a half available ends in a half-zero
// chunk.
int WriteBulkChunks(UnitLink& link, size_t length, const uint8_t* data, size_t available, uint32_t pauseMs) {
  uint8_t chunk[kChunkBytes];
  for (size_t at = 0; at < length; at += kChunkBytes) {
    // An image or a table of many chunks takes seconds: a process that ends does not wait.
    if (qlt::platform::ExitUnderway()) {
      qlt::platform::Trace("CqltVX2Device::WriteBulkChunks: the process is ending; nothing more sent\n");
      return qlt::kBulkWriteFailed;
    }
    const size_t n = at < available ? std::min(kChunkBytes, available - at) : 0;
    if (n != 0) std::memcpy(chunk, data + at, n);
    std::memset(chunk + n, 0, kChunkBytes - n);
    if (!link.BulkOut(chunk, kChunkBytes)) {
      qlt::platform::Trace("CqltVX2Device::WriteBulkChunks: bulk write failed\n");
      return qlt::kBulkWriteFailed;
    }
    link.Pause(pauseMs);
  }
  return qlt::kOk;
}

}  // namespace vx2

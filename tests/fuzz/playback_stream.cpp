// Fuzzes the playback stream reader: any bytes must end in 0, 16 or 23 without a hang or a
// sanitizer report, with a channel count in 1..64, a speed within its bound and whole scans only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/PlaybackStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryByteStream stream(data, size);
  PlaybackStream out;
  const int r = ReadPlaybackStream(stream, out);
  if (r != 0 && r != 16 && r != 23) std::abort();
  if (out.numChannels < 1 || out.numChannels > PlaybackStream::kMaxChannels || out.speed < 1 ||
      out.speed > PlaybackStream::kMaxSpeed)
    std::abort();
  if (out.samples.size() % static_cast<size_t>(out.numChannels) != 0) std::abort();
  return 0;
}

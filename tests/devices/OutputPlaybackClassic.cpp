// How the classic stimulator units' emulations show what they play.
#include "devices/OutputPlayback.h"

namespace output_playback {

const std::vector<Entry>& ClassicDecoders() {
  static const std::vector<Entry> decoders = {};
  return decoders;
}

}  // namespace output_playback

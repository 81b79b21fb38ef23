#pragma once
#include <cstdint>
#include <string>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// A playback source: a place on the emulated bus that names a recording file instead of
// speaking a family's protocol. The search builds the playback device for it, which reads
// and replays the file itself; the source answers no request and streams nothing.
class PlaybackSource : public EmulatedUnit {
 public:
  // No unit of the maker reports this product id; the search recognises a source by its path.
  static constexpr uint16_t kProductId = 0x0000;

  explicit PlaybackSource(std::string path);
  std::string PlaybackPath() const override;

 private:
  const std::string m_path;
};

}  // namespace qlt::emu

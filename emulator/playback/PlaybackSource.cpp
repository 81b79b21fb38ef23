/*
 * Stores the recording path given at construction and returns it unchanged from PlaybackPath.
 */
#include "emulator/playback/PlaybackSource.h"

#include <utility>

namespace qlt::emu {

PlaybackSource::PlaybackSource(std::string path) : EmulatedUnit(kProductId), m_path(std::move(path)) {}

std::string PlaybackSource::PlaybackPath() const { return m_path; }

}  // namespace qlt::emu

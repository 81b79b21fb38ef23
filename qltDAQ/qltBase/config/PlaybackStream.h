#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/config/ByteStream.h"

// A playback stream: the text of a playback file's "playback.txt" member.
//
//   SPEED 1000                 scans per second (a positive integer up to 1000000; default 1000)
//   REPEAT_COUNT 0             stored only
//   NUM_CHANNELS 2             values per scan, 1..64 (default 4)
//   CH_OPTIONS Left Right      channel names, in channel order
//   END_HEADER
//   0.125 -0.5                 values separated by blanks, tabs and line ends, in the C
//   0.25 -0.25                 locale; a scan may spread over several lines
//
// Header lines are keyed by their first word; other header lines are ignored.
struct PlaybackStream {
  static constexpr int32_t kMaxChannels = 64;
  // Far above the scan rate of any unit; a faster one would only make reads and stops slow.
  static constexpr int32_t kMaxSpeed = 1000000;
  static constexpr int32_t kDefaultSpeed = 1000;
  static constexpr int32_t kDefaultChannels = 4;

  int32_t speed = kDefaultSpeed;
  int32_t repeatCount = 0;
  int32_t numChannels = kDefaultChannels;
  std::vector<std::string> names;  // CH_OPTIONS
  std::vector<float> samples;      // whole scans, channel after channel
  bool headerEnded = false;        // END_HEADER was read
  std::string problem;             // where and why reading stopped early (empty when it did not)
  bool unreadable = false;         // stopped by a read error or a bound: a refusal even without a scan
};

// Reads a playback stream from the stream's current position to its end. Returns 0, or 16
// when reading stopped early: UTF-16 text, a SPEED that is not a positive integer or is above
// kMaxSpeed, a NUM_CHANNELS outside 1..64 (the header values stay at their defaults and no
// sample is read), a line or word longer than the reader's bound, a word that is not a finite
// number, a stream that ends inside a scan, or a read error. The whole scans read before the
// point that stopped it stay in `out.samples`; `out.unreadable` tells a read error or a SPEED
// past its bound. 23 when memory ran out.
int ReadPlaybackStream(ByteStream& stream, PlaybackStream& out);

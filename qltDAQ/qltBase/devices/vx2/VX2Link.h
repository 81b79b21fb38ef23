#pragma once
#include <cstddef>
#include <cstdint>

#include "util/Checked.h"

namespace vx2 {

// What the VX2's output engine and firmware update need of the unit's USB link: vendor OUT
// requests (bmRequestType 0x40, an ASCII letter as bRequest), bulk OUT chunks and the unit's pauses
// between them. The driver implements it over its CUSB link; tests over a fake.
class UnitLink {
 public:
  virtual ~UnitLink() = default;
  virtual bool IsOpen() const = 0;
  // Vendor OUT request with `length` bytes of `data`; false when the unit refused it.
  virtual qlt::CheckedBool VendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) = 0;
  // One bulk OUT transfer of exactly `length` bytes; false when it failed.
  virtual qlt::CheckedBool BulkOut(const uint8_t* data, size_t length) = 0;
  // The pause the unit takes between two of its steps, in their order: a link that plays the
  // steps later makes the next step due after it; this one sleeps now.
  virtual void Pause(uint32_t ms);
  // The step sent last is one from which the unit plays what the call asked (a mode request, a
  // fire, a run): once the call's last such step went out, a step after it that does not go out
  // does not fail the call. A link that sends each step at once has nothing to keep.
  virtual void MarkSwitch() {}
};

constexpr size_t kChunkBytes = 512;  // one bulk chunk

// Writes `length` bytes as 512-byte bulk chunks (the last zero-padded; only `available` bytes of
// `data` are read), with a pause of `pauseMs` after each (UnitLink::Pause). 0, or 31 at the first
// failed write (nothing more is written), with a trace line.
[[nodiscard]] int WriteBulkChunks(UnitLink& link, size_t length, const uint8_t* data, size_t available, uint32_t pauseMs);

}  // namespace vx2

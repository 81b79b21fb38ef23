/*
 * Implements the helpers every bench test shares, working on the unit passed to the constructor.
 * Report text goes into the unit's status text and is published by posting its status event, while
 * requests, writes and captures go straight to the unit's USB link. Any failed request or write
 * sets a flag that lasts for the object's life and turns the final verdict into a failure, so
 * callers may ignore individual results. Captures fill a zeroed byte buffer that Word, Word32 and
 * ChannelStats read back as little-endian words, turned into span units by Decode.
 */
#include "qltBase/selftest/SelfTest.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/core/Device.h"
#include "util/Status.h"
#include "util/Text.h"

// The capture buffer is zero-filled once at its full size; a size of 0 leaves no room to capture.
CSelfTest::CSelfTest(CDevice& unit, size_t captureBytes) : m_unit(unit), m_buffer(captureBytes, 0) {}

bool CSelfTest::Begin() {
  // Checked before the link is touched: the unit check may reopen the link, which would end
  // the acquisition's stream.
  return Idle() && m_unit.CheckDevice() == qlt::kOk;
}

bool CSelfTest::Idle() {
  // Reads the link's running flag; an acquiring unit gets the refusal text and one event, and
  // nothing is sent on its link.
  if (!m_unit.m_usb.m_running.load(std::memory_order_acquire)) return true;
  SetStatus(kRefusedStreaming);
  Announce(0);
  return false;
}

void CSelfTest::SetStatus(const std::string& text) { m_unit.m_statusText = text; }
void CSelfTest::Append(const std::string& text) { m_unit.m_statusText += text; }

void CSelfTest::AppendSerialLine() {
  Append("SN \t");
  Append(m_unit.GetInstanceName());
  Append(" \n ");
}

void CSelfTest::Announce(uint32_t waitMs) {
  m_unit.PostDeviceEvent(EVT_DEVICE_STATUS);
  if (waitMs > 0) Sleep(waitMs);
}

void CSelfTest::Verdict(bool passed) {
  // A missed request or write fails the verdict whatever the caller measured.
  Append(passed && !m_missed ? kPassed : kFailed);
  Announce(0);
}

void CSelfTest::Cancelled(bool replace) {
  if (replace)
    SetStatus(kCancelled);
  else
    Append(kCancelled);
  Announce(0);
}

bool CSelfTest::Enter(const std::string& text, const std::string& caption, uint32_t buttons, qlt::ui::Answer quit,
                      qlt::ui::Answer* answer, bool replace) {
  // Without an operator nobody attaches what the prompt asks for: the test stops here, whatever
  // the headless answer would lead to (on some units No still goes on testing).
  const bool attended = qlt::ui::Ui().HasOperator();
  const qlt::ui::Answer a = Ask(text, caption, buttons);
  // The answer is stored before the quit check, so the caller sees it on both outcomes.
  if (answer != nullptr) *answer = a;
  // Without an operator the test stops even when the answer is not the quit answer.
  if (a != quit && attended) return true;
  Cancelled(replace);
  return false;
}

qlt::ui::Answer CSelfTest::Ask(const std::string& text, const std::string& caption, uint32_t buttons) {
  return qlt::ui::Ui().MessageBox(text, caption, buttons, qlt::ui::Icon::kQuestion);
}

bool CSelfTest::Request(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint32_t* transferred) {
  // The reply buffer is cleared first so a short or failed reply never leaves bytes of an earlier
  // one; the length is clipped to its 64 bytes.
  std::memset(m_reply, 0, sizeof m_reply);
  if (m_unit.m_usb.UsbVendorCmdRead(request, value, index, std::min<uint16_t>(length, sizeof m_reply), m_reply,
                                    transferred))
    return true;
  // Nothing clears this flag afterwards.
  m_missed = true;
  qlt::platform::Trace(qlt::FormatC("CSelfTest: request 0x%02x failed\n", unsigned(request)));
  return false;
}

bool CSelfTest::Write(const uint8_t* data, unsigned count) {
  if (m_unit.m_usb.UsbDataWritePipe(count, data)) return true;
  m_missed = true;
  qlt::platform::Trace(qlt::FormatC("CSelfTest: write of %u bytes failed\n", count));
  return false;
}

void CSelfTest::Sleep(uint32_t ms) { qlt::platform::SleepMs(ms); }

bool CSelfTest::Discard(int bytes) {
  std::vector<uint8_t> scratch(static_cast<size_t>(std::max(bytes, 0)));
  return m_unit.m_usb.UsbDataReadPipe(bytes, scratch.data());
}

bool CSelfTest::Capture(size_t bytes) {
  // The request is clipped to the buffer, e.g. 202,240 bytes fits the default 0xFFFFF; only that
  // prefix is zeroed and read.
  bytes = std::min(bytes, m_buffer.size());
  std::fill_n(m_buffer.begin(), bytes, uint8_t{0});
  int total = 0;
  const bool ok = m_unit.m_usb.UsbDataReadPipeChunked(static_cast<unsigned>(bytes), m_buffer.data(), &total);
  // A negative count from the read is taken as 0 bytes.
  m_captured = total > 0 ? static_cast<size_t>(total) : 0;
  if (ok && m_captured >= bytes) return true;
  Append(qlt::FormatC("Capture incomplete: %d of %d bytes\n", static_cast<int>(m_captured), static_cast<int>(bytes)));
  return false;
}

uint16_t CSelfTest::Word(size_t index) const {
  const size_t at = index * 2;
  // Both bytes must lie in the buffer, otherwise 0 is returned; in a 202,240-byte buffer, word
  // 101,119 is the last one read.
  if (at + 1 >= m_buffer.size()) return 0;
  return static_cast<uint16_t>(m_buffer[at] | (m_buffer[at + 1] << 8));
}

uint32_t CSelfTest::Word32(size_t index) const {
  const size_t at = index * 4;
  if (at + 3 >= m_buffer.size()) return 0;
  return static_cast<uint32_t>(m_buffer[at]) | (static_cast<uint32_t>(m_buffer[at + 1]) << 8) |
         (static_cast<uint32_t>(m_buffer[at + 2]) << 16) | (static_cast<uint32_t>(m_buffer[at + 3]) << 24);
}

void CSelfTest::CloseLink() { m_unit.m_usb.CloseUsbDev(); }

// Offset binary: word 32768 with span 20000 gives 0, and word 0 gives -10000.
double CSelfTest::Decode(double word, double span) { return word * span * (1.0 / 65536.0) - span / 2.0; }

double CSelfTest::Decode(double word, double span, Words kind) {
  switch (kind) {
    case Words::kU24In32: return word * span * (1.0 / 16777216.0) - span / 2.0;
    // Signed words are scaled without an offset.
    case Words::kS32: return word * span / 2147483392.0;
    case Words::kU16: break;
  }
  return Decode(word, span);
}

CSelfTest::Stats CSelfTest::ChannelStats(size_t first, size_t stride, size_t count, double span, Words kind) const {
  Stats s;
  if (count == 0) return s;
  auto raw = [&](size_t i) -> double {
    const size_t at = first + i * stride;
    if (kind == Words::kU16) return Word(at);
    if (kind == Words::kS32) return static_cast<int32_t>(Word32(at));
    return Word32(at);
  };
  // The extremes start from the first word, which exists because count was checked above, so no
  // sentinel value is needed.
  double sum = 0, lo = raw(0), hi = lo;
  for (size_t i = 0; i < count; ++i) {
    const double w = raw(i);
    sum += w;
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  // Decode is linear, so decoding the mean raw word gives the mean of the decoded values.
  s.mean = Decode(sum / static_cast<double>(count), span, kind);
  s.max = Decode(hi, span, kind);
  s.min = Decode(lo, span, kind);
  s.maxMin = s.max - s.min;
  double squares = 0;
  for (size_t i = 0; i < count; ++i) {
    const double d = Decode(raw(i), span, kind) - s.mean;
    squares += d * d;
  }
  // Population deviation: divides by count, not count - 1.
  s.stdDev = std::sqrt(squares / static_cast<double>(count));
  return s;
}

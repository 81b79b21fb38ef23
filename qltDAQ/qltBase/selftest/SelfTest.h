#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/OperatorUi.h"

class CDevice;

// What every hardware self-test shares: the guard, the status text with its report event,
// operator prompts, the unit's vendor requests, the synchronous capture into a zeroed buffer,
// per-channel statistics and the verdict. One object per test run; it lives on the caller's
// thread and uses the unit's link without the reader thread.
//
// Report texts are the unit's status text (CDevice::m_statusText); each step is announced by
// an EVT_DEVICE_STATUS event posted to the unit. A test returns 0 in every case; pass and fail
// are reported only in the text.
class CSelfTest {
 public:
  static constexpr size_t kCaptureBytes = 0xFFFFF;
  static constexpr const char* kPassed = "Congratulations!!!! Device Passed Test\n";
  static constexpr const char* kFailed = "Device Failed Test\n";
  // Status text of a test that would not run on an acquiring unit.
  static constexpr const char* kRefusedStreaming =
      "Self-test not run: the unit is acquiring. Stop the acquisition and run the test again.\n";
  // Status text step of a test that the operator (or a headless host) ended at a prompt.
  static constexpr const char* kCancelled = "Testing cancelled\n";

  explicit CSelfTest(CDevice& unit, size_t captureBytes = kCaptureBytes);

  // The guard: the unit is idle and still the one found (CDevice::CheckDevice). An acquiring
  // unit gets kRefusedStreaming in its status text and one event, its stream untouched; a unit
  // that is gone ends the test silently. True when the test may go on.
  bool Begin();
  // The refusal alone, for a test without the unit check: true when the unit is not acquiring.
  bool Idle();

  // ---- Status text ----
  void SetStatus(const std::string& text);
  void Append(const std::string& text);
  // "SN \t<instance name> \n ".
  void AppendSerialLine();
  // Posts the report event, then waits `waitMs` (0: no wait).
  void Announce(uint32_t waitMs = 100);
  // Appends the verdict and announces it (no wait). A test during which the unit missed a
  // request or a write has failed, whatever it measured.
  void Verdict(bool passed);
  // The operator quit at a prompt: kCancelled replaces the status text (at the entry prompt,
  // before the test wrote anything) or is appended to the report so far; announced, no wait.
  void Cancelled(bool replace);

  // ---- Operator ----
  // A modal question with the question icon; the answer of the process's operator UI (a
  // headless host answers No, or Cancel where offered).
  qlt::ui::Answer Ask(const std::string& text, const std::string& caption, uint32_t buttons);
  // A prompt that offers to quit with the answer `quit`: true to go on. On quitting, and always
  // when no operator can answer (headless), kCancelled replaces the status text (`replace`, at
  // the entry prompt) or ends the report so far.
  bool Enter(const std::string& text, const std::string& caption, uint32_t buttons, qlt::ui::Answer quit,
             qlt::ui::Answer* answer = nullptr, bool replace = true);

  // ---- Unit ----
  // One vendor request (bmRequestType 0xC0) whose reply lands in the (cleared) reply buffer;
  // the result is the transfer's, the bytes that came go to *transferred when given. A request
  // the unit missed is kept by the test itself (a trace line "CSelfTest: request 0x<rr>
  // failed"; the verdict is a failure), so a caller may go on without looking at the result.
  bool Request(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint32_t* transferred = nullptr);
  const uint8_t* Reply() const { return m_reply; }
  // Bulk OUT of `count` bytes (at least the link's packet size); a failed write is kept as a
  // failed request is ("CSelfTest: write of <n> bytes failed").
  bool Write(const uint8_t* data, unsigned count);
  static void Sleep(uint32_t ms);
  // One synchronous bulk IN read of up to `bytes` bytes whose data is dropped (what the unit
  // still held from before); the read's result (a unit that held nothing ends it on the pipe's
  // time-out, which is no fault).
  bool Discard(int bytes);

  // Zeroes the first `bytes` of the capture buffer and reads them from the bulk IN pipe.
  // True only when every requested byte arrived; a short capture appends
  // "Capture incomplete: <got> of <wanted> bytes\n" to the status text, and its statistics must
  // not be used (the buffer holds zeros past what arrived, never an earlier capture).
  [[nodiscard]] bool Capture(size_t bytes);
  size_t Captured() const { return m_captured; }
  const uint8_t* Data() const { return m_buffer.data(); }
  // Little-endian 16-bit word `index` of the capture buffer (0 past its end).
  uint16_t Word(size_t index) const;
  // Little-endian 32-bit word `index` of the capture buffer (0 past its end).
  uint32_t Word32(size_t index) const;

  // Closes the unit's link (the next operation reopens it by its USB index).
  void CloseLink();

  // ---- Statistics ----
  struct Stats {
    double mean = 0, max = 0, min = 0, maxMin = 0, stdDev = 0;
  };
  // How the captured words of a channel read:
  // - kU16: unsigned 16-bit words, w x S x 2^-16 - S / 2 for a full-scale span S;
  // - kU24In32: 32-bit words holding a 24-bit offset-binary conversion, w x S x 2^-24 - S / 2;
  // - kS32: signed 32-bit words, w x S / 2147483392 (S the value of the top code,
  //   8388607 x 256).
  enum class Words { kU16, kU24In32, kS32 };
  // Raw word w of a channel with full-scale span S: w x S x 2^-16 - S / 2.
  static double Decode(double word, double span);
  static double Decode(double word, double span, Words kind);
  // Statistics of `count` words, `stride` words apart, from word `first` of the capture.
  Stats ChannelStats(size_t first, size_t stride, size_t count, double span, Words kind = Words::kU16) const;

  CDevice& Unit() { return m_unit; }

 private:
  CDevice& m_unit;
  std::vector<uint8_t> m_buffer;
  size_t m_captured = 0;
  uint8_t m_reply[64] = {};
  bool m_missed = false;  // the unit missed a request or a write of this test
};

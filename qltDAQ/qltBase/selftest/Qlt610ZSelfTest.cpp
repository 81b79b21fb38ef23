// The QLT610Z bench test: the input noise with shorting plugs at 10,000 samples per second and
// after two low-pass filters standing for 1,000 and 200 samples per second; then, with the
// stimulator output wired to the input, the five high-pass settings and the six gain ranges
// with a stimulator pulse.
#include <algorithm>
#include <cstring>

#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/devices/qlt610/Qlt610ZDevice.h"
#include "qltBase/selftest/SelfTest.h"
#include "util/Text.h"

namespace {

using qlt::ui::Answer;

constexpr const char* kCaption = "Testing QX-610Z";
constexpr size_t kCaptureBytes = 20480;  // 10,240 samples at 10,000 per second
constexpr uint16_t kLowPass2000 = 0x0015;

enum Request : uint8_t {
  kReqChannels = 0x01,
  kReqTimer = 0x02,
  kReqStop = 0x03,
  kReqStart = 0x04,
  kReqLevel = 0x06,
  kReqInputMode = 0x0B,
};

// The stimulator test packet: a pulse of 125 ticks every 125 ticks.
constexpr uint8_t kPacket[64] = {0x00, 0x7D, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x41,
                                 0x80, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF,
                                 0x7F, 0x01, 0x00, 0x01, 0x00, 0x32, 0x00, 0xFF, 0x7F, 0x20, 0x03, 0x00, 0x01};

// One high-pass setting: samples windowFirst to windowLast (inclusive) give the peak and trough in
// mV, whose difference must lie strictly between diffLo and diffHi, and the droop strictly between
// droopLo and droopHi.
struct FilterRow {
  const char* format;
  uint16_t mode;
  size_t windowFirst, windowLast;
  size_t scanStart;  // 0: the droop is the level drop over samples 5000-5999
  double diffLo, diffHi, droopLo, droopHi;
  const char* failure;
};
constexpr FilterRow kFilterRows[] = {
    {"0.05Hz\t%g\t%g\t%g\t%g\t ", 0x0004, 1500, 2499, 0, 18, 22, 14, 18, "FAILED\t Filter droop 14-18; Diff 18-22\n"},
    {"0.5Hz\t%g\t%g\t%g\t%g\t ", 0x0024, 1500, 2099, 0, 18, 22, 3, 5, "FAILED\t Filter droop 3-5; Diff 18-22\n"},
    {"5Hz\t%g\t%g\t%g\t%g\t ", 0x0064, 1500, 2099, 2100, 18, 22, 300, 500, "FAILED\t Filter droop 300-500; Diff 18-22\n"},
    {"30Hz\t%g\t%g\t%g\t%g\t ", 0x00A4, 1500, 2009, 2000, 16, 22, 50, 100, "FAILED\t Filter droop 50-100; Diff 16-22\n"},
    {"100Hz\t%g\t%g\t%g\t%g\t ", 0x00E4, 1500, 2009, 2000, 11, 15, 10, 50, "FAILED\t Filter droop 10-50; Diff 11-15\n"},
};

// One gain range: the peak-to-peak count over samples 1700-2499, times span / 65536, must lie
// strictly between lo and hi.
struct GainRow {
  const char* format;
  int level;  // byte 12 of the packet before the capture, -1: as it is
  uint16_t mode;
  double span;
  double lo, hi;
};
// Rows with level -1 keep byte 12 from the row before, so the first four ranges run with 0x06 and
// the last two with 0x01.
constexpr GainRow kGainRows[] = {
    {"25mV\t2.0\t%g\t ", 0x06, 0x0008, 50, 1.9, 2.3},  {"10mV\t2.0\t%g\t ", -1, 0x000C, 20, 1.9, 2.3},
    {"5mV\t2.0\t%g\t ", -1, 0x0010, 10, 1.9, 2.3},     {"2.5mV\t2.0\t%g\t ", -1, 0x0014, 5, 1.9, 2.3},
    {"1mV\t0.6\t%g\t ", 0x01, 0x0018, 2, 0.4, 0.8},    {"0.5mV\t0.6\t%g\t ", -1, 0x001C, 1, 0.4, 0.8},
};

// The minimum starts above any 16-bit word, so the first sample replaces it.
struct Series {
  double sum = 0, max = 0, min = 65536;
  void Add(double v) {
    sum += v;
    max = std::max(max, v);
    min = std::min(min, v);
  }
};

}  // namespace

qlt::CheckedStatus CQlt610ZDevice::RunHardwareTest() {
  CSelfTest t(*this);
  if (!t.Begin()) return 0;
  // The reply length is read once and used as the length of every request in the test.
  const uint16_t len = ReplyLength();
  auto request = [&](uint8_t r, uint16_t value, uint16_t index) { t.Request(r, value, index, len); };
  auto requestThen = [&](uint8_t r, uint16_t value, uint16_t index, uint32_t ms) {
    request(r, value, index);
    CSelfTest::Sleep(ms);
  };

  request(kReqInputMode, kLowPass2000, 0x007C);
  // When either Enter call returns false, the test returns 0 without a verdict and without closing
  // the link.
  if (!t.Enter("Plug the shorting BNC plugs into +ve and -ve inputs.\n and press YES to Test Hardware\n NO to quit the "
               "Testing.",
               kCaption, qlt::ui::kYesNo, Answer::kNo))
    return 0;
  t.SetStatus("Testing \tZA610Z \n ");
  t.AppendSerialLine();
  t.Announce(100);
  requestThen(kReqStop, 0x8000, 0x8000, 25);

  // Noise with the inputs shorted.
  bool noiseOk = false;
  // At most two noise attempts; the loop ends after the first attempt whose three rows all pass,
  // and a short capture leaves noiseOk false and uses up its attempt.
  for (int attempt = 0; attempt < 2 && !noiseOk; ++attempt) {
    requestThen(kReqLevel, 0x7FFF, 0, 25);
    request(kReqInputMode, kLowPass2000, 0x003C);
    requestThen(kReqChannels, 0, 0x0001, 25);
    requestThen(kReqTimer, 0, 0xFFED, 25);
    requestThen(kReqLevel, 0x7FFF, 0, 25);
    request(kReqStart, 0, 0);
    t.SetStatus("Testing \tInput shorted Noise \n ");
    t.Announce(100);
    const bool complete = t.Capture(kCaptureBytes);
    request(kReqStop, 0x8000, 0x8000);
    if (complete) {
      BiquadFilter f1k, f200;
      DesignLowHighPass(f1k, 0.1, 10000.0, 0, 0);
      DesignLowHighPass(f200, 0.02, 10000.0, 0, 0);
      // The first 2,000 samples only settle the two filters and are left out of the statistics,
      // which cover the 5,000 samples 2000-6999; hence the division by 5,000 below.
      for (size_t i = 0; i < 2000; ++i) {
        f1k.Step(t.Word(i));
        f200.Step(t.Word(i));
      }
      Series x, y1, y2;
      for (size_t i = 2000; i < 7000; ++i) {
        const double v = t.Word(i);
        x.Add(v);
        y1.Add(f1k.Step(v));
        y2.Add(f200.Step(v));
      }
      t.SetStatus("All values in uV\nSpeed\tMean\tMax\tMin\tMax-Min\n");
      noiseOk = true;
      struct Row {
        const char* format;
        const Series& s;
        double diff;
        const char* failure;
      };
      // Each row refers to one of the series above, which outlive the loop; a row passes when its
      // max-min stays under its own limit and its mean lies strictly between -20 and 20.
      for (const Row& row : {Row{"10K sampling\t%g\t%g\t%g\t%g\t ", x, 10, "FAILED\t mean < 20; Diff < 10\n"},
                             Row{"1K sampling\t%g\t%g\t%g\t%g\t ", y1, 6, "FAILED\t mean < 20; Diff < 6\n"},
                             Row{"200 sampling\t%g\t%g\t%g\t%g\t ", y2, 4, "FAILED\t mean < 20; Diff < 4\n"}}) {
        const double mean = CSelfTest::Decode(row.s.sum / 5000.0, 1000.0);
        const double max = CSelfTest::Decode(row.s.max, 1000.0), min = CSelfTest::Decode(row.s.min, 1000.0);
        const bool ok = max - min < row.diff && -20 < mean && mean < 20;
        noiseOk = noiseOk && ok;
        t.Append(qlt::FormatC(row.format, mean, max, min, max - min));
        t.Append(ok ? "PASSED\n" : row.failure);
      }
    }
    t.Announce(200);
  }

  if (!t.Enter("Connect the +ve stim to the +ve input and the -ve stim to the -ve input.\n and press YES to Test "
               "Hardware\n NO to quit the Testing.",
               kCaption, qlt::ui::kYesNo, Answer::kNo, nullptr, false))
    return 0;

  uint8_t packet[64];
  // A writable copy, so the gain loop can change byte 12 without touching kPacket.
  std::memcpy(packet, kPacket, sizeof packet);
  // One pulse capture: it resends the packet, selects the row's input mode, sets the channel and
  // timer, starts, waits 100 ms more and captures. The stop request goes out whether or not every
  // byte arrived, and the result says whether they did.
  auto pulse = [&](uint16_t mode) {
    t.Write(packet, sizeof packet);
    request(kReqInputMode, kLowPass2000, mode);
    requestThen(kReqChannels, 0, 0x0001, 25);
    requestThen(kReqTimer, 0, 0xFFED, 25);
    requestThen(kReqStart, 0, 0, 25);
    CSelfTest::Sleep(100);
    const bool complete = t.Capture(kCaptureBytes);
    request(kReqStop, 0x8000, 0x8000);
    return complete;
  };

  // High-pass filters.
  t.SetStatus("\nTesting \tHigh Pass Filters \n Values in mV\n");
  t.Append("Filter\tFilter Droop\tMax\tMin\tMax-Min\n");
  t.Announce(100);
  bool filterOk = true;
  for (const FilterRow& row : kFilterRows) {
    if (row.scanStart != 0) t.SetStatus("");  // these rows replace the report so far
    // A short capture fails the filter test, but the remaining rows still run.
    if (!pulse(row.mode)) {
      filterOk = false;
      t.Announce(0);
      continue;
    }
    double hi = 0, lo = 65536;
    for (size_t i = row.windowFirst; i <= row.windowLast; ++i) {
      hi = std::max<double>(hi, t.Word(i));
      lo = std::min<double>(lo, t.Word(i));
    }
    const double max = CSelfTest::Decode(hi, 100.0), min = CSelfTest::Decode(lo, 100.0);
    double droop;
    if (row.scanStart == 0) {
      double sum = 0;
      for (size_t i = 5000; i < 6000; ++i) sum += t.Word(i);
      // For rows with scanStart 0, the droop is the peak in mV less the mean level of samples
      // 5000-5999.
      droop = max - CSelfTest::Decode(sum / 1000.0, 100.0);
    } else if (hi > t.Word(row.windowLast)) {
      size_t i = row.scanStart;
      while (i < 6000 && t.Word(i) < hi) ++i;
      droop = static_cast<double>(std::min<size_t>(i + 1, 6000)) - 2000.0;
    } else {
      droop = static_cast<double>(row.scanStart) - 2000.0;
    }
    const bool ok = row.diffLo < max - min && max - min < row.diffHi && row.droopLo < droop && droop < row.droopHi;
    filterOk = filterOk && ok;
    t.Append(qlt::FormatC(row.format, droop, max, min, max - min));
    t.Append(ok ? "PASSED\n" : row.failure);
    t.Announce(0);
  }

  // Gain ranges.
  packet[12] = 0x06;
  bool gainOk = true;
  for (size_t n = 0; n < std::size(kGainRows); ++n) {
    const GainRow& row = kGainRows[n];
    if (row.level >= 0) packet[12] = static_cast<uint8_t>(row.level);
    if (n == 0) {  // the gain report replaces the filter report
      t.SetStatus("\nTesting \tGain Stages\n Values in mV\n");
      t.Append("Range\tInput\t Output\n");
    }
    const bool complete = pulse(row.mode);
    if (complete) {
      uint16_t hi = 0, lo = 0xFFFF;
      for (size_t i = 1700; i < 2500; ++i) {
        hi = std::max(hi, t.Word(i));
        lo = std::min(lo, t.Word(i));
      }
      // For the 25 mV row (span 50), a peak-to-peak of 2,800 counts gives 2800 x 50 / 65536 =
      // 2.14, inside 1.9-2.3.
      const double output = (hi - lo) * row.span * (1.0 / 65536.0);
      const bool ok = row.lo < output && output < row.hi;
      gainOk = gainOk && ok;
      t.Append(qlt::FormatC(row.format, output));
      t.Append(ok ? "PASSED\n" : "FAILED\n");
    } else {
      gainOk = false;
    }
    t.Announce(n + 1 < std::size(kGainRows) ? 1000 : 0);
  }

  t.Verdict(noiseOk && filterOk && gainOk);
  t.CloseLink();
  return 0;
}

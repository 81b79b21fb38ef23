// The QX738 bench test, in up to three parts the operator chooses: the offset trims of the two
// bio channels, the offset noise of the ten analog inputs with grounding plugs, and the
// input-output test with the test fixture (LV DAC ramp into every input, a bit walked through
// the digital outputs into the digital inputs).
#include <cmath>
#include <algorithm>

#include "qltBase/devices/qlt738/Qlt738Device.h"
#include "qltBase/selftest/SelfTest.h"
#include "util/Text.h"

namespace {

using qlt::ui::Answer;

// Runs the QX738 bench test on the caller's thread through a CSelfTest, which carries the vendor
// requests, the captures and the status report, with each step announced by the unit's status
// event. The entry prompt decides whether SetBioChannelOffsets trims the bio channels first. Two
// optional parts follow, each retried once on failure: a noise capture with grounded inputs,
// judged by each channel's peak-to-peak, and a 21-point DAC ramp with a walking digital bit
// checked against the fixture's expected readback. At the end the LV DAC goes back to mid-scale
// and the link is closed; pass or fail appears only in the text.
constexpr const char* kCaption = "Testing QX738";
constexpr int kAnalog = 10;
constexpr double kBioSpan = 2000.0;      // mV, channels 1-2
constexpr double kGeneralSpan = 20000.0; // mV, channels 3-10
// 10,112 scans x 10 words x 2 bytes = 202,240; the statistics skip the first 20 scans and use the
// next 10,000.
constexpr size_t kNoiseBytes = 202240;   // 10,112 scans of 10 words
constexpr size_t kIoBytes = 22272;       // 1,012 scans of 11 words
constexpr uint16_t kTimer1000 = 0xFF42;  // 10 channels at 1,000 scans per second
constexpr uint16_t kMidScale = 0x7FFF;

// Exchanges the low and high nibbles of the output byte, so 0x01 becomes 0x10 and 0x10 becomes
// 0x01.
uint16_t SwapNibbles(int d) { return static_cast<uint16_t>(((d & 0x0F) << 4) | ((d >> 4) & 0x0F)); }

// The digital input the fixture returns for an output value (0 for a value not walked).
int ExpectedInput(int d) {
  switch (d) {
    case 1: return 8;
    case 2: return 4;
    case 4: return 2;
    case 8: return 1;
    case 16: return 128;
    case 32: return 64;
    case 64: return 32;
    case 128: return 16;
    default: return 0;
  }
}

// One step of the bio offset trim: its status line, the gain setting sent before each pass, the
// offset DAC indices trimmed for channels 1 and 2, and the indices that get a copy of the result
// when the step ends.
struct OffsetStage {
  const char* line;
  uint16_t setting;
  int first, second;        // offset DAC indices of channels 1 and 2
  int copyFirst, copySecond;  // -1: not copied
};
constexpr OffsetStage kStages[] = {
    {"3.3Hz Offset: old: %d, %d", 0x00BC, 6, 14, 3, 11},
    {"DC Offset: old: %d, %d", 0x009C, 2, 10, -1, -1},
    {"0.3Hz Offset: old: %d, %d", 0x007C, 5, 13, 1, 9},
    {"0.03Hz Offset: old: %d, %d", 0x003C, 4, 12, 0, 8},
};

}  // namespace

int CQlt738Device::SetBioChannelOffsets() {
  // Firmware before revision 2 is left untouched, and the call still reports 0 like every other
  // path.
  if (m_firmwareRevision < 2) return 0;
  // No capture buffer is needed, because the trim uses only vendor requests.
  CSelfTest t(*this, 0);
  const uint16_t len = ReplyLength();
  t.SetStatus("Setting Bio Channel Offsets \n ");
  t.Announce(0);
  t.Request(kReqOffsetBlock, 0, 0, 32);
  t.Request(kReqLowPass, 0x0391, 0x000A, len);
  CSelfTest::Sleep(10);
  t.Request(kReqLowPass, 0x0391, 0x010A, len);
  CSelfTest::Sleep(10);
  int table[16];
  // All 16 offset DAC indices start at 46, and the loop below writes that start value to each one
  // before any stage trims.
  std::fill(std::begin(table), std::end(table), 46);
  for (uint16_t k = 0; k < 16; ++k) {
    t.Request(kReqOffsets, 46, k, len);
    CSelfTest::Sleep(25);
  }
  for (const OffsetStage& stage : kStages) {
    // Only the final stage waits 1000 ms after its last write instead of 25 ms.
    const bool last = &stage == &kStages[std::size(kStages) - 1];
    // At most 19 passes; a pass whose measurement reports no change (0 or less) ends the stage
    // early, after its values have been written.
    for (int pass = 0; pass < 19; ++pass) {
      t.Request(kReqGain, stage.setting, 0x0000, len);
      t.Request(kReqGain, stage.setting, 0x0100, len);
      int a = table[stage.first], b = table[stage.second];
      t.SetStatus(qlt::FormatC(stage.line, a, b));
      // a and b go in as the current table values, and whatever they hold afterwards becomes the
      // new table entries sent to the unit.
      const int change = MeasureBioOffsets(a, b);
      t.Announce(0);
      table[stage.first] = a;
      table[stage.second] = b;
      t.Request(kReqOffsets, static_cast<uint16_t>(a), static_cast<uint16_t>(stage.first), len);
      CSelfTest::Sleep(25);
      t.Request(kReqOffsets, static_cast<uint16_t>(b), static_cast<uint16_t>(stage.second), len);
      CSelfTest::Sleep(last ? 1000 : 25);
      if (change <= 0) break;
    }
    // The DC stage has no copy targets; the others copy their trimmed pair, e.g. the 3.3Hz stage
    // writes index 6's value to index 3 and index 14's to index 11.
    if (stage.copyFirst < 0) continue;
    table[stage.copyFirst] = table[stage.first];
    table[stage.copySecond] = table[stage.second];
    t.Request(kReqOffsets, static_cast<uint16_t>(table[stage.first]), static_cast<uint16_t>(stage.copyFirst), len);
    CSelfTest::Sleep(25);
    t.Request(kReqOffsets, static_cast<uint16_t>(table[stage.second]), static_cast<uint16_t>(stage.copySecond), len);
    CSelfTest::Sleep(25);
  }
  return 0;
}

qlt::CheckedStatus CQlt738Device::RunHardwareTest() {
  CSelfTest t(*this);
  // An acquiring or vanished unit ends the test here, before any request.
  if (!t.Begin()) return 0;
  const uint16_t len = ReplyLength();
  // The bool result is dropped because a missed request is recorded inside CSelfTest and fails the
  // verdict.
  auto request = [&](uint8_t r, uint16_t value, uint16_t index) { t.Request(r, value, index, len); };

  request(kReqLevel, 0x8000, 0);
  Answer entry = Answer::kNo;
  // Cancel, or any answer on a headless host, replaces the status text with the cancel notice and
  // stops; Yes runs the offset trim first, No skips it.
  if (!t.Enter("Connect the Grounding plugs to the QX738\n and press YES to set offsets,\n NO to Test Hardware\n "
               "CANCEL to quit the Testing.",
               kCaption, qlt::ui::kYesNoCancel, Answer::kCancel, &entry))
    return 0;
  // The offsets' own trace and status text report a trim that failed; the test goes on.
  if (entry == Answer::kYes) (void)SetBioChannelOffsets();

  t.SetStatus("Testing QX738 \n ");
  t.Announce(100);
  request(kReqLevel, kMidScale, 0);
  bool passed = true;

  // Offset noise with the inputs grounded.
  if (t.Ask("Connect the Grounding plugs to the QX738,\n Perform Input Offset Noise Test?.", kCaption,
            qlt::ui::kYesNo) != Answer::kNo) {
    // A second attempt runs only when the first captured short or had a channel at or above 2 mV
    // peak-to-peak.
    bool attemptPassed = false;
    for (int attempt = 0; attempt < 2 && !attemptPassed; ++attempt) {
      request(kReqLowPass, 0x03BE, 0x0009);
      request(kReqGain, 0x0085, 0x0000);
      request(kReqLowPass, 0x03BE, 0x0109);
      request(kReqGain, 0x0085, 0x0100);
      request(kReqChannels, 0x0000, 0x03FF);
      request(kReqTimer, 0x0000, kTimer1000);
      request(kReqStart, 0, 0);
      t.SetStatus("Analog Input: Offset Noise Test: Values are in mV\n");
      t.Announce(0);
      const bool complete = t.Capture(kNoiseBytes);
      // Acquisition is stopped after every capture, complete or not.
      request(kReqStop, 0x0015, 1);
      if (complete) {
        attemptPassed = true;
        t.SetStatus("Channel\tMean\tMax\tMin\tMax-Min\tStdDev\n");
        for (int ch = 1; ch <= kAnalog; ++ch) {
          // Word 20 x 10 + (ch - 1) is channel ch in scan 20, and a stride of 10 reaches it in
          // each later scan, e.g. channel 3 reads words 202, 212, and so on; channels 1-2 decode
          // with the 2000 mV span, the rest with 20000 mV.
          const CSelfTest::Stats s =
              t.ChannelStats(20 * kAnalog + size_t(ch - 1), kAnalog, 10000, ch <= 2 ? kBioSpan : kGeneralSpan);
          const bool ok = s.maxMin < 2;
          attemptPassed = attemptPassed && ok;
          t.Append(qlt::FormatC(ok ? "%d\t%g\t%g\t%g\t%g\t%g : PASSED\n" : "%d\t%g\t%g\t%g\t%g\t%g: FAILED\n", ch,
                                s.mean, s.max, s.min, s.maxMin, s.stdDev));
        }
      }
      t.Announce(100);
    }
    if (!attemptPassed) passed = false;
  }

  // The test fixture: LV DAC ramp into the analog inputs, a bit through the digital lines.
  if (t.Ask("Connect the Test Fixture to the QX738,\n Perform Input Output Test?.", kCaption, qlt::ui::kYesNo) !=
      Answer::kNo) {
    t.SetStatus("LV DAC: Value = -10.0 V\n");
    request(kReqLevel, 0x0000, 0);
    t.Announce(2000);
    t.SetStatus("LV DAC: Value = 10.0 V\n");
    request(kReqLevel, 0xFFFF, 0);
    t.Announce(2000);

    // Slots 0-9 hold the analog channels and slot 10 the digital loop; they are not reset between
    // attempts, so a check that failed in the first attempt still shows FAIL in the second.
    bool results[kAnalog + 1];
    std::fill(std::begin(results), std::end(results), true);
    bool attemptPassed = false;
    for (int attempt = 0; attempt < 2 && !attemptPassed; ++attempt) {
      t.SetStatus("Analog I/O Test: Values shown  Error values\n Value\tCh1\tCh2\tCh3\tCh4\tCh5\tCh6\tCh7\tCh8\tCh9\tCh10\n");
      t.Announce(0);
      // 0x3FFF is the code for the first point, u = -5: the level formula below gives (-5 + 10) x
      // 65536 / 20 = 16384.
      request(kReqLevel, 0x3FFF, 0);
      CSelfTest::Sleep(100);
      bool capturesComplete = true;
      float u = -5.0f;
      int d = 1;
      // 21 points with u from -5 to +5 in steps of 0.5; the printed label is 2u, from -10 to 10.
      for (int point = 0; point < 21; ++point) {
        // The extra tolerance grows with |u|: 50 at u = ±5, 0 at u = 0.
        const int tol = static_cast<int>(std::fabs(10.0f * u));
        // d doubles each point, so points 0-7 walk 1 to 128; from 256 on it becomes 0 and stays 0,
        // and those points expect input 0.
        d = d <= 128 ? d : 0;
        request(kReqDigitalOut, SwapNibbles(d), 0);
        request(kReqChannels, 0x0002, 0x03FF);
        request(kReqTimer, 0x0000, kTimer1000);
        request(kReqStart, 0, 0);
        t.SetStatus(qlt::FormatC("\n%g:\t", 2.0 * static_cast<double>(u)));
        if (t.Capture(kIoBytes)) {
          for (int ch = 1; ch <= kAnalog; ++ch) {
            double sum = 0;
            // Averages scans 20 to 519 (500 scans) of an 11-word scan; word 10 of each scan is the
            // digital input.
            for (size_t scan = 20; scan < 520; ++scan) sum += t.Word(scan * (kAnalog + 1) + size_t(ch - 1));
            const double mean = sum / 500.0;
            double error;
            if (ch <= 2) {
              // Channel 1 should read 200u mV and channel 2 -200u, after the 10/9 factor; e.g. at
              // u = 5 channel 1 should read 1000 mV.
              const double value = (mean * kBioSpan * (1.0 / 65536.0) - 1000.0) * 10.0 / 9.0;
              error = ch == 1 ? value - 200.0 * u : value + 200.0 * u;
            } else {
              // Inputs 3-10 should read 2000u mV: at u = -5 a mean of 0 gives an error of 0 -
              // 10000 + 10000 = 0.
              error = mean * kGeneralSpan * (1.0 / 65536.0) - 10000.0 - 2000.0 * u;
            }
            // The limit is tol + 100 mV for bio channels and tol + 50 for the others, e.g. 150 and
            // 100 at u = ±5.
            if (std::fabs(error) > tol + (ch <= 2 ? 100 : 50)) {
              results[ch - 1] = false;
              // passed falls at once, so a failure in the first attempt fails the verdict even if
              // the retry measures within tolerance.
              passed = false;
            }
            t.Append(qlt::FormatC(ch <= 2 ? "%.2f:\t" : "%.2f\t", error));
          }
          // The low byte of the digital word in scan 519 is compared with what the fixture returns
          // for d.
          const int r = t.Word(519 * (kAnalog + 1) + kAnalog) & 0xFF;
          if (r != ExpectedInput(d)) results[kAnalog] = false;
          t.Append(qlt::FormatC("%d:%d\t", d, r));
        } else {
          capturesComplete = false;  // nothing measured at this point
        }
        t.Announce(0);
        request(kReqStop, 0x0015, 1);
        u += 0.5f;
        // The next point's DAC code is (u + 10) x 65536 / 20, e.g. u = 0 gives 32768; the min
        // keeps it within 16 bits.
        request(kReqLevel, static_cast<uint16_t>(std::min(static_cast<int>((u + 10.0f) * 65536.0f / 20.0f), 65535)),
                0);
        CSelfTest::Sleep(100);
        d *= 2;
      }
      t.SetStatus("\nRESULT:\t");
      for (int ch = 0; ch < kAnalog; ++ch) t.Append(results[ch] ? "PASS\t" : "FAIL\t");
      t.Append("\n");
      t.Append(results[kAnalog] ? "Digital Input Output Tests: PASS\n" : "Digital Input Output Tests: Failed\n");
      // An attempt passes only when every point captured fully and all 11 checks hold.
      attemptPassed = capturesComplete && std::all_of(std::begin(results), std::end(results), [](bool b) { return b; });
      t.Announce(100);
    }
    if (!attemptPassed) passed = false;
  }

  // The verdict also counts any missed request, and closing the link makes the next operation
  // reopen it.
  request(kReqLevel, kMidScale, 0);
  t.Verdict(passed);
  t.CloseLink();
  return 0;
}

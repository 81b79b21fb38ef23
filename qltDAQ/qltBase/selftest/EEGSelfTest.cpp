// The bench test of the QX-EEG: noise with every input shorted inside the front ends, the
// amplitude of the front ends' internal test signal, then a lead-off step that drives the
// lead-off current into one input position at a time (the three channels labelled AV, BV and
// CV) and checks that exactly those three respond. The unit's inputs sit on the bench load;
// the test asks the operator nothing.
//
// Before each start the test reads once from the IN pipe to drop what the unit still held, as
// the driver's own start does. A read after the start would take the first 128 bytes of the
// stream, 1 1/3 scans, and put every channel's words under another channel's label.
#include <cstring>

#include "qltBase/devices/eeg/EEGDevice.h"
#include "qltBase/selftest/AmplifierSelfTest.h"
#include "util/Text.h"

namespace {

using R = FrontEndRegisterImage;
using Words = CSelfTest::Words;

constexpr size_t kCaptureBytes = 2097151;
constexpr size_t kWordsPerScan = CqltEEGDevice::kInputs;
constexpr size_t kFirstWord = 50 * kWordsPerScan;
constexpr uint16_t kRateDivider = 400;  // 500 scans per second
constexpr uint32_t kAllChannels = 0x00FFFFFF;
constexpr double kMicrovolts = 187500.0;  // value of the top code, 8388607 x 256
constexpr double kMillivolts = 187.5;
constexpr uint8_t kReqStart = 0x04;

constexpr const char* kLabels[CqltEEGDevice::kInputs] = {"C1", "C2", "B3", "C3", "A3", "C4", "B4", "B5",
                                                         "C5", "A2", "C6", "B6", "B7", "C7", "A4", "C8",
                                                         "B8", "B1", "B2", "A5", "A6", "A7", "A8", "A1"};
// The channels (1-based) labelled AV, BV and CV of lead-off input position V (1-8).
constexpr int kLeadOffChannels[8][3] = {{24, 18, 1}, {10, 19, 2},  {5, 3, 4},    {15, 7, 6},
                                        {20, 8, 9},  {21, 12, 11}, {22, 13, 14}, {23, 17, 16}};

constexpr const char* kStepPassed = " ********************  TEST PASSED    *****************\n";
constexpr const char* kMeanTable = "Channel\tADC_Ch\tMean\tMax\tMin\tMax-Min\n";

void SetChannels(R image, uint8_t value) {
  for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), value);
}

class EEGSelfTest {
 public:
  explicit EEGSelfTest(CqltEEGDevice& unit) : m_unit(unit), m_t(unit, kCaptureBytes) {}

  void Run() {
    if (!m_t.Begin()) return;
    R image = m_unit.Image();
    uint8_t saved[R::kStoredBytes];
    std::memcpy(saved, image.Bytes(), sizeof saved);

    SetChannels(image, 0x61);
    SendImage(image);
    m_unit.m_interSampleDelay = kRateDivider;
    m_t.SetStatus("Testing QX-EEG \n ");
    m_t.Announce(100);
    m_unit.m_channelMask = kAllChannels;

    AmplifierStep shorted = Step("Testing Input shorted Noise :  This test takes 10 seconds.\n ", 486400);
    shorted.table = "Max-Min value should be less than 3uV. \nAll values in uV\nChannel\tADC_Ch\tMax\tMin\tMax-Min\n";
    shorted.line = [this](int ch, bool& passed) {
      const CSelfTest::Stats s = Stats(ch, 5000, kMicrovolts);
      const bool ok = s.maxMin < 3;
      if (!ok) passed = false;
      return qlt::FormatC(ok ? "%d\t%s\t%g\t%g\t%g \t\t PASSED\n" : "%d\t%s\t%g\t%g\t%g\t\t\t FAILED\n", ch,
                          kLabels[ch - 1], s.max, s.min, s.maxMin);
    };
    const bool shortedOk = RunAmplifierStep(m_t, shorted, true);

    image.Set(R::kConfig2, 0xD0);
    SetChannels(image, 0x65);
    SendImage(image);
    m_t.SetStatus("Testing Input using internal test signal :  This test takes 10 seconds.\n ");
    m_t.Announce(100);
    AmplifierStep signal = Step("Starting... :  This test takes 10 seconds.\n ", 486400);
    signal.table = std::string("Max-Min value expected = 3.75 mV\nAll values in mV\n") + kMeanTable;
    signal.line = [this](int ch, bool& passed) {
      return MeanLine(ch, Stats(ch, 5000, kMillivolts), [](double d) { return 3.65 < d && d < 3.85; }, passed);
    };
    const bool signalOk = RunAmplifierStep(m_t, signal, true);

    std::memcpy(image.Bytes(), saved, sizeof saved);
    image.Set(R::kConfig1, 0x95);
    image.Set(R::kConfig2, 0xC2);
    image.Set(R::kConfig3, 0x65);
    image.Set(R::kLoff, 0x01);
    SetChannels(image, 0x60);
    image.Set(R::kLoffSensN, 0x00);
    m_t.SetStatus("Testing Input using Lead OFF signal \n ");
    m_t.Announce(100);
    bool leadOffOk = true;
    for (int v = 1; v <= 8; ++v) {
      image.Set(R::kLoffSensP, static_cast<uint8_t>(1u << (v - 1)));
      SendImage(image);
      AmplifierStep leadOff = Step(qlt::FormatC("Testing Channel %d.", v), 121600);
      leadOff.table = std::string("All values in uV\n") + kMeanTable;
      leadOff.appendTable = true;
      leadOff.flagPerAttempt = false;  // one flag for all eight positions
      leadOff.line = [this, v](int ch, bool& passed) {
        const bool driven = ch == kLeadOffChannels[v - 1][0] || ch == kLeadOffChannels[v - 1][1] ||
                            ch == kLeadOffChannels[v - 1][2];
        return MeanLine(ch, Stats(ch, 1000, kMicrovolts),
                        [driven](double d) { return driven ? 55 < d && d < 75 : d < 3; }, passed);
      };
      leadOffOk = RunAmplifierStep(m_t, leadOff, leadOffOk);
    }

    m_t.Verdict(shortedOk && signalOk && leadOffOk);
    m_t.CloseLink();
    std::memcpy(image.Bytes(), saved, sizeof saved);
  }

 private:
  // An attempt's requests: channel mask, scan timer, the read that empties the IN pipe, start.
  AmplifierStep Step(std::string attemptText, size_t captureBytes) {
    AmplifierStep step;
    step.attemptText = std::move(attemptText);
    step.captureBytes = captureBytes;
    step.channels = CqltEEGDevice::kInputs;
    step.closing = kStepPassed;
    step.start = [this] {
      Request(CqltEEGDevice::kReqChannels, static_cast<uint16_t>(m_unit.m_channelMask >> 16),
              static_cast<uint16_t>(m_unit.m_channelMask & 0xFFFF));
      Request(CqltEEGDevice::kReqTimer, m_unit.m_interSampleDelay, 0);
      m_t.Discard(128);
      Request(kReqStart, 0, 0);
    };
    step.stop = [this] { Request(CqltEEGDevice::kReqStop, CqltEEGDevice::kStopValue, 0); };
    return step;
  }
  void Request(uint8_t request, uint16_t value, uint16_t index) { m_t.Request(request, value, index, 8); }
  void SendImage(R image) {
    m_t.Write(image.Bytes(), R::kSentBytes);
    CSelfTest::Sleep(1000);
  }
  CSelfTest::Stats Stats(int ch, size_t scans, double scale) const {
    return m_t.ChannelStats(kFirstWord + size_t(ch - 1), kWordsPerScan, scans, scale, Words::kS32);
  }
  template <class Limit>
  static std::string MeanLine(int ch, const CSelfTest::Stats& s, Limit within, bool& passed) {
    const bool ok = within(s.maxMin);
    if (!ok) passed = false;
    return qlt::FormatC(ok ? "%d\t%s\t%g\t%g\t%g\t%g \t\t PASSED\n" : "%d\t%s\t%g\t%g\t%g\t%g\t\t\t FAILED\n", ch,
                        kLabels[ch - 1], s.mean, s.max, s.min, s.maxMin);
  }

  CqltEEGDevice& m_unit;
  CSelfTest m_t;
};

}  // namespace

qlt::CheckedStatus CqltEEGDevice::RunHardwareTest() {
  EEGSelfTest(*this).Run();
  return 0;
}

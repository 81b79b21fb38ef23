// The QLT738 current stimulator's read-back behind libusb, where the unit cannot say what it held
// when it took a block: a stall of the unit's reads right after the block delays the new level by
// the stall, never shows it early.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "usb/UsbTestbed.h"
#include "util/Text.h"

namespace {

using qlt::emu::EmulatedQlt738;
using qlt::emu::StreamPacing;
using qlt::test::UsbTestbed;

class LibusbQlt738ReadBack : public ::testing::Test {
 protected:
  static constexpr uint64_t kScanBytes = 4;  // input 1 and the status word
  static constexpr uint64_t kScansPerSecond = 1000;
  static constexpr float kFiveMa = 5.0f * 1.005f;
  static constexpr float kEightMa = 8.0f * 1.005f;

  void SetUp() override {
    m_bed = std::make_unique<UsbTestbed>();
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    qlt::usb::SetBackend(nullptr);
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
    m_bed.reset();
  }

  // Input 1 and the current stimulator's read-back (output 2) at 1000 scans/s, through libusb.
  void StartReadBack() {
    m_unit = std::make_shared<EmulatedQlt738>();
    m_unit->SetPacing(StreamPacing::kOnDemand);
    m_bed->Add(m_unit, 1, {1}, 2);
    qlt::usb::SetBackend(nullptr);
    ASSERT_EQ(qlt::usb::BackendShared()->Name(), "libusb");
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_STREQ(name, "QLT738");
    ASSERT_NE(DaqSingleton, nullptr);
    CAcquisitionSettings& settings = DaqSingleton->m_settings;
    settings.m_samplingSpeed = double(kScansPerSecond);
    settings.m_analogMask = 1;
    settings.m_dacMask = 2;
    ASSERT_EQ(StartAcq(4000), 0);
    ASSERT_EQ(m_unit->WordsPerScan() * 2, kScanBytes);
  }
  // A call whose block goes out between the reader's reads: the unit streams meanwhile.
  template <class Call>
  int Streaming(Call call) {
    m_unit->SetPacing(StreamPacing::kPaced);
    const int r = call();
    m_unit->SetPacing(StreamPacing::kOnDemand);
    return r;
  }
  std::unique_ptr<UsbTestbed> m_bed;
  std::shared_ptr<EmulatedQlt738> m_unit;
};

// The unit's reads stall right after it took the level's block, 100 to 700 ms: the call gives 0,
// and the new level shows from the reader's first short transfer after the stall. So no scan the
// unit sampled before it took the block shows it, and it shows late by the scans of the stall and
// at most one bulk read of the link (512 bytes) more.
TEST_F(LibusbQlt738ReadBack, AStallOfTheReadsAfterTheBlockDelaysTheLevelByTheStall) {
  for (const uint64_t stallUs : {uint64_t{100000}, uint64_t{300000}, uint64_t{700000}}) {
    SCOPED_TRACE(qlt::FormatC("a stall of %d ms", int(stallUs / 1000)));
    TearDown();
    SetUp();
    qlt::platform::ScopedVirtualClock clock;
    // The unit keeps time on the clock until its link is closed, also when a check fails.
    struct ClosedFirst {
      ~ClosedFirst() {
        StopAcq();
        CloseQueltDevice();
      }
    } closedFirst;
    StartReadBack();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
    ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 100, kScanBytes));
    const uint64_t at5 = m_unit->StimBlockScans().at(0);
    m_unit->StallReadsAfterBulkOut(1, stallUs);
    m_unit->SetPacing(StreamPacing::kPaced);
    EXPECT_EQ(SetAnalogOutputValue(1, 8.0f), 0);
    ASSERT_EQ(m_unit->StimBlocks().size(), 2u);
    const uint64_t at8 = m_unit->StimBlockScans().at(1);
    // The stall runs out on the clock; the unit then sends what it sampled meanwhile, and the
    // reader reads it to the unit's first short transfer before the clock moves on (the clock is
    // moved in steps of a scan up to the stall's end, not past it at once). One more scan ends that
    // transfer short where the scans came as whole reads.
    const uint64_t stallEndsUs = m_unit->BulkOut().back().atUs + stallUs;
    for (uint64_t now = clock.clock().NowUs(); now < stallEndsUs; now = clock.clock().NowUs())
      clock.clock().SleepUs(std::min<uint64_t>(stallEndsUs - now, 1000000 / kScansPerSecond));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_unit->HostCaughtUp() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(m_unit->HostCaughtUp());
    m_unit->SetPacing(StreamPacing::kOnDemand);
    ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 1, kScanBytes));
    ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 100, kScanBytes));
    const std::vector<float> readBack = qlt::test::SecondValueOfEveryScan(*m_unit, kScanBytes);
    ASSERT_GT(readBack.size(), at8);
    // The 5 mA level too showed from a short transfer after its block: from there on every scan
    // reads 5 mA until the new level shows, and 8 mA from then on.
    const auto firstOld = std::find_if(readBack.begin() + std::ptrdiff_t(std::max<uint64_t>(at5, 1)), readBack.end(),
                                       [](float r) { return r > kFiveMa / 2; });
    const auto firstNew =
        std::find_if(firstOld, readBack.end(), [](float r) { return r > (kFiveMa + kEightMa) / 2; });
    ASSERT_NE(firstNew, readBack.end()) << "the new level shows";
    const uint64_t shows = uint64_t(firstNew - readBack.begin());
    EXPECT_GE(shows, at8) << "never before the unit took the block";
    EXPECT_LE(shows, at8 + stallUs * kScansPerSecond / 1000000 + 512 / kScanBytes)
        << "late by the stall and one bulk read at most";
    for (uint64_t u = uint64_t(firstOld - readBack.begin()); u < readBack.size(); ++u)
      ASSERT_NEAR(readBack[u], u < shows ? kFiveMa : kEightMa, 1e-4) << u;
  }
}

}  // namespace

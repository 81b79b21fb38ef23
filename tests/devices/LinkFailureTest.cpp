// A unit whose link fails during a recording, through the C API, for every emulated family:
// a unit that falls silent ends the host's reads with 17 once its pipe has waited out its 5 s
// time-out, a unit pulled from the bus with 17 at once (7 where the unit is found gone), alone
// and as a later member of a chain; no read before that returns 0 with no scan, and every
// later read gives the same status. The units are paced on the virtual clock, so the pipe's
// time-out costs a fraction of a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "qltDAQ.h"
#include "util/Status.h"

namespace link_failure {

// One catalogue name per emulated family (and per driver class within a family).
const char* const kFamilies[] = {
    "QLT918",     "QX-T4N",     "QX-ECG12",  "QX-EEG",      "NeoNatal Mouse",    "Corpella",
    "QX-NIBP",    "QLT610",     "QLT610Z",   "QLT738",      "QLT814",            "QLT628",
    "QLT724",     "PR-610",     "QX-610F",   "UWK910",      "PO2-610",           "QX-VX",
    "VU-RA-517",  "QX-VX-SKEV", "TRELO",     "QXR-ECG",     "Talvo Wireless",    "Quelt Talvo",
    "Morva-Acquisition",        "Morva-Stimulation",
};
// The chain's head when the family's unit is a later member.
constexpr const char* kHead = "QLT926";
constexpr int kSpeed = 100;
constexpr int kPerRead = 20;

enum class Fault { kSilent, kPulled };

// What a host's read loop saw from the fault on.
struct Outcome {
  std::vector<int> statuses;
  std::vector<int> scans;
  uint64_t endUs = 0;  // virtual time from the fault to the first read that did not return 0
};

class LinkFailure : public api_read::EmulatedApiTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A new bus holding `names` (bus order), paced on the virtual clock; every analog input of
  // every unit recorded in its first mode. Returns the model name the search reports first
  // (the chain's head), empty when the start failed.
  std::string Start(const std::vector<std::string>& names) {
    TearDown();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    for (const std::string& n : names) {
      auto unit = qlt::emu::MakeUnit(n);
      EXPECT_NE(unit, nullptr) << n;
      if (unit == nullptr) return {};
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
    }
    qlt::usb::SetBackend(m_bus);
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    CloseQueltDevice();
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    const std::string used(size_t(std::max(analog, 0)), '1');
    EXPECT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()), 0);
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    const int started = StartAcq(kPerRead);
    EXPECT_EQ(started, 0);
    float speed = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &m_perScan), 0);
    return started == 0 ? std::string(name) : std::string();
  }

  // One read of kPerRead scans after `advanceUs` of virtual time.
  int Read(int& scans, uint64_t advanceUs = 0) {
    m_clock.clock().Advance(advanceUs);
    std::vector<float> values(size_t(kPerRead) * size_t(std::max(m_perScan, 1)));
    int marker = -1;
    char mark[16] = {};
    scans = kPerRead;
    return ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
  }

  // Records a while, gives the unit at bus position `position` the fault and reads on until a
  // read does not return 0 (at most 40 reads), then twice more.
  Outcome FailAndRead(size_t position, Fault fault) {
    Outcome o;
    int scans = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Read(scans, 1000000 * kPerRead / kSpeed), 0);
      EXPECT_EQ(scans, kPerRead);
    }
    const uint64_t at = m_clock.clock().NowUs();
    if (fault == Fault::kSilent)
      m_bus->Unit(position)->SetSilent(true);
    else
      m_bus->Unplug(position);
    for (int i = 0; i < 40; ++i) {
      const int r = Read(scans);
      o.statuses.push_back(r);
      o.scans.push_back(scans);
      if (r != 0) break;
    }
    o.endUs = m_clock.clock().NowUs() - at;
    for (int i = 0; i < 2; ++i) {
      o.statuses.push_back(Read(scans, 100000));
      o.scans.push_back(scans);
    }
    return o;
  }

  static void Expect(const Outcome& o, Fault fault) {
    ASSERT_GE(o.statuses.size(), 3u);
    const int last = o.statuses[o.statuses.size() - 3];
    if (fault == Fault::kSilent) {
      EXPECT_EQ(last, qlt::kPipeFailure);
      // The pipe's 5 s time-out, counted from the start of the reader's bulk read under way
      // (the clock runs on while the units' threads sleep), well before a read's 30 s bound.
      EXPECT_GE(o.endUs, 4000000u);
      EXPECT_LE(o.endUs, 10000000u);
    } else {
      EXPECT_TRUE(last == qlt::kPipeFailure || last == qlt::kNoUnit) << last;
      EXPECT_LE(o.endUs, 2000000u);  // no pipe time-out waited for
    }
    for (size_t i = 0; i + 3 < o.statuses.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      EXPECT_EQ(o.statuses[i], 0);
      EXPECT_GT(o.scans[i], 0) << "a read returned 0 with no scan";
    }
    // The stream stays down.
    for (size_t i = o.statuses.size() - 2; i < o.statuses.size(); ++i) {
      EXPECT_EQ(o.statuses[i], last);
      EXPECT_EQ(o.scans[i], 0);
    }
  }

  int m_perScan = 0;
};

TEST_P(LinkFailure, SilentOrPulledUnitEndsTheReadsWithItsStatus) {
  const std::string family = GetParam();
  for (const Fault fault : {Fault::kSilent, Fault::kPulled}) {
    SCOPED_TRACE(fault == Fault::kSilent ? "silent" : "pulled");
    {
      SCOPED_TRACE("alone");
      ASSERT_FALSE(Start({family}).empty());
      Expect(FailAndRead(0, fault), fault);
    }
    {
      SCOPED_TRACE("later member of a chain");
      // The head is the unit the search reports first, whichever place the bus gives it.
      size_t position = 1;
      std::string head = Start({kHead, family});
      if (head != kHead) {
        position = 0;
        head = Start({family, kHead});
      }
      ASSERT_EQ(head, kHead);
      Expect(FailAndRead(position, fault), fault);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LinkFailure, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace link_failure

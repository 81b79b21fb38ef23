// A read ends within its bound whatever keeps its unit's scans from the host: a QLT918
// recording one scan a second, alone and as the head or the last unit of a chain, whose IN pipe
// answers no read in stretches of 2.5 s and 3.5 s with a little over a second between them,
// scheduled on the virtual clock before the reads begin, so they begin before a read and in
// the middle of one. Paced on the virtual clock: the unit samples on while it is silent, and
// every read of one scan returns its scan within the longest silence and a scan's second.
//
// A reader held in a slow bulk OUT transfer while a read waits is the same to the read (no byte
// comes) but no host brings it about: the exports are serialised, and an output call waits for
// its transfer's end before the next read runs. A silent unit is what a host meets, so the test
// makes the unit silent and drives the library through the exports alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "qltDAQ.h"

namespace held_reader_read {

// The unit's silences, from the reads' start on the virtual clock: each shorter than the
// pipe's 5 s time-out less a scan's second (a read of the reader may begin up to a second before
// one), each followed by more than a second in which it sends.
struct Silence {
  uint64_t fromUs, untilUs;
};
constexpr Silence kSilences[] = {
    {300000, 2800000}, {4000000, 7500000}, {8700000, 11200000}, {12400000, 15900000}, {17100000, 19600000},
};
constexpr uint64_t kLongestSilenceUs = 3500000;
// The longest a read of one scan can wait: the scan is due within a second, a silence it falls
// in keeps it for at most the longest silence, and a second more for the clock's steps and a
// scan that spans two bulk reads. The 30 s stall bound and the pipe's time-out are never reached.
constexpr uint64_t kReadBoundUs = kLongestSilenceUs + 2000000;

struct Row {
  std::vector<std::string> chain;  // bus order
  bool head;                       // the chain's head falls silent, else its last unit
};

class HeldReaderRead : public api_read::EmulatedApiTest {
 protected:
  // The units of `names` recording their first input at one scan a second, one scan a read.
  // The emulated unit that falls silent.
  void Start(const Row& row, std::shared_ptr<qlt::emu::EmulatedUnit>& unit) {
    const auto units = UsePacedBus(row.chain);
    ASSERT_EQ(units.size(), row.chain.size());
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    std::string used(size_t(analog), '0');
    for (const CDevice* d : DaqSingleton->m_module.m_syncOrder) used[size_t(analog - 1 - d->m_firstAnalogIndex)] = '1';
    CloseQueltDevice();
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1, used, std::vector<int>(used.size(), 1))).c_str()), 0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(1), 0);
    const auto& order = DaqSingleton->m_module.m_syncOrder;
    const CDevice* device = row.head ? order.front() : order.back();
    const auto at = std::find(row.chain.begin(), row.chain.end(), device->m_modelName);
    ASSERT_NE(at, row.chain.end());
    unit = units[size_t(at - row.chain.begin())];
  }
};

TEST_F(HeldReaderRead, EveryReadEndsWithinItsBound) {
  const Row rows[] = {
      {{"QLT918"}, true},
      {{"QLT918", "QLT926"}, true},
      {{"QLT918", "QLT926"}, false},
  };
  for (const Row& row : rows) {
    std::string label;
    for (const std::string& n : row.chain) label += n + ",";
    SCOPED_TRACE(label + (row.head ? " head silent" : " last unit silent"));
    std::shared_ptr<qlt::emu::EmulatedUnit> unit;
    Start(row, unit);
    if (HasFatalFailure()) return;
    auto& clock = m_clock.clock();
    const uint64_t t0 = clock.NowUs();
    for (const Silence& q : kSilences) unit->SilentBetween(t0 + q.fromUs, t0 + q.untilUs);
    for (int i = 0; i < 12; ++i) {
      float values[8];
      int scans = 1, marker = -1;
      const uint64_t before = clock.NowUs();
      EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values, 8), 0) << "read " << i;
      EXPECT_EQ(scans, 1) << "read " << i;
      EXPECT_LE(clock.NowUs() - before, kReadBoundUs) << "read " << i;
    }
    // Twelve scans at one a second, the first sampled after the start: the reads ran through the
    // second silence and its end.
    EXPECT_GE(clock.NowUs() - t0, kSilences[1].untilUs) << "the reads ran through a silence and its end";
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
  }
}

}  // namespace held_reader_read

// A read ends within its bounds whatever holds its unit's reader: a QLT918 recording one scan a
// second, alone and as the head or the last unit of a chain, whose link's reader is held in a
// bulk OUT transfer of 2.5 s after every 1.5 s (one write after the other, the reader hardly
// ever free), and which falls silent for 4 s in every other 4 s. Paced on the virtual clock: the
// unit samples on while its reader is held and while it is silent, so every read of one scan
// returns its scan within what the holds and the silence keep it from the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "qltBase/core/ReadWait.h"
#include "qltDAQ.h"

namespace held_reader_read {

constexpr uint64_t kHoldUs = 2500000;
constexpr uint64_t kHoldEveryUs = 1500000;
constexpr uint64_t kSilentUs = 4000000;
// The longest the unit's pauses can keep a scan from the host: a hold the silence begins in,
// the silence, a hold taken between the first bulk read after it and the next (a scan may span
// two), and a scan's second. Bytes come within the hold and the silence: the 30 s stall bound
// is never reached, and the silence ends before the pipe's 5 s time-out.
constexpr uint64_t kReadBoundUs = kHoldUs + kSilentUs + kHoldUs + 2000000;
// How often the helpers look at the virtual clock.
constexpr auto kPoll = std::chrono::microseconds(100);

struct Row {
  std::vector<std::string> chain;  // bus order
  bool head;                       // the chain's head is held and falls silent, else its last unit
};

class HeldReaderRead : public api_read::EmulatedApiTest {
 protected:
  // The units of `names` recording their first input at one scan a second, one scan a read.
  // The held unit's device and emulated unit.
  void Start(const Row& row, CDevice*& device, std::shared_ptr<qlt::emu::EmulatedUnit>& unit) {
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
    device = row.head ? order.front() : order.back();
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
    SCOPED_TRACE(label + (row.head ? " head held" : " last unit held"));
    CDevice* device = nullptr;
    std::shared_ptr<qlt::emu::EmulatedUnit> unit;
    Start(row, device, unit);
    if (HasFatalFailure()) return;
    auto& clock = m_clock.clock();
    const uint64_t t0 = clock.NowUs();
    std::atomic<bool> done{false};
    // How late (virtual time) the helpers acted: they look at the clock between real-time naps,
    // so on a loaded machine the clock can run on before they act, and a hold or a silence comes
    // late or lasts longer. A read's bound grows by what they were late during it.
    std::atomic<uint64_t> late{0};
    const auto noteLate = [&](uint64_t due) {
      const uint64_t now = clock.NowUs();
      if (now > due) late.fetch_add(now - due);
    };
    // The reader's holds: a slow write on its link, the next one 1.5 s after the last began.
    std::thread holder([&] {
      for (uint64_t next = t0; !done.load();) {
        while (!done.load() && clock.NowUs() < next) std::this_thread::sleep_for(kPoll);
        noteLate(next);
        next = clock.NowUs() + kHoldEveryUs;
        unit->SlowBulkOut(1, kHoldUs);
        const uint8_t data[64] = {};
        (void)device->m_usb.UsbDataWritePipe(sizeof data, data);  // withdrawn while the unit is silent
      }
    });
    // Silent in every other 4 s.
    std::thread silencer([&] {
      for (uint64_t n = 1; !done.load(); ++n) {
        while (!done.load() && clock.NowUs() < t0 + n * kSilentUs) std::this_thread::sleep_for(kPoll);
        noteLate(t0 + n * kSilentUs);
        unit->SetSilent(n % 2 == 1);
      }
    });
    for (int i = 0; i < 12; ++i) {
      float values[8];
      int scans = 1, marker = -1;
      const uint64_t before = clock.NowUs();
      const uint64_t lateBefore = late.load();
      EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values, 8), 0) << "read " << i;
      const uint64_t took = clock.NowUs() - before;
      EXPECT_EQ(scans, 1) << "read " << i;
      // Within what the holds and the silence keep a scan from the host when the helpers act on
      // time; a read the helpers' lateness stretches still ends within the documented bound of a
      // read without a byte.
      const uint64_t lateDuring = late.load() - lateBefore;
      EXPECT_LE(took, lateDuring == 0 ? kReadBoundUs : uint64_t{qlt::core::kReadStallMs} * 1000 + lateDuring)
          << "read " << i;
    }
    done = true;
    holder.join();
    silencer.join();
    unit->SetSilent(false);
    EXPECT_GE(clock.NowUs() - t0, 2 * kSilentUs) << "the reads ran through a silence and its end";
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
  }
}

}  // namespace held_reader_read

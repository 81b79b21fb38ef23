// The read path allocates nothing once a recording runs: reads through the C API of one unit
// and of a chain, paced on the virtual clock, so that most reads wait for their scans. This
// program replaces the global operator new with one that counts the calling thread's
// allocations while it reads.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {
// Allocations made by this thread while t_counting is set. Plain thread-locals: reading them
// allocates nothing.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;

void* Allocate(std::size_t n, std::size_t alignment, bool nothrow) {
  if (t_counting) ++t_allocations;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else {
    const std::size_t rounded = (n + alignment - 1) / alignment * alignment;
    p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  }
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}
// Out of line: the compiler, seeing free() inlined where it knows the pointer came from
// operator new, would call the pair mismatched.
[[gnu::noinline]] void Release(void* p) noexcept {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return Allocate(n, 0, false);
}
void* operator new[](std::size_t n) {
  return Allocate(n, 0, false);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, std::size_t(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, std::size_t(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, std::size_t(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, std::size_t(a), true);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace {

constexpr double kRate = 1000;
constexpr int kPerRead = 50;

struct Bus {
  const char* units;   // as QLTDAQ_EMULATE names them
  uint64_t extra = 0;  // inputs recorded beside every unit's first (a module's)
};

class ReadAllocation : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  // Finds the units of `b`, paced on the virtual clock, and starts them recording their first
  // input each (and b.extra) at kRate, kPerRead scans a read. The channels of a scan, 0 on
  // failure.
  int Start(const Bus& b) {
    auto bus = qlt::emu::MakeBusFromNames(b.units);
    if (bus == nullptr || bus->Size() == 0) return 0;
    for (size_t i = 0; i < bus->Size(); ++i) bus->Unit(i)->SetPacing(qlt::emu::StreamPacing::kPaced);
    qlt::usb::SetBackend(bus);
    int model = 0;
    char name[32] = {}, instance[64] = {};
    if (!OpenQueltDevice(nullptr) || FindHardware(&model, name, sizeof name, instance, sizeof instance) != 0) return 0;
    uint64_t mask = b.extra;
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) mask |= uint64_t{1} << unit->m_firstAnalogIndex;
    DaqSingleton->m_settings.m_samplingSpeed = kRate;
    DaqSingleton->m_settings.m_analogMask = mask;
    DaqSingleton->m_settings.m_dacMask = 0;
    DaqSingleton->m_settings.m_digInMask = 0;
    if (StartAcq(kPerRead) != 0) return 0;
    return std::popcount(mask);
  }

  qlt::platform::ScopedVirtualClock m_clock;
};

// Every read of a recording, from its first on: reads that wait for their scans (the stream
// paced on the virtual clock), and reads of scans already there (the host was late). Every
// family alone, a unit with sensor modules, and chains.
TEST_F(ReadAllocation, AReadAllocatesNothingWhileRecording) {
  std::vector<Bus> buses = {{"QLT918,QLT926"},
                            {"QLT918,QLT926,QLT942"},
                            {"QLT738,QLT918,QLT926"},
                            {"QX-VX,QLT610"},
                            {"QX-VX+d+k", uint64_t{3} << 10}};
  for (const char* family : {"QLT918",         "QX-T4N",     "QX-ECG12", "QLT610",     "QLT738",
                             "Corpella",       "QX-NIBP",    "QLT814",   "QLT628",     "QLT724",
                             "PR-610",         "QX-610F",    "UWK910",   "PO2-610",    "QX-EEG",
                             "NeoNatal Mouse", "QX-VX",      "TRELO",    "QX-VX-SKEV", "Morva-Acquisition",
                             "QXR-ECG",        "Quelt Talvo"})
    buses.push_back({family});
  for (const Bus& b : buses) {
    SCOPED_TRACE(b.units);
    const int channels = Start(b);
    ASSERT_GT(channels, 0);
    std::vector<float> values(size_t(kPerRead) * size_t(channels));
    char mark[16] = {};
    uint64_t scansRead = 0;
    for (int i = 0; i < 30; ++i) {
      // Every third read finds its scans there already.
      if (i % 3 == 2) m_clock.clock().Advance(uint64_t(2e6 * kPerRead / kRate));
      int scans = kPerRead, marker = -1;
      t_allocations = 0;
      t_counting = true;
      const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
      t_counting = false;
      ASSERT_EQ(r, 0) << "read " << i;
      EXPECT_EQ(t_allocations, 0u) << "read " << i;
      scansRead += uint64_t(scans);
    }
    EXPECT_EQ(scansRead, 30u * kPerRead);
    TearDown();
  }
}

}  // namespace

// Whatever ends a reading thread, and whatever another thread tears down beside it, the library
// stays whole, on the emulated bus through the C API:
// - a thread reading a chain, ended inside its read's wait by a deferred or an asynchronous
//   cancel, leaves every scan its read had taken from the units to the next read, on another
//   thread, in step across the chain: the scans handed over are those of a recording read with
//   no cancel;
// - a load, a stop then a start, and a load whose settings box is up, each from another thread
//   beside a reader thread that loops reads, cut short at most the one read that waited as the
//   call began; the reader's next read waits behind the call and then reads on; a read from the
//   host's handler under the box runs in full;
// - a child forked while a thread of its parent is inside FindHardware keeps its own search
//   bookkeeping: after its own search and close, its GetSamplingSpeed answers at once.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ReadWait.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"

namespace reader_end_whole {

// Scans a cancelled read asks: more than the units send before the cancel, however late it
// lands (1000 s of scans at 1000 Hz on the virtual clock).
constexpr int kEndlessRead = 1000000;
// Scans each read after a cancel asks.
constexpr int kNextRead = 20;

class ReaderEnd : public api_read::EmulatedApiTest {
 protected:
  // The chain of `names` paced on the virtual clock, found, recording the first input of every
  // unit at `rate`, reads of up to kEndlessRead scans; the values of a scan.
  int StartChain(const std::vector<std::string>& names, double rate) {
    m_units = UsePacedBus(names);
    EXPECT_EQ(m_units.size(), names.size());
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    if (DaqSingleton == nullptr || DaqSingleton->m_module.m_syncOrder.size() != names.size()) return 0;
    CAcquisitionSettings& settings = DaqSingleton->m_settings;
    settings.m_samplingSpeed = rate;
    settings.m_analogMask = 0;
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
      settings.m_analogMask |= uint64_t{1} << unit->m_firstAnalogIndex;
    EXPECT_EQ(StartAcq(kEndlessRead), 0);
    return int(names.size());
  }
  // Lets the units sample for `us` of virtual time and waits until their links hold every scan
  // due by then, so that a read begun next takes scans of every unit before it waits.
  bool SampleAndHandOn(uint64_t us) {
    m_clock.clock().Advance(us);
    return qlt::test::AwaitCondition([this] {
      for (const auto& unit : m_units)
        if (!unit->HostCaughtUp() || unit->BytesHandedOn() < unit->BytesRead()) return false;
      return true;
    });
  }

  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_units;
};

// A read on a thread of its own, of the given cancel type, which the test cancels once it waits.
struct CancelledRead {
  int type = PTHREAD_CANCEL_DEFERRED;
  int width = 0;
  std::atomic<bool> returned{false};
  int status = 0;
  int scans = 0;
  std::vector<float> values;
};

void* ReadUntilCancelled(void* arg) {
  auto* run = static_cast<CancelledRead*>(arg);
  (void)pthread_setcanceltype(run->type, nullptr);
  run->values.assign(size_t(kEndlessRead) * size_t(run->width), 0.0f);
  int marker = -1;
  char mark[16] = {};
  run->scans = kEndlessRead;
  run->status = ReadDataFromDevice(&run->scans, &marker, mark, sizeof mark, run->values.data(), int(run->values.size()));
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  run->returned.store(true);
  return nullptr;
}

// Reads up to `asked` scans on the test's thread; their values joined to `into`.
int ReadOnto(std::vector<float>& into, int asked, int width) {
  std::vector<float> values(size_t(asked) * size_t(width));
  int scans = asked, marker = -1;
  char mark[16] = {};
  const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
  into.insert(into.end(), values.begin(), values.begin() + std::ptrdiff_t(std::max(scans, 0) * width));
  return r;
}

TEST_F(ReaderEnd, ACancelInAChainReadsWaitLosesNoScanAndKeepsTheUnitsInStep) {
#if defined(__SANITIZE_ADDRESS__)
  // The cancel lands in the virtual clock's wait for its pacers; the ASan runtime of Debian 12's
  // compiler then reports its own stack write as the unwind leaves those frames.
  GTEST_SKIP() << "a cancel's unwind out of the virtual clock's frames under ASan";
#endif
  const std::vector<std::vector<std::string>> chains = {{"QLT918", "QLT610"}, {"QLT918", "QLT610", "QLT926"}};
  constexpr int kCancels = 6;
  for (const auto& chain : chains)
    for (const double rate : {100.0, 1000.0})
      for (const int type : {PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS}) {
        SCOPED_TRACE(chain.size() == 2 ? "QLT918,QLT610" : "QLT918,QLT610,QLT926");
        SCOPED_TRACE(std::to_string(int(rate)) + " Hz, " +
                     (type == PTHREAD_CANCEL_DEFERRED ? "deferred" : "asynchronous") + " cancels");
        const int width = StartChain(chain, rate);
        ASSERT_GT(width, 0);
        std::vector<float> handed;
        int cancelledInside = 0;
        for (int c = 0; c < kCancels; ++c) {
          ASSERT_TRUE(SampleAndHandOn(c % 2 == 0 ? 45000 : 7000));
          CancelledRead run;
          run.type = type;
          run.width = width;
          pthread_t thread;
          ASSERT_EQ(pthread_create(&thread, nullptr, &ReadUntilCancelled, &run), 0);
          const bool waits =
              qlt::test::AwaitCondition([&run] { return qlt::core::WaitsUnderWay() > 0 || run.returned.load(); });
          (void)pthread_cancel(thread);
          void* ended = nullptr;
          ASSERT_EQ(pthread_join(thread, &ended), 0);
          ASSERT_TRUE(waits) << "the read never waited";
          if (run.returned.load()) {
            // Returned before the cancel landed (a stalled test thread): its scans were handed over.
            ASSERT_EQ(run.status, 0);
            handed.insert(handed.end(), run.values.begin(),
                          run.values.begin() + std::ptrdiff_t(run.scans * width));
          } else {
            EXPECT_EQ(ended, PTHREAD_CANCELED);
            ++cancelledInside;
          }
          ASSERT_EQ(ReadOnto(handed, kNextRead, width), 0);
        }
        EXPECT_GT(cancelledInside, 0);
        ASSERT_EQ(StopAcq(), 0);

        // The same recording read with no cancel: the same values, scan by scan.
        ASSERT_EQ(StartAcq(kEndlessRead), 0);
        const int scans = int(handed.size()) / width;
        std::vector<float> whole;
        while (int(whole.size()) < scans * width) {
          const int before = int(whole.size());
          ASSERT_EQ(ReadOnto(whole, scans - before / width, width), 0);
          ASSERT_GT(int(whole.size()), before);
        }
        ASSERT_EQ(StopAcq(), 0);
        ASSERT_EQ(whole.size(), handed.size());
        for (size_t v = 0; v < whole.size(); ++v)
          ASSERT_EQ(handed[v], whole[v]) << "scan " << v / size_t(width) << ", unit " << v % size_t(width);
        CloseQueltDevice();
      }
}

// A host's reader thread that loops reads of kLoopScans scans until told to end, reads that find
// no recording included.
constexpr int kLoopScans = 50;

class LoopingReader {
 public:
  struct Read {
    int status;
    int scans;
  };
  LoopingReader() : m_thread([this] { Loop(); }) {}
  ~LoopingReader() {
    m_end.store(true);
    m_thread.join();
  }
  LoopingReader(const LoopingReader&) = delete;
  LoopingReader& operator=(const LoopingReader&) = delete;

  // Waits (AwaitCondition's bound) until `n` reads returned and the next one waits for its scans.
  bool WaitsAfter(size_t n) {
    return qlt::test::AwaitCondition([&] { return Returned() >= n && qlt::core::WaitsUnderWay() > 0; });
  }
  bool ReturnedAtLeast(size_t n) {
    return qlt::test::AwaitCondition([&] { return Returned() >= n; });
  }
  size_t Returned() const {
    std::lock_guard lock(m_mutex);
    return m_reads.size();
  }
  size_t Begun() const { return m_begun.load(); }
  std::vector<Read> Reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
  }

 private:
  void Loop() {
    std::vector<float> values(kLoopScans);
    while (!m_end.load()) {
      int scans = kLoopScans, marker = -1;
      m_begun.fetch_add(1);
      const int r = ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
      std::lock_guard lock(m_mutex);
      m_reads.push_back({r, scans});
    }
  }

  std::atomic<bool> m_end{false};
  std::atomic<size_t> m_begun{0};
  mutable std::mutex m_mutex;
  std::vector<Read> m_reads;
  std::thread m_thread;  // last: it starts once the rest is there
};

// A read the call cut short: what had come (fewer scans than asked), or -3 with none.
bool CutShort(const LoopingReader::Read& r) {
  return (r.status == 0 && r.scans < kLoopScans) || r.status == qlt::kNoData;
}

class TeardownBesideAReader : public ReaderEnd {
 protected:
  void TearDown() override {
    ReaderEnd::TearDown();
    qlt::ui::SetUi(nullptr);
  }
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui = std::make_shared<qlt::ui::ScriptedUi>();
};

TEST_F(TeardownBesideAReader, CutsShortOnlyTheReadThatWaitedAndHoldsTheNextBehindIt) {
  const std::string archive = Archive(api_read::AnalogMember(100, "1", {1}));
  // Settings for more inputs than the unit has: the load shows its box.
  const std::string boxed = Archive(api_read::AnalogMember(100, std::string(32, '1'), std::vector<int>(32, 1)));
  struct Case {
    const char* name;
    std::vector<std::function<int()>> calls;  // each from the test's thread while the reader waits
    bool box;
  };
  const Case cases[] = {
      {"a load", {[&] { return LoadConfiguration(archive.c_str()); }}, false},
      {"a stop then a start", {[] { return StopAcq(); }, [] { return StartAcq(kLoopScans); }}, false},
      {"a load whose box is up", {[&] { return LoadConfiguration(boxed.c_str()); }}, true},
  };
  constexpr int kRounds = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StartChain({"QLT918"}, 100), 1);
    qlt::ui::SetUi(m_ui);
    ASSERT_EQ(StopAcq(), 0);
    ASSERT_EQ(StartAcq(kLoopScans), 0);
    {
      LoopingReader reader;
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(reader.WaitsAfter(reader.Returned()));
        const size_t before = reader.Returned();
        // Under the box, once the read that waited has returned and the next has begun: a read of
        // the handler's own, during which the reader returns nothing.
        bool reachedBox = false;
        size_t duringBox = 0;
        int boxRead = -99, boxScans = -1;
        m_ui->SetWhileShown([&] {
          reachedBox = qlt::test::AwaitCondition(
              [&] { return reader.Returned() > before && reader.Begun() == reader.Returned() + 1; });
          duringBox = reader.Returned();
          std::vector<float> values(5);
          boxScans = 5;
          int marker = -1;
          boxRead = ReadDataFromDevice(&boxScans, &marker, nullptr, 0, values.data(), int(values.size()));
          duringBox = reader.Returned() - duringBox;
        });
        for (const auto& call : c.calls) EXPECT_EQ(call(), 0);
        m_ui->SetWhileShown(nullptr);
        // The reader's first read begun after the calls reads the recording that goes on.
        const size_t next = reader.Begun();
        ASSERT_TRUE(reader.ReturnedAtLeast(next + 1));
        const std::vector<LoopingReader::Read> reads = reader.Reads();
        int cut = 0;
        for (size_t k = before; k <= next; ++k) cut += CutShort(reads[k]) ? 1 : 0;
        EXPECT_LE(cut, int(c.calls.size())) << "round " << round << ": " << next - before
                                            << " reads returned during the calls";
        EXPECT_EQ(reads[next].status, 0) << "round " << round;
        EXPECT_EQ(reads[next].scans, kLoopScans) << "round " << round;
        if (c.box) {
          EXPECT_TRUE(reachedBox) << "round " << round;
          EXPECT_EQ(boxRead, 0) << "round " << round << ": the handler's read runs in full";
          EXPECT_EQ(boxScans, 5);
          EXPECT_EQ(duringBox, 0u) << "the reader waits while the box is up";
        }
      }
      ASSERT_EQ(StopAcq(), 0);
    }
    CloseQueltDevice();
  }
}

}  // namespace reader_end_whole

namespace {

// The parent's search, held at its first control request, while the test forks.
struct HeldSearch {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};

// On the system clock: a child forked while a thread of the parent is inside FindHardware
// searches, closes and asks GetSamplingSpeed, on a virtual clock of its own: the call sleeps not
// at all (it waits for no search, none being under way in the child) and gives -1.
TEST(ReaderEndFork, AChildsSamplingSpeedWaitsForNoSearchOfItsParent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a child forked beside a thread of the parent's: the ASan allocator takes no lock around a fork";
#else
  auto unit = qlt::emu::MakeUnit("QLT918");
  auto childUnit = qlt::emu::MakeUnit("QLT918");
  ASSERT_NE(unit, nullptr);
  ASSERT_NE(childUnit, nullptr);
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  childUnit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  auto childBus = std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{childUnit});
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{unit}));
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  auto held = std::make_shared<HeldSearch>();
  unit->HoldControl([held](const qlt::emu::TransferLimit&) {
    std::unique_lock lock(held->mutex);
    held->held = true;
    held->changed.notify_all();
    held->changed.wait(lock, [&] { return held->released; });
    return true;
  });
  std::thread search([] {
    int model = 0;
    char name[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  });
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->held; }));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    qlt::usb::SetBackend(childBus);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    if (!OpenQueltDevice(nullptr)) _exit(2);
    if (FindHardware(&model, name, sizeof name, instance, sizeof instance) != 0) _exit(3);
    if (!CloseQueltDevice()) _exit(4);
    qlt::platform::VirtualClock clock;
    (void)qlt::platform::SetClock(&clock);
    float maxSpeed = 0, unitValue = 0;
    char flag = 1;
    if (GetSamplingSpeed(&maxSpeed, &unitValue, &flag) != 0) _exit(5);
    if (maxSpeed != -1.0f) _exit(6);
    _exit(clock.TotalSleptUs() == 0 ? 0 : 7);
  }
  int status = -1;
  const pid_t waited = pid > 0 ? waitpid(pid, &status, 0) : -1;
  {
    std::lock_guard lock(held->mutex);
    held->released = true;
  }
  held->changed.notify_all();
  search.join();
  unit->HoldControl(nullptr);
  CloseQueltDevice();
  qlt::usb::SetBackend(nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waited, pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2-4: the child's open, search or close failed; 5, 6: its GetSamplingSpeed; "
                                       "7: it waited for a search";
#endif
}

}  // namespace

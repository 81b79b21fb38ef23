// A host with a read loop on one thread and its UI on another: a call from the UI thread gets
// the library lock after the read holding it, however fast the loop reads again. (A read gives
// the lock up while it waits for its scans; these reads hold it in their driver's own work.)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/ApiTestSupport.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"

namespace qlt::test {
namespace {

// Reads that wait inside the library until the test lets them end, one at a time.
class ReadGate {
 public:
  // Runs inside a read: counts it and waits for its release.
  void Pass() {
    std::unique_lock lock(m_mutex);
    const int mine = ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_released >= mine || m_open; });
  }
  void ReleaseOne() {
    std::lock_guard lock(m_mutex);
    ++m_released;
    m_changed.notify_all();
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  // Waits (a bounded real wait) until `n` reads have entered; false when they did not.
  bool WaitEntered(int n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_entered = 0;
  int m_released = 0;
  bool m_open = false;
};

// One unit with two inputs and an output, recording 10 scans a read.
class OneRecordingUnit : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    TestUnitConfig c;
    c.analogInputs = 2;
    c.stimulatorOutputs = 1;
    Attach({c});
    StartAcquiring(10);
    ASSERT_EQ(m_drivers.size(), 1u);
  }
};

// Each call a UI thread makes while the read loop runs: the getters, a settings load and an
// output call. The read loop's reads each hold the library lock in their driver until released;
// the call runs once the read holding it ends (the next read may begin before it when the call
// had not yet queued), not after an endless run of reads.
TEST_F(OneRecordingUnit, CallFromAnotherThreadRunsAfterTheReadUnderWay) {
  ReadGate gate;
  m_drivers[0]->m_beforeRead = [&gate] { gate.Pass(); };

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<float> values(20);
    while (!stop.load()) {
      int scans = 10, marker = 0;
      ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
    }
  });

  const std::vector<std::function<int()>> calls = {
      [] {
        float speed = 0;
        int channels = 0;
        return GetCurrentSamplingInfo(&speed, &channels);
      },
      [] {
        int a, d, i, o;
        return GetNumChannels(&a, &d, &i, &o);
      },
      [] { return LoadConfiguration("/nonexistent/settings.zip") == 16 ? 0 : -1; },
      [] { return SetAnalogOutputValue(0, 0.5f); },
      [] { return SetDigitalOutput(1); },
  };
  int entered = 1;
  for (size_t k = 0; k < calls.size(); ++k) {
    SCOPED_TRACE(k);
    if (!gate.WaitEntered(entered)) {  // a read holds the library
      ADD_FAILURE() << "the read loop did not read";
      break;
    }
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    const auto waitReturned = [&](std::chrono::milliseconds bound) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, bound, [&] { return returned; });
    };
    std::thread ui([&] {
      EXPECT_EQ(calls[k](), 0);
      std::lock_guard lock(m);
      returned = true;
      cv.notify_all();
    });
    // The call queues behind the read under way (a bounded real wait: it must not get in).
    EXPECT_FALSE(waitReturned(std::chrono::milliseconds(20)));
    // Reads are let end one at a time until the call has run.
    int readsBefore = 0;
    bool ran = false;
    while (readsBefore < 5) {
      gate.ReleaseOne();
      ++readsBefore;
      ++entered;
      if ((ran = waitReturned(std::chrono::milliseconds(300)))) break;
    }
    if (!ran) gate.Open();  // let the loop run freely so that the call ends
    ui.join();
    // The read under way, and at most one more that began before the call had queued.
    EXPECT_TRUE(ran) << "the call waited behind " << readsBefore << " reads";
    EXPECT_LE(readsBefore, 2);
    if (!ran || HasFailure()) break;
  }
  stop = true;
  gate.Open();
  reader.join();
  EXPECT_EQ(StopAcq(), 0);
}

// The UI for a test's length: every prompt (Show(), as a driver raises one) runs `whileShown`
// as the host's own event handlers while it is up.
class HostHandlersInPrompts {
 public:
  explicit HostHandlersInPrompts(std::function<void()> whileShown) {
    auto ui = std::make_shared<qlt::ui::ScriptedUi>();
    ui->SetWhileShown(std::move(whileShown));
    qlt::ui::SetUi(ui);
  }
  ~HostHandlersInPrompts() { qlt::ui::SetUi(nullptr); }
  HostHandlersInPrompts(const HostHandlersInPrompts&) = delete;
  HostHandlersInPrompts& operator=(const HostHandlersInPrompts&) = delete;
  static void Show() { (void)qlt::ui::Ui().MessageBox("a prompt of the read", "read", qlt::ui::kOk, qlt::ui::Icon::kNone); }
};

// A host's event handler that a prompt of the call under way runs (a modal prompt's event loop
// runs the host's handlers) calls the library again: each call runs in full inside the read, and
// the read then ends as it would.
TEST_F(OneRecordingUnit, CallFromAHostCallbackInsideACallRunsInFull) {
  struct Again {
    int info = -1, channels = -1, numChannels = -1, analog = -1, level = -1;
  } again;
  const HostHandlersInPrompts handlers([&] {
    float speed = 0;
    int d = 0, i = 0, o = 0;
    again.info = GetCurrentSamplingInfo(&speed, &again.channels);
    again.numChannels = GetNumChannels(&again.analog, &d, &i, &o);
    again.level = SetAnalogOutputValue(0, 0.5f);
  });
  int callbacks = 0;
  m_drivers[0]->m_beforeRead = [&] {
    if (callbacks++ == 0) HostHandlersInPrompts::Show();
  };
  std::vector<float> values(20);
  int scans = 10, marker = 0;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size())), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(again.info, 0);
  EXPECT_EQ(again.channels, 2);
  EXPECT_EQ(again.numChannels, 0);
  EXPECT_EQ(again.analog, 2);
  EXPECT_EQ(again.level, 0);
  EXPECT_EQ(StopAcq(), 0);
}

// A call that arrives on the thread of a call under way anywhere the library did not hand
// control to host code (a signal handler, a thread-local's destructor, an at_quick_exit
// handler run there) returns at once: true from the open and the close, 7 from every other,
// with no out-value written; the call under way then ends as it would, and so does a call
// from a prompt after it in the same read.
TEST_F(OneRecordingUnit, CallInsideACallWhereNoHostCodeRunsReturnsAtOnce) {
  struct Nested {
    bool open = false, close = false;
    int info = -1, stop = -1, start = -1, level = -1, channels = 12345;
    float speed = -99.0f;
    int fromPrompt = -1;
  } nested;
  const HostHandlersInPrompts handlers([&] { nested.fromPrompt = GetCurrentSamplingInfo(nullptr, nullptr); });
  m_drivers[0]->m_beforeRead = [&] {
    nested.open = OpenQueltDevice(nullptr);
    nested.info = GetCurrentSamplingInfo(&nested.speed, &nested.channels);
    nested.level = SetAnalogOutputValue(0, 0.5f);
    nested.stop = StopAcq();
    nested.start = StartAcq(10);
    nested.close = CloseQueltDevice();
    HostHandlersInPrompts::Show();
    m_drivers[0]->m_beforeRead = nullptr;
  };
  std::vector<float> values(20);
  int scans = 10, marker = 0;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size())), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_TRUE(nested.open);
  EXPECT_TRUE(nested.close);
  for (int r : {nested.info, nested.level, nested.stop, nested.start}) EXPECT_EQ(r, 7);
  EXPECT_EQ(nested.channels, 12345);
  EXPECT_EQ(nested.speed, -99.0f);
  EXPECT_EQ(nested.fromPrompt, 0);
  // The recording the refused stop, start and close never touched goes on.
  scans = 10;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size())), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(StopAcq(), 0);
}

}  // namespace
}  // namespace qlt::test

// A search whose bus changes at fixed steps of it, on the emulated bus and on libusb under
// umockdev: every driver opens the unit the search probed, where it probed it (or the unit it
// flashed, where that came back), and no other unit is sent anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/AcquisitionModule.h"
#include "qltDAQ.h"
#include "usb/UsbTestbed.h"
#include "util/Status.h"

namespace {

namespace fs = std::filesystem;
using qlt::emu::EmulatedUnit;
using qlt::test::UsbTestbed;

enum class BusKind { kEmulated, kLibusb };

// The units of a case at their ports of one bus. On the emulated bus the units sit in port order
// from the start, those plugged later unplugged; under umockdev a unit is added when it is plugged.
class CaseBus {
 public:
  explicit CaseBus(BusKind kind) : m_kind(kind) {
    if (kind == BusKind::kLibusb) {
      m_bed = std::make_unique<UsbTestbed>();
      // ctest runs these under umockdev-wrapper; without it they would test the real bus.
      EXPECT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    } else {
      m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    }
  }
  ~CaseBus() {
    qlt::usb::SetBackend(nullptr);
    m_bed.reset();
  }
  // Puts the unit of catalogue name `name` at `port` (ascending from call to call), plugged now
  // or only at Plug.
  std::shared_ptr<EmulatedUnit> Add(const char* name, int port, bool plugged) {
    auto unit = qlt::emu::MakeUnit(name);
    EXPECT_NE(unit, nullptr) << name;
    if (unit == nullptr) return unit;
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_units.push_back({unit, port, -1});
    if (m_kind == BusKind::kEmulated) {
      m_bus->Add(unit);
      if (!plugged) m_bus->Unplug(m_units.size() - 1);
    } else if (plugged) {
      Plug(m_units.size() - 1);
    }
    return unit;
  }
  // Selects the bus as the process's backend.
  void Use() {
    if (m_kind == BusKind::kEmulated) {
      qlt::usb::SetBackend(m_bus);
    } else {
      qlt::usb::SetBackend(nullptr);
      EXPECT_EQ(qlt::usb::BackendShared()->Name(), "libusb");
    }
  }
  // Plugs unit `i` in, and waits until the bus lists it.
  void Plug(size_t i) {
    Entry& e = m_units[i];
    const size_t listed = Listed();
    if (m_kind == BusKind::kEmulated) {
      m_bus->Replug(i);
    } else {
      e.bedIndex = static_cast<int>(m_added++);
      m_bed->Add(e.unit, 1, {e.port}, e.port + 1);
    }
    WaitListed(listed + 1);
  }
  // Pulls unit `i` out, and waits until the bus no longer lists it.
  void Pull(size_t i) {
    const size_t listed = Listed();
    if (m_kind == BusKind::kEmulated)
      m_bus->Unplug(i);
    else
      m_bed->Pull(static_cast<size_t>(m_units[i].bedIndex));
    WaitListed(listed - 1);
  }
  size_t Listed() const {
    const auto backend = qlt::usb::BackendShared();
    return backend ? backend->CountDevices() : 0;
  }

 private:
  // libusb lists a unit once its own thread has the kernel's uevent.
  void WaitListed(size_t count) const {
    for (int i = 0; i < 5000 && Listed() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Listed(), count);
  }
  struct Entry {
    std::shared_ptr<EmulatedUnit> unit;
    int port;
    int bedIndex;
  };
  BusKind m_kind;
  std::unique_ptr<UsbTestbed> m_bed;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::vector<Entry> m_units;
  size_t m_added = 0;
};

// The library's searches run `hook` at their steps; null: none.
void SetSearchStepHook(SearchStepHook hook) {
  SearchSeams seams = LibrarySearchSeams();
  seams.step = std::move(hook);
  SetLibrarySearchSeams(std::move(seams));
}

// Runs `act` at the search's step `step` (the unit index the search passes, -1 for the listing).
class ScopedStep {
 public:
  ScopedStep(SearchStepKind step, int index, std::function<void()> act) {
    // The search's module runs a copy of the hook: what it did is one flag all copies share.
    SetSearchStepHook([step, index, act, done = std::make_shared<bool>(false)](SearchStepKind s, int i) {
      if (*done || s != step || i != index) return;
      *done = true;
      act();
    });
  }
  ~ScopedStep() { SetSearchStepHook(nullptr); }
};

// A working folder whose firmware folder holds the VU-RA9's main-controller image, and a scripted
// operator whose prompt that the image was downloaded runs `atRestart`.
class FlashScene {
 public:
  FlashScene() {
    m_dir = fs::temp_directory_path() / ("searchplace" + std::to_string(::getpid()));
    fs::create_directories(m_dir / "firmware");
    std::ofstream(m_dir / "firmware" / "JQ9_USBuC_V18.bin", std::ios::binary) << "image";
    m_previous = fs::current_path();
    fs::current_path(m_dir);
    qlt::ui::SetUi(m_ui);
  }
  ~FlashScene() {
    qlt::ui::SetUi(nullptr);
    qlt::platform::SetProcessRunner(nullptr);
    fs::current_path(m_previous);
    fs::remove_all(m_dir);
  }
  void AtRestartPrompt(std::function<void()> act) {
    m_ui->SetWhileShown([this, act, done = std::make_shared<bool>(false)] {
      const auto boxes = m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox);
      if (*done || boxes.empty() || boxes.back().text.find("Firmware was downloaded") == std::string::npos) return;
      *done = true;
      act();
    });
  }

 private:
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui = std::make_shared<qlt::ui::ScriptedUi>();
  fs::path m_dir, m_previous;
};

// dfu-util as a unit in firmware-download mode under umockdev sees it: the listing names
// `devnum`, and a download of it runs `flashed`.
void StandInDfuUtil(int devnum, std::function<void()> flashed) {
  qlt::platform::SetProcessRunner([devnum, flashed](const std::vector<std::string>& argv, uint32_t) {
    qlt::platform::ProcessResult r;
    r.started = true;
    r.exitStatus = 1;
    if (argv.size() == 2 && argv[1] == "-l") {
      r.exitStatus = 0;
      r.out.push_back("Found DFU: [7c31:0207] ver=0200, devnum=" + std::to_string(devnum) +
                      ", cfg=1, intf=0, path=\"1-1\", alt=0, name=\"@Flash\"");
    } else if (argv.size() == 5 && argv[1] == "-n" && argv[2] == std::to_string(devnum)) {
      r.exitStatus = 0;
      flashed();
    }
    return r;
  });
}

struct Found {
  int status = -1;
  int model = 0;
  std::string name;
};

Found Search() {
  Found f;
  char name[96] = {}, instance[32] = {};
  f.status = FindHardware(&f.model, name, sizeof name, instance, sizeof instance);
  f.name = name;
  return f;
}

// The recording starts, and streams from `unit`, not from `newcomer`.
void ExpectStreamsFrom(const EmulatedUnit& unit, const EmulatedUnit* newcomer) {
  float speed = 0;
  int channels = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  ASSERT_GT(channels, 0);
  ASSERT_EQ(StartAcq(50), 0);
  EXPECT_TRUE(unit.Streaming());
  if (newcomer != nullptr) {
    EXPECT_FALSE(newcomer->Streaming());
  }
  EXPECT_EQ(StopAcq(), 0);
}

const char* BusName(BusKind kind) { return kind == BusKind::kEmulated ? "emulated bus" : "libusb"; }

class SearchPlace : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    SetSearchStepHook(nullptr);
    qlt::usb::SetBackend(nullptr);
  }
};

// The bus changes at one step of the search. Whatever changes, a unit the search did not list
// is sent nothing, no unit is sent a restart, the search reports the recorder it probed (or
// leaves it out once it has gone), and the recording streams from it.
TEST_F(SearchPlace, ADriverOpensTheUnitItsSearchProbed) {
  enum class Change { kLowerUnitPlugged, kUnitBeforePulled, kRecorderPulledOnceOpened, kRecorderFlashedElsewhere,
                      kOtherRecorderPlugged };
  struct Case {
    const char* name;
    Change change;
    int model;     // the model the search reports
    size_t units;  // the units the search keeps: none twice
  };
  const Case cases[] = {
      {"a QLT918 plugged at a lower port after the listing", Change::kLowerUnitPlugged, 48, 1},
      {"the QLT610 listed before the recorder pulled", Change::kUnitBeforePulled, 48, 1},
      {"the recorder pulled once the search opened it, a QLT918 after it", Change::kRecorderPulledOnceOpened, 12, 1},
      {"the recorder flashed back at another port, a QLT918 at the next", Change::kRecorderFlashedElsewhere, 48, 2},
      {"another recorder plugged at a lower port after the listing", Change::kOtherRecorderPlugged, 48, 1},
  };
  for (const BusKind kind : {BusKind::kEmulated, BusKind::kLibusb}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(BusName(kind)) + ": " + c.name);
      TearDown();
      // The search's waits (the flash's progress steps) pass on a virtual clock; the recording
      // runs on the process clock.
      auto clock = std::make_unique<qlt::platform::ScopedVirtualClock>();
      FlashScene scene;
      CaseBus bus(kind);
      std::shared_ptr<EmulatedUnit> newcomer, recorder, other, back;
      std::unique_ptr<ScopedStep> step;
      switch (c.change) {
        case Change::kLowerUnitPlugged:
        case Change::kOtherRecorderPlugged:
          newcomer = bus.Add(c.change == Change::kLowerUnitPlugged ? "QLT918" : "VU-RA9", 1, false);
          recorder = bus.Add("VU-RA9", 2, true);
          step = std::make_unique<ScopedStep>(kSearchListed, -1, [&bus] { bus.Plug(0); });
          break;
        case Change::kUnitBeforePulled:
          other = bus.Add("QLT610", 1, true);
          recorder = bus.Add("VU-RA9", 2, true);
          step = std::make_unique<ScopedStep>(kSearchListed, -1, [&bus] { bus.Pull(0); });
          break;
        case Change::kRecorderPulledOnceOpened:
          recorder = bus.Add("VU-RA9", 1, true);
          other = bus.Add("QLT918", 2, true);
          step = std::make_unique<ScopedStep>(kSearchProbed, 0, [&bus] { bus.Pull(0); });
          break;
        case Change::kRecorderFlashedElsewhere: {
          auto dfu = bus.Add("VU-RA9 DFU", 1, true);
          other = bus.Add("QLT918", 2, true);
          back = recorder = bus.Add("VU-RA9", 3, false);
          const auto comeBack = [&bus] {
            bus.Pull(0);
            bus.Plug(2);
          };
          if (kind == BusKind::kLibusb) StandInDfuUtil(5, [] {});
          // The new firmware starts once the operator restarts the unit: it attaches at another port.
          scene.AtRestartPrompt(comeBack);
          (void)dfu;
          break;
        }
      }
      bus.Use();
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      const Found found = Search();
      clock.reset();
      EXPECT_EQ(found.status, 0);
      EXPECT_EQ(found.model, c.model) << found.name;
      step.reset();
      if (newcomer) {
        EXPECT_EQ(newcomer->RequestCount(), 0u) << "a unit the search did not list was sent a request";
        EXPECT_TRUE(newcomer->BulkOut().empty());
      }
      for (const auto& unit : {newcomer, recorder, other}) {
        if (unit) {
          EXPECT_TRUE(unit->RequestsFor('?').empty()) << "a restart nobody asked for";
        }
      }
      ASSERT_NE(DaqSingleton, nullptr);
      size_t recorders = 0;
      for (const auto& d : DaqSingleton->m_module.m_devices) recorders += d->m_model == 48 ? 1u : 0u;
      EXPECT_EQ(recorders, c.model == 48 ? 1u : 0u);
      EXPECT_EQ(DaqSingleton->m_module.m_devices.size(), c.units);
      if (c.model == 48) ExpectStreamsFrom(*recorder, newcomer.get());
      CloseQueltDevice();
    }
  }
}

// A unit plugged at a seeded random step of a search, at a random port: it is never sent a
// restart nor anything else, and the recorder the search listed is found every time.
TEST_F(SearchPlace, AUnitPluggedDuringTheSearchIsLeftForTheNext) {
  std::mt19937 random(93);
  for (int run = 0; run < 50; ++run) {
    const int moment = static_cast<int>(random() % 5);  // listing; probe and driver of unit 0; of unit 1
    const int port = static_cast<int>(random() % 3);    // before, between or after the listed units
    const char* model = random() % 2 ? "VU-RA9" : "QLT918";
    SCOPED_TRACE("run " + std::to_string(run) + ": a " + model + " at port " + std::to_string(port) + ", moment " +
                 std::to_string(moment));
    TearDown();
    qlt::platform::ScopedVirtualClock clock;
    CaseBus bus(BusKind::kEmulated);
    std::shared_ptr<EmulatedUnit> newcomer, recorder;
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
      if (p == port) {
        at = static_cast<size_t>(p);  // the units before it: one a port passed
        newcomer = bus.Add(model, 2 * p + 1, false);
      }
      if (p == 0) bus.Add("QLT610", 2, true);
      if (p == 1) recorder = bus.Add("VU-RA9", 4, true);
    }
    const SearchStepKind kinds[] = {kSearchListed, kSearchProbed, kSearchMade, kSearchProbed, kSearchMade};
    const ScopedStep step(kinds[moment], moment == 0 ? -1 : (moment - 1) / 2, [&bus, at] { bus.Plug(at); });
    bus.Use();
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(Search().status, 0);
    EXPECT_EQ(newcomer->RequestCount(), 0u);
    EXPECT_TRUE(newcomer->RequestsFor('?').empty());
    ASSERT_NE(DaqSingleton, nullptr);
    size_t recorders = 0;
    for (const auto& d : DaqSingleton->m_module.m_devices) recorders += d->m_model == 48 ? 1u : 0u;
    EXPECT_EQ(recorders, 1u);
    EXPECT_TRUE(recorder->RequestsFor('?').empty());
    CloseQueltDevice();
  }
}

}  // namespace

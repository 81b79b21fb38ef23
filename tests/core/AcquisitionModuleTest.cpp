#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/AcquisitionModule.h"
#include "support/TestDevices.h"
#include "util/Status.h"
#include "support/FileText.h"

namespace {

using qlt::test::EmulatedTestUnit;
using qlt::test::Journal;
using qlt::test::ScopedBus;
using qlt::test::ScopedTestFactory;
using qlt::test::TestUnitConfig;
using qlt::ui::ScriptedUi;

const char kMultipleMasters[] = "Multiple Master devices found. Please Check the Sync In and Sync Out Connections.";

// A bus of test units, the test driver factory and a scripted UI.
class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() { qlt::ui::SetUi(m_ui); }
  ~ModuleTest() override { qlt::ui::SetUi(nullptr); }

  std::shared_ptr<EmulatedTestUnit> AddUnit(uint16_t pid, TestUnitConfig config = {}, std::string name = "") {
    auto unit = std::make_shared<EmulatedTestUnit>(pid, std::move(config), std::move(name), m_journal);
    m_bus.bus().Add(unit);
    m_units.push_back(unit);
    return unit;
  }
  int LogCount() const { return static_cast<int>(m_ui->Prompts(ScriptedUi::Kind::kLog).size()); }

  std::shared_ptr<ScriptedUi> m_ui = std::make_shared<ScriptedUi>();
  std::shared_ptr<Journal> m_journal = std::make_shared<Journal>();
  ScopedBus m_bus;
  std::vector<std::shared_ptr<EmulatedTestUnit>> m_units;
  CAcquisitionModule m_module;
  ScopedTestFactory m_factory{m_module};
};

TEST_F(ModuleTest, SingleMasterBuildsTheChainFromItsAnswers) {
  auto u0 = AddUnit(qlt::test::kPidSyncClass2);
  auto u1 = AddUnit(qlt::test::kPidSyncClass2);
  auto u2 = AddUnit(qlt::test::kPidSyncClass2);
  // Answers in call order: group set-up, master query, chain passes.
  u0->QueueSyncAnswers({false, true, false});  // answers false once unit 2's output is on
  u1->QueueSyncAnswers({false, true, true});   // answers true in the last pass: the chain's end
  u2->QueueSyncAnswers({false, false});        // the only master candidate

  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.m_deviceCount, 3);
  CDevice* d0 = m_module.m_devices[0].get();
  CDevice* d1 = m_module.m_devices[1].get();
  CDevice* d2 = m_module.m_devices[2].get();
  EXPECT_EQ(m_module.m_syncOrder, (std::vector<CDevice*>{d2, d0, d1}));
  EXPECT_EQ(m_module.m_master, d0);  // the first found stays master
  EXPECT_EQ(m_module.m_masterModel, 16);
  EXPECT_EQ(d2->m_syncRole, kSyncMaster);
  EXPECT_EQ(d0->m_syncRole, kSyncMiddleSlave);
  EXPECT_EQ(d1->m_syncRole, kSyncLastSlave);
  EXPECT_EQ(d2->m_chainIndex, 0);
  EXPECT_EQ(d0->m_chainIndex, 1);
  EXPECT_EQ(d1->m_chainIndex, 2);
  EXPECT_TRUE(d2->m_isFirst && !d2->m_isLast);
  EXPECT_TRUE(!d1->m_isFirst && d1->m_isLast);
  EXPECT_EQ(LogCount(), 0);

  // Sync outputs go on for the chained units but not for the end; every chained unit is
  // released with (false, false, false) at the end.
  auto outputs = [](const EmulatedTestUnit& u) {
    int n = 0;
    for (const auto& r : u.SyncRequests()) n += r.out ? 1 : 0;
    return n;
  };
  EXPECT_EQ(outputs(*u2), 1);
  EXPECT_EQ(outputs(*u0), 1);
  EXPECT_EQ(outputs(*u1), 0);
  for (const auto& u : {u0, u1, u2}) {
    const auto last = u->SyncRequests().back();
    EXPECT_FALSE(last.out || last.enable || last.query);
  }
}

struct MastersCase {
  uint16_t firstPid;
  uint16_t lastPid;
  bool logged;
};
class MultipleMastersTest : public ModuleTest, public ::testing::WithParamInterface<MastersCase> {};

TEST_P(MultipleMastersTest, LogsOnlyWhenTheSearchEndsWithASyncFamily) {
  AddUnit(GetParam().firstPid);
  AddUnit(GetParam().lastPid);  // both answer false to the master query
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.m_deviceCount, 2);
  CDevice* d0 = m_module.m_devices[0].get();
  CDevice* d1 = m_module.m_devices[1].get();
  EXPECT_EQ(m_module.m_syncOrder, (std::vector<CDevice*>{d0, d1}));
  EXPECT_EQ(d0->m_syncRole, kSyncMaster);
  EXPECT_EQ(d1->m_syncRole, kSyncAlone);
  const auto logs = m_ui->Prompts(ScriptedUi::Kind::kLog);
  if (GetParam().logged) {
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, kMultipleMasters);
  } else {
    EXPECT_TRUE(logs.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncClasses, MultipleMastersTest,
    ::testing::Values(MastersCase{qlt::test::kPidSyncClass0, qlt::test::kPidSyncClass2, true},
                      MastersCase{qlt::test::kPidSyncClass2, qlt::test::kPidSyncClass0, false},
                      // the 52/53 codes keep the class of the unit before them
                      MastersCase{qlt::test::kPidSyncClass1, qlt::test::kPidKeepSyncClass, true},
                      MastersCase{qlt::test::kPidSyncClass0, qlt::test::kPidKeepSyncClass, false}));

TEST_F(ModuleTest, CodeWithoutDriverOrUnknownProductEndsTheSearch) {
  for (uint16_t stopper : {qlt::test::kPidNoDriverClass, qlt::test::kPidNotInTable}) {
    SCOPED_TRACE(stopper);
    qlt::test::ScopedBus bus;
    bus.bus().Add(std::make_shared<EmulatedTestUnit>(qlt::test::kPidSyncClass0, TestUnitConfig{}));
    bus.bus().Add(std::make_shared<EmulatedTestUnit>(stopper, TestUnitConfig{}));
    bus.bus().Add(std::make_shared<EmulatedTestUnit>(qlt::test::kPidSyncClass0, TestUnitConfig{}));
    ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
    EXPECT_EQ(m_module.m_deviceCount, 1);
    EXPECT_EQ(m_module.m_devices.size(), 1u);
    EXPECT_EQ(m_module.m_syncOrder.size(), 1u);
  }
}

// A unit its driver rejects at initialisation (model -1 afterwards) is kept aside: the others
// are ordered, numbered and given a master as if it were absent, its sync class included, and
// it is never asked for its sync.
TEST_F(ModuleTest, UnitRejectedByItsDriverTakesNoPartInTheChain) {
  class Rejecting : public qlt::test::CTestDevice {
   public:
    using CTestDevice::CTestDevice;
    qlt::CheckedStatus InitializeDevice() override {
      (void)CTestDevice::InitializeDevice();  // the unit is rejected below whatever it gives
      m_model = -1;
      return qlt::kNoUnit;
    }
  };
  for (const int rejectedAt : {0, 2}) {
    SCOPED_TRACE(rejectedAt);
    m_units.clear();
    qlt::test::ScopedBus bus;
    std::vector<std::shared_ptr<EmulatedTestUnit>> units;
    for (int i = 0; i < 3; ++i) {
      // The rejected unit is of a family with sync support; the others are not.
      const uint16_t pid = i == rejectedAt ? qlt::test::kPidSyncClass2 : qlt::test::kPidSyncClass0;
      units.push_back(std::make_shared<EmulatedTestUnit>(pid, TestUnitConfig{}));
      bus.bus().Add(units.back());
    }
    int built = 0;
    ScopedTestFactory factory(m_module, [&](int, const FoundUnit& unit) -> std::unique_ptr<CDevice> {
      if (built++ == rejectedAt) return std::make_unique<Rejecting>(unit);
      return std::make_unique<qlt::test::CTestDevice>(unit);
    });
    const int logsBefore = LogCount();
    ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
    ASSERT_EQ(m_module.m_devices.size(), 2u);
    EXPECT_EQ(m_module.m_deviceCount, 2);
    ASSERT_EQ(m_module.m_rejectedDevices.size(), 1u);
    EXPECT_EQ(m_module.m_rejectedDevices[0]->m_usbIndex, rejectedAt);
    EXPECT_EQ(m_module.m_master, m_module.m_devices[0].get());
    EXPECT_EQ(m_module.m_masterModel, m_module.m_devices[0]->m_model);
    EXPECT_NE(m_module.m_masterModel, -1);
    EXPECT_EQ(m_module.m_syncOrder,
              (std::vector<CDevice*>{m_module.m_devices[0].get(), m_module.m_devices[1].get()}));
    EXPECT_EQ(LogCount(), logsBefore);  // two masters among units without sync: no message
    EXPECT_TRUE(units[size_t(rejectedAt)]->SyncRequests().empty());
  }
}

TEST_F(ModuleTest, OutOfMemoryDuringTheSearchKeepsTheUnitsFoundWithoutMaster) {
  AddUnit(qlt::test::kPidSyncClass0);
  AddUnit(qlt::test::kPidSyncClass0);
  int built = 0;
  ScopedTestFactory failing(m_module, [&](int, const FoundUnit& unit) -> std::unique_ptr<CDevice> {
    if (++built == 2) throw std::bad_alloc();
    return std::make_unique<qlt::test::CTestDevice>(unit);
  });
  EXPECT_EQ(m_module.FindDevices(), qlt::kOutOfMemory);
  EXPECT_EQ(m_module.m_devices.size(), 1u);
  EXPECT_EQ(m_module.m_master, nullptr);
  EXPECT_TRUE(m_module.m_syncOrder.empty());
}

TEST_F(ModuleTest, OneUnitIsFirstLastAndAloneAfterExport) {
  AddUnit(qlt::test::kPidSyncClass2, {4, 2, 0, 0, "B0123"});
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.m_syncOrder.size(), 1u);
  CAcquisitionSettings settings;
  EXPECT_EQ(m_module.GetDeviceAcquisitionSettings(settings), qlt::kOk);
  CDevice* d = m_module.m_syncOrder[0];
  EXPECT_TRUE(d->m_isFirst && d->m_isLast);
  EXPECT_EQ(d->m_syncRole, kSyncAlone);
  EXPECT_EQ(d->GetInstanceName(), "B0123");
  EXPECT_EQ(settings.m_numAnalogInputs, 4);
}

TEST_F(ModuleTest, TraceLinesOfSearchExportAndSetUp) {
  AddUnit(qlt::test::kPidSyncClass2, {4, 2, 0, 0, "B0123"});
  const std::string path = qlt::test::ProcessTempPath("core_module_trace.txt");
  std::remove(path.c_str());
  qlt::platform::SetTraceLogPath(path);
  CAcquisitionSettings settings;
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.GetDeviceAcquisitionSettings(settings), qlt::kOk);
  settings.m_analogMask = 0x1;
  ASSERT_EQ(m_module.DeviceSetup(settings), qlt::kOk);
  m_module.m_master->m_model = 999;  // the unit at its index is no longer of its model
  EXPECT_EQ(m_module.m_master->CheckDevice(), qlt::kNoUnit);
  qlt::platform::SetTraceLogPath("");

  // The core's own lines, in order (the link's lines between them are left out).
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CAcquisitionModule::", 0) == 0 || line.rfind("CDevice::", 0) == 0) lines.push_back(line + "\n");
  const std::string g = "CAcquisitionModule::GetDeviceAcquisitionSettings ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CAcquisitionModule::FindDevices() entered\n",
                       "CDevice::FindDevice() entered\n",  // index 0: the unit
                       "CDevice::FindDevice() entered\n",  // index 1: nothing, the search ends
                       g + "\n",
                       g + "GetDeviceAcquisitionSettings begin\n",
                       g + "GetDeviceAcquisitionSettings end\n",
                       g + "exit OK\n",
                       "CAcquisitionModule::DeviceSetup() entered\n",
                       "CAcquisitionModule::DeviceSetup() setting device\n",
                       "CDevice::DeviceSetup() entered\n",
                       "CDevice::CheckDevice() if model != m_model\n",
                   }));
}

TEST_F(ModuleTest, WithoutAUnitEveryOperationButTheSearchReturns7) {
  EXPECT_EQ(m_module.FindDevices(), qlt::kOk);
  EXPECT_EQ(m_module.m_master, nullptr);
  EXPECT_TRUE(m_module.m_syncOrder.empty());
  CAcquisitionSettings settings;
  EXPECT_EQ(m_module.DeviceSetup(settings), qlt::kNoUnit);
  EXPECT_EQ(m_module.GetDeviceAcquisitionSettings(settings), qlt::kNoUnit);
  EXPECT_EQ(m_module.FireAnalogOutputs(~0u, true), qlt::kNoUnit);
  EXPECT_EQ(m_module.StartDevices(true), qlt::kNoUnit);
}

TEST_F(ModuleTest, NewSearchDropsTheRecordsLinksToTheOldChannels) {
  AddUnit(qlt::test::kPidSyncClass0, {2, 1, 1, 0, "S1"});
  CAcquisitionSettings settings;
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.GetDeviceAcquisitionSettings(settings), qlt::kOk);
  ASSERT_NE(settings.m_analogInputSettings.at(0).m_hardwareChannel, nullptr);
  ASSERT_NE(settings.m_dacOutputSettings.at(0).m_hardwareChannel, nullptr);
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);  // deletes the units
  for (const auto* list : {&settings.m_analogInputSettings, &settings.m_dacOutputSettings,
                           &settings.m_digitalInputSettings})
    for (const auto& record : *list) EXPECT_EQ(record.m_hardwareChannel, nullptr);
  // Growing the lists copies the records; nothing may follow a stale link.
  settings.m_numAnalogInputs = 80;
  settings.AdjustChannelLists(false);
}

// Three units in discovery order A, B, C (no single master), each with channels enabled.
class StartTest : public ModuleTest {
 protected:
  void SetUp() override {
    for (const char* name : {"A", "B", "C"}) AddUnit(qlt::test::kPidSyncClass0, {2, 1, 0, 0, "S"}, name);
    ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
    ASSERT_EQ(m_module.GetDeviceAcquisitionSettings(m_settings), qlt::kOk);
    m_settings.m_analogMask = 0x3F;
    m_settings.m_samplingSpeed = 100;
    ASSERT_EQ(m_module.DeviceSetup(m_settings), qlt::kOk);
    m_journal->Clear();
  }
  // The module's destructor deletes the units while they stream: each stops its stream first.
  CAcquisitionSettings m_settings;
};

TEST_F(StartTest, SetsUpThenStartsFromTheLastSlaveToTheMaster) {
  EXPECT_EQ(m_module.StartDevices(false), qlt::kOk);
  EXPECT_EQ(m_journal->Entries(),
            (std::vector<std::string>{"C:setup", "B:setup", "A:setup", "C:start", "B:start", "A:start"}));
  EXPECT_EQ(m_settings.m_deviceName, "QLT918:QLT918:QLT918:");
}

// The units set up before the failing one, and the failing one, are stopped.
TEST_F(StartTest, FailingSetUpOfTheMiddleUnitStartsNothing) {
  m_units[1]->FaultRequest(qlt::test::kReqStreamSetup, qlt::emu::ControlFault::kFail);
  EXPECT_EQ(m_module.StartDevices(true), qlt::kRequestFailed);
  EXPECT_EQ(m_journal->Entries(), (std::vector<std::string>{"C:setup", "C:stop", "B:stop"}));
}

TEST_F(StartTest, ResetsRepeatFactorAndDigitalOutputsBeforeEachStart) {
  for (CDevice* d : m_module.m_syncOrder) {
    d->m_repeatFactor = 5;
    d->m_digitalOutputs = 0xFF;
  }
  ASSERT_EQ(m_module.StartDevices(false), qlt::kOk);
  for (CDevice* d : m_module.m_syncOrder) {
    EXPECT_EQ(d->m_repeatFactor, 1);
    EXPECT_EQ(d->m_digitalOutputs, 0);
  }
}

// A send over the chain that throws (no memory for a step) still ends the output call on every
// unit: no link keeps returning its later steps once queued.
TEST_F(ModuleTest, ASendThatThrowsEndsTheOutputCallOnEveryUnit) {
  AddUnit(qlt::test::kPidSyncClass0, {1, 2, 0, 0, "S0"});
  AddUnit(qlt::test::kPidSyncClass0, {1, 2, 0, 0, "S1"});
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  ASSERT_EQ(m_module.m_syncOrder.size(), 2u);
  int lost = 0;
  EXPECT_THROW(m_module.RunOutputCall([] { throw std::bad_alloc(); }, [&](CDevice&, int) { ++lost; }), std::bad_alloc);
  EXPECT_EQ(lost, 0) << "the call that threw reports nothing";
  for (const CDevice* unit : m_module.m_syncOrder) EXPECT_FALSE(unit->m_usb.OutputCallOpen());
}

TEST_F(ModuleTest, FireAnalogOutputsShiftsTheGlobalMaskToEachUnit) {
  auto u0 = AddUnit(qlt::test::kPidSyncClass0, {1, 2, 0, 0, "S0"});
  auto u1 = AddUnit(qlt::test::kPidSyncClass0, {1, 2, 0, 0, "S1"});
  auto u2 = AddUnit(qlt::test::kPidSyncClass0, {1, 2, 0, 0, "S2"});
  ASSERT_EQ(m_module.FindDevices(), qlt::kOk);
  CAcquisitionSettings settings;
  ASSERT_EQ(m_module.GetDeviceAcquisitionSettings(settings), qlt::kOk);
  for (CDevice* d : m_module.m_syncOrder) d->m_enabled = true;
  ASSERT_EQ(m_module.m_syncOrder[1]->m_firstDacIndex, 2);
  // A unit whose outputs start at 32 or later has none in a 32-bit mask.
  m_module.m_syncOrder[2]->m_firstDacIndex = 32;

  // Only the unit whose outputs the mask names is asked.
  EXPECT_EQ(m_module.FireAnalogOutputs(0b1100, true), qlt::kOk);
  EXPECT_TRUE(u0->OutputLoads().empty());
  ASSERT_EQ(u1->OutputLoads().size(), 1u);
  EXPECT_EQ(u1->OutputLoads()[0].mask, 0b11u);
  EXPECT_TRUE(u1->OutputLoads()[0].fire);
  EXPECT_TRUE(u1->OutputLoads()[0].loadOnly);
  EXPECT_TRUE(u2->OutputLoads().empty());
  EXPECT_EQ(m_module.FireAnalogOutputs(0xFFFFFFFFu, true), qlt::kOk);
  ASSERT_EQ(u0->OutputLoads().size(), 1u);
  EXPECT_EQ(u0->OutputLoads()[0].mask, 0b11u);
  EXPECT_EQ(u1->OutputLoads().size(), 2u);
  EXPECT_TRUE(u2->OutputLoads().empty());

  // Disabled units are skipped.
  m_module.m_syncOrder[0]->m_enabled = false;
  EXPECT_EQ(m_module.FireAnalogOutputs(0b101, false), qlt::kOk);
  EXPECT_EQ(u0->OutputLoads().size(), 1u);
  ASSERT_EQ(u1->OutputLoads().size(), 3u);
  EXPECT_EQ(u1->OutputLoads()[2].mask, 0b1u);
  EXPECT_FALSE(u1->OutputLoads()[2].loadOnly);
}

}  // namespace

namespace {

TEST_F(StartTest, StartedUnitsDeliverTheirSignalThroughTheTestDriver) {
  ASSERT_EQ(m_module.StartDevices(false), qlt::kOk);
  CDevice* master = m_module.m_syncOrder.front();
  std::vector<float> out(2 * 10, -99.0f);
  int scans = 10;
  int marker = 0;
  int keepWaiting = 1;
  std::string mark = "x";
  ASSERT_EQ(master->ReadData(out.data(), static_cast<int>(out.size()), &scans, &marker, &keepWaiting, &mark),
            qlt::kOk);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(marker, -1);
  EXPECT_TRUE(mark.empty());
  // The test driver's mode: -5..5 V over raw 0..65535.
  for (int s = 0; s < scans; ++s)
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(out[size_t(s) * 2 + size_t(c)], -5.0 + 10.0 * qlt::test::TestSignalWord(c) / 65535.0, 1e-4);
}

}  // namespace

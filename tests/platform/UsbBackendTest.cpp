#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/TestUnit.h"
#include "platform/Trace.h"
#include "support/FileText.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ModelCodes.h"

using namespace qlt;

namespace {

// Restores the default selection and the environment after a test.
struct BackendGuard {
  ~BackendGuard() {
    unsetenv("QLTDAQ_EMULATE");
    usb::SetBackend(nullptr);
    platform::SetTraceLogPath("");
  }
};

}  // namespace

// Without a unit (or without USB access at all) the libusb backend finds nothing and fails
// cleanly.
TEST(LibusbBackend, NoUnitAttached) {
  auto backend = usb::MakeLibusbBackend();
  EXPECT_EQ(backend->Name(), "libusb");
  EXPECT_EQ(backend->CountDevices(), 0u);
  EXPECT_EQ(backend->Open(0), nullptr);
  EXPECT_EQ(backend->Open(size_t(-1)), nullptr);
  EXPECT_EQ(backend->CountDevices(), 0u);
}

TEST(BackendSelection, EmulateNamesBuildABusInOrder) {
  BackendGuard guard;
  const std::string trace = qlt::test::ProcessTempPath("backend_selection_trace.txt");
  platform::SetTraceLogPath(trace);
  platform::TraceTruncate();

  setenv("QLTDAQ_EMULATE", " QLT926,NOPE,QLT918 ,,Quelt Talvo", 1);
  usb::SetBackend(nullptr);
  usb::UsbBackend& b = usb::Backend();
  EXPECT_EQ(b.Name(), "emulated");
  ASSERT_EQ(b.CountDevices(), 3u);
  const uint16_t expected[] = {0x0106, 0x0105, 0x0116};
  for (size_t i = 0; i < 3; ++i) {
    auto dev = b.Open(i);
    usb::DeviceDescriptor d;
    ASSERT_TRUE(dev && dev->GetDeviceDescriptor(d));
    EXPECT_EQ(d.VendorId(), usb::kVendorId);
    EXPECT_EQ(d.ProductId(), expected[i]) << i;
  }
  EXPECT_NE(qlt::test::ReadTextFile(trace).find("\"NOPE\""), std::string::npos);

  // The selection is kept until the next SetBackend(nullptr).
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  EXPECT_EQ(usb::Backend().CountDevices(), 3u);
  usb::SetBackend(nullptr);
  EXPECT_EQ(usb::Backend().CountDevices(), 1u);

  unsetenv("QLTDAQ_EMULATE");
  usb::SetBackend(nullptr);
  EXPECT_EQ(usb::Backend().Name(), "libusb");

  // An installed backend wins over the environment.
  setenv("QLTDAQ_EMULATE", "QLT918", 1);
  auto mine = std::make_shared<emu::EmulatedBus>();
  usb::SetBackend(mine);
  EXPECT_EQ(usb::BackendShared(), mine);
}

TEST(BackendSelection, ConcurrentUseAndReplacement) {
  BackendGuard guard;
  auto bus = std::make_shared<emu::EmulatedBus>();
  bus->Add(std::make_shared<emu::TestUnit>(0x0105));
  std::thread user([] {
    for (int i = 0; i < 200; ++i) {
      auto b = usb::BackendShared();
      (void)b->CountDevices();
    }
  });
  for (int i = 0; i < 200; ++i) usb::SetBackend(i % 2 ? nullptr : bus);
  user.join();
}

TEST(Registry, ModelNamesMapToProductIds) {
  struct Case {
    const char* name;
    int productId;  // -1: none
  };
  const Case cases[] = {
      {"QLT918", 0x0105},      {"QLT926", 0x0106},   {"TRELO", 0x0124},  {"914", 0x0101},
      {"Quelt Talvo", 0x0116}, {"Corpella", 0x011B}, {"VU-RA9-S", 0x0208}, {"Morva-Control", 0x8012},
      {"QLT614", -1},          {"FILE", -1},         {"QX-HL-7", -1},    {"qlt918", -1}, {"", -1},
  };
  for (const auto& c : cases) {
    auto pid = emu::ProductIdForModel(c.name);
    EXPECT_EQ(pid ? int(*pid) : -1, c.productId) << c.name;
    auto unit = emu::MakeUnit(c.name);
    EXPECT_EQ(unit != nullptr, c.productId >= 0) << c.name;
    if (unit) {
      EXPECT_EQ(unit->ProductId(), c.productId) << c.name;
    }
  }
}

// The registry's names and product ids agree with the model catalog and the product-id table:
// a name yields the product id of its lowest model code that has one.
TEST(Registry, AgreesWithTheCatalogAndTheProductIdTable) {
  size_t count = 0;
  const ProductIdEntry* table = ProductIdTable(&count);
  ASSERT_NE(table, nullptr);
  std::map<std::string, int> expected;  // name -> product id, -1 none
  for (const auto& [code, name] : DeviceModelCatalog()) {
    int pid = -1;
    for (size_t i = 0; i < count; ++i)
      if (table[i].model == code) pid = table[i].productId;
    auto it = expected.find(name);
    if (it == expected.end()) expected[name] = pid;
    else if (it->second < 0) it->second = pid;
  }
  ASSERT_FALSE(expected.empty());
  for (const auto& [name, pid] : expected) {
    auto got = emu::ProductIdForModel(name);
    EXPECT_EQ(got ? int(*got) : -1, pid) << name;
  }
}

// Every emulated unit takes bulk transfers on its model's pipes, those of the product-id table.
TEST(Registry, UnitPipesAgreeWithTheProductIdTable) {
  size_t count = 0;
  const ProductIdEntry* table = ProductIdTable(&count);
  for (size_t i = 0; i < count; ++i) {
    const emu::BulkPipes pipes = emu::BulkPipesOf(table[i].productId);
    EXPECT_EQ(pipes.in, table[i].inPipe) << std::hex << table[i].productId;
    EXPECT_EQ(pipes.out, table[i].outPipe) << std::hex << table[i].productId;
  }
}

// The udev rule grants access to every product id of the table: to seat users (uaccess) and
// to the plugdev group.
TEST(UdevRule, CoversEveryProductId) {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::string rules = qlt::test::ReadTextFile((root / "packaging" / "70-qltdaq.rules").string());
  ASSERT_FALSE(rules.empty());
  size_t count = 0;
  const ProductIdEntry* table = ProductIdTable(&count);
  for (size_t i = 0; i < count; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "ATTR{idVendor}==\"7c31\", ATTR{idProduct}==\"%04x\", MODE=\"0660\", GROUP=\"plugdev\", "
                  "TAG+=\"uaccess\"\n",
                  table[i].productId);
    EXPECT_NE(rules.find(line), std::string::npos) << line;
  }
}

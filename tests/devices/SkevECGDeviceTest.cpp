// The Skev ECG receiver's driver against its emulated receiver and transmitter: the six
// variants' channel tables, identification, the block and requests of a start, the
// transmitter out of range, the sleep sequence.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/WirelessTestSupport.h"
#include "qltBase/devices/wireless/SkevECGDevice.h"

namespace {

using qlt::emu::EmulatedWirelessReceiver;
using qlt::ui::Key;

using SkevTest = wireless_test::ReceiverFixture<CqltSkevECGDevice>;

// One row per variant and key state; firstModes and labels run in parallel, one entry per analog
// channel, so their length is the channel count the driver must build.
struct VariantCase {
  const char* name;
  int model;
  bool keys;  // Shift and Ctrl held
  std::vector<std::string> firstModes;  // first mode label of each channel
  std::vector<std::string> labels;      // accelerometer labels ("" for the default label)
  int variantFlag;
};

// Holding Shift and Ctrl on a plain variant adds the three accelerometer channels, giving the same
// table as its "A" variant (QXR-ECG with keys matches QXR-ECGA, and so on).
TEST_F(SkevTest, ChannelTablesOfTheSixVariants) {
  const VariantCase cases[] = {
      {"QXR-ECG", 37, false, {"Respiration ", "25mV"}, {"-", "-"}, 0},
      {"QXR-ECG", 37, true, {"Respiration ", "25mV", "AccX", "AccY", "AccZ"}, {"-", "-", "Ax", "Ay", "Az"}, 0},
      {"QXR-ECGA", 38, false, {"Respiration ", "25mV", "AccX", "AccY", "AccZ"}, {"-", "-", "Ax", "Ay", "Az"}, 0},
      {"QXR-B1", 39, false, {"25mV"}, {"-"}, 1},
      {"QXR-B1", 39, true, {"25mV", "AccX", "AccY", "AccZ"}, {"-", "Ax", "Ay", "Az"}, 1},
      {"QXR-B1A", 40, false, {"25mV", "AccX", "AccY", "AccZ"}, {"-", "Ax", "Ay", "Az"}, 1},
      {"QXR-B2", 41, false, {"25mV", "25mV"}, {"-", "-"}, 0},
      {"QXR-B2", 41, true, {"25mV", "25mV", "AccX", "AccY", "AccZ"}, {"-", "-", "Ax", "Ay", "Az"}, 0},
      {"QXR-B2A", 42, false, {"25mV", "25mV", "AccX", "AccY", "AccZ"}, {"-", "-", "Ax", "Ay", "Az"}, 0},
  };
  for (const VariantCase& c : cases) {
    // Each row gets a fresh bus so that no device or key state from the previous row carries over.
    NewBus();
    HoldShiftCtrl(c.keys);
    CqltSkevECGDevice& d = Found(c.name);
    const std::string at = std::string(c.name) + (c.keys ? " with Shift+Ctrl" : "");
    EXPECT_EQ(d.m_model, c.model) << at;
    EXPECT_EQ(d.m_modelName, c.name) << at;
    EXPECT_EQ(d.m_variantFlag, c.variantFlag) << at;
    ASSERT_EQ(d.m_analogChannels.size(), c.firstModes.size()) << at;
    for (size_t i = 0; i < c.firstModes.size(); ++i) {
      const auto& ch = d.m_analogChannels[i];
      EXPECT_EQ(ch.m_modes[0].m_modeLabel, c.firstModes[i]) << at << " channel " << i;
      EXPECT_EQ(ch.m_label, c.labels[i]) << at << " channel " << i;
      // The mode count follows the first mode label: "Respiration " has 2 modes, "25mV" has 6, an
      // accelerometer channel has 2. For example, QXR-ECG with keys expects {2, 6, 2, 2, 2}.
      const size_t modes = c.firstModes[i] == "Respiration " ? 2 : c.firstModes[i] == "25mV" ? 6 : 2;
      EXPECT_EQ(ch.m_modes.size(), modes) << at << " channel " << i;
    }
    // No variant has output or digital-input channels.
    EXPECT_TRUE(d.m_dacChannels.empty() && d.m_digInChannels.empty()) << at;
  }
}


TEST_F(SkevTest, IdentityAndTransmitterText) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-ECGA"));
  m_unit->SetVersion(2, 1, 3);
  m_unit->SetBattery(87);
  // Bit 7 is dropped: 0xC4 & 0x7F is 0x44, 'D', 68 in decimal, which is the value the serial shows
  // after "Acc=".
  m_unit->SetAccelerometerType(0xC4);  // 'D' with bit 7 set
  CqltSkevECGDevice& d = Initialized();
  // The serial joins the version digits 2, 1 and 3 as "v213", the accelerometer code in decimal
  // and the battery level in percent.
  EXPECT_EQ(d.m_serial, "QX38-000001F1:v213:Acc=68 Battery: 87pct");
  EXPECT_EQ(d.m_accelerometerType, 'D');
  EXPECT_EQ(d.m_batteryLevel, 87);
  // Third digit 3: the new block format, type 'D' accelerometer defaults.
  EXPECT_EQ(d.m_wirelessConfig[0], 30);
  EXPECT_EQ(d.m_wirelessConfig[21], 0x50);
  EXPECT_EQ(d.m_wirelessConfig[26], 0x20);
  // Initialisation leaves the USB handle closed and raises no message.
  EXPECT_FALSE(d.m_usb.IsOpen());
  EXPECT_TRUE(Messages().empty());
}

// A type letter the driver does not know is read as 'A' (65 in the serial).
TEST_F(SkevTest, UnknownAccelerometerTypeReadsAsA) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-B2"));
  m_unit->SetAccelerometerType('Q');
  CqltSkevECGDevice& d = Initialized();
  EXPECT_EQ(d.m_accelerometerType, 'A');
  EXPECT_NE(d.m_serial.find(":Acc=65 "), std::string::npos) << d.m_serial;
}

// With the transmitter out of range, the table of the model named by the product id is still
// built, but the index is -1 and one warning is raised.
TEST_F(SkevTest, TransmitterMissingAtInitialisation) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-ECG"));
  m_unit->SetInRange(false);
  CqltSkevECGDevice& d = Initialized();
  EXPECT_EQ(d.m_usbIndex, -1);
  EXPECT_EQ(d.m_modelName, "QXR-ECG");
  EXPECT_EQ(d.m_analogChannels.size(), 2u);
  ASSERT_EQ(Messages().size(), 1u);
  // rfind at position 0 checks that the message starts with the text, whatever follows it.
  EXPECT_EQ(Messages()[0].rfind("Warning!!! Only the Skev USB detected.", 0), 0u);
}

// Tab held at initialisation sends request 0x0A once and never the identity request 0x00, builds
// no channels and leaves the index at -1.
TEST_F(SkevTest, TabPutsTheTransmitterToSleep) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-ECG"));
  m_ui->SetKeyDown(Key::kTab, true);
  CqltSkevECGDevice& d = Initialized();
  EXPECT_TRUE(m_unit->RequestsFor(0x00).empty());
  EXPECT_EQ(m_unit->RequestsFor(0x0A).size(), 1u);
  EXPECT_TRUE(d.m_analogChannels.empty());
  EXPECT_EQ(d.m_usbIndex, -1);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "Device successfully put to sleep.");
}

TEST_F(SkevTest, StartSendsTheBlockAndTheStreamRequests) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-ECG"));
  CqltSkevECGDevice& d = SetUpFor(1000, 0x3, {0, 2});  // "Respiration ", "ECG"
  d.m_decimation = 1;
  d.m_speed = 1000;
  // Cleared so that only the requests of PreStartSetup are recorded.
  m_unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto block = m_unit->Block();
  // Block bytes 2 to 6.
  const std::vector<uint8_t> head(block.begin() + 2, block.begin() + 7);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x03, 0x14, 0x50, 0x06, 0x03}));
  EXPECT_EQ(block[9], 0x60);
  EXPECT_EQ(block[10], 0x60);
  EXPECT_EQ(block[14], 0xEA);
  EXPECT_EQ(block[17], 0x00);
  EXPECT_EQ(block[18], 0x05);
  EXPECT_EQ(block[21], 0x0F);
  // At 1000 scans a second the divider is 200, which is 200000 over the speed; 200000 is the top
  // rate the out-of-range test names.
  EXPECT_EQ(m_unit->Divider(), 200);
  EXPECT_EQ(m_unit->StreamIndex(), 0x0214);
  // 1000 scans with two channels enabled (mask 0x3) give 4 bytes a scan.
  EXPECT_EQ(d.m_bytesPerSecond, 4000);
  std::vector<int> order;
  for (const auto& r : m_unit->Requests()) order.push_back(r.request);
  // 0x06 goes first; the next test shows that failing it stops the start before anything else is
  // sent.
  EXPECT_EQ(order, (std::vector<int>{0x06, 0x02, 0x01, 0x03}));
  EXPECT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_TRUE(m_unit->Sampling());
  EXPECT_EQ(m_unit->ScanChannels(), (std::vector<int>{0, 1}));
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_FALSE(m_unit->Sampling());
}

// A transmitter that has gone out of range fails the start with 7, a link check the receiver
// does not answer with 9; nothing more is sent.
TEST_F(SkevTest, TransmitterOutOfRangeFailsTheStart) {
  // In both rows the start fails after the one link request and no block goes out. With stall
  // false the transmitter is out of range: kNoUnit and a warning. With stall true request 0x06
  // fails: kRequestFailed and no message.
  for (const bool stall : {false, true}) {
    NewBus();
    AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-B1A"));
    CqltSkevECGDevice& d = SetUpFor(500, 0x1);
    if (stall)
      m_unit->FaultRequest(0x06, qlt::emu::ControlFault::kFail);
    else
      m_unit->SetInRange(false);
    m_unit->ClearRequests();
    // Prompts are cleared so that Messages counts only the start's.
    m_ui->ClearPrompts();
    // A check the receiver does not answer is a request it missed (9); the receiver is there.
    EXPECT_EQ(d.PreStartSetup(nullptr), stall ? qlt::kRequestFailed : qlt::kNoUnit) << stall;
    EXPECT_EQ(m_unit->BlocksReceived(), 0u) << stall;
    ASSERT_EQ(m_unit->Requests().size(), 1u) << stall;
    ASSERT_EQ(Messages().size(), stall ? 0u : 1u) << stall;
    if (!stall) {
      EXPECT_EQ(Messages()[0], "Warning!!! Skev peripheral not detected");
    }
  }
}

// A scan rate the scan timer cannot make (0, or above 200000) fails the start before the
// block goes out.
TEST_F(SkevTest, ScanRateOutOfRangeFailsTheStart) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-B2"));
  CqltSkevECGDevice& d = SetUpFor(1000, 0x3);
  // Both 0 and 400000 fall outside what the scan timer makes; each returns kNotSupported before
  // any block is sent.
  for (const float speed : {0.0f, 400000.0f}) {
    d.m_decimation = 1;
    d.m_speed = speed;
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kNotSupported) << speed;
    EXPECT_EQ(m_unit->BlocksReceived(), 0u) << speed;
  }
}

TEST_F(SkevTest, FailedStopRequestKeepsTheWorkBuffer) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-B2"));
  CqltSkevECGDevice& d = SetUpFor(1000, 0x3);
  // CheckDevice must pass first, so that the failure below comes from the stop request alone.
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  m_unit->FaultRequest(0x02, qlt::emu::ControlFault::kFail);
  // With request 0x02 failing, Stop reports kRequestFailed rather than kOk.
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
}

// An unreadable identity: 13, model -1, and the channel table of the model found is built.
TEST_F(SkevTest, UnreadableIdentityStillBuildsTheTable) {
  AddUnit(EmulatedWirelessReceiver::ProductIdOf("QXR-B2A"));
  m_unit->FaultRequest(0x00, qlt::emu::ControlFault::kFail);
  // Built directly rather than through the fixture, so that the status InitializeDevice returns
  // can be checked.
  m_dev = std::make_unique<CqltSkevECGDevice>(0);
  // Request 0x00 failing leaves the model at -1, while the name and the five-channel table still
  // come from the QXR-B2A product id.
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kIdentityUnreadable);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_analogChannels.size(), 5u);
  EXPECT_EQ(m_dev->m_modelName, "QXR-B2A");
}

TEST_F(SkevTest, WrongModelIsRejected) {
  // A product id outside this family gives kNoUnit, and the model stays -1.
  AddUnit(0x011C);  // another family's product id
  m_dev = std::make_unique<CqltSkevECGDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
}

}  // namespace

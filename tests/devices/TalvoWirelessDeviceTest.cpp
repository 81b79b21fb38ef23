// The Talvo receiver's driver against the emulated receiver and transmitter: its inputs with
// and without the accelerometer axes, identification, the block of a start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/WirelessTestSupport.h"
#include "qltBase/devices/wireless/TalvoWirelessDevice.h"

namespace {

using TalvoTest = wireless_test::ReceiverFixture<CqltTalvoWirelessDevice>;

TEST_F(TalvoTest, InputsWithAndWithoutTheAccelerometer) {
  for (const bool keys : {false, true}) {
    NewBus();
    HoldShiftCtrl(keys);
    CqltTalvoWirelessDevice& d = Found("Talvo Wireless");
    EXPECT_EQ(d.m_model, 56);
    EXPECT_EQ(d.m_modelName, "Talvo Wireless");
    ASSERT_EQ(d.m_analogChannels.size(), keys ? 9u : 6u);
    ASSERT_EQ(d.m_analogChannels[0].m_modes.size(), 6u);
    EXPECT_EQ(d.m_analogChannels[0].m_modes[5].m_modeLabel, "Test Signal");
    const char* axes[] = {"Ax", "Ay", "Az"};
    const char* modes[] = {"AccX", "AccY", "AccZ"};
    for (size_t i = 1; i < 4; ++i) {
      const CAnalogInChannel& ch = d.m_analogChannels[i];
      EXPECT_EQ(ch.m_label, keys ? axes[i - 1] : "-") << keys << " " << i;
      if (keys) {
        ASSERT_EQ(ch.m_modes.size(), 2u);
        EXPECT_EQ(ch.m_modes[0].m_modeLabel, modes[i - 1]);
        EXPECT_EQ(ch.m_modes[1].m_modeLabel, "Acc");
      }
    }
    // The block defaults carry no accelerometer bytes.
    for (size_t i = 19; i < 64; ++i) EXPECT_EQ(d.m_wirelessConfig[i], 0) << i;
    EXPECT_EQ(d.m_configWords[1], 10);
  }
}

TEST_F(TalvoTest, IdentityAndBatteryInTheStatusWord) {
  AddUnit(qlt::emu::EmulatedWirelessReceiver::ProductIdOf("Talvo Wireless"));
  m_unit->SetVersion(4, 1, 2);
  m_unit->SetBattery(55);
  m_unit->SetAccelerometerType('D');
  CqltTalvoWirelessDevice& d = Initialized();
  EXPECT_EQ(d.m_serial, "QX56-000001F1:v412:Acc=68 Battery: 55pct");
  EXPECT_EQ(d.m_deviceStatus, 55);
  EXPECT_EQ(d.m_wirelessConfig[0], 28);  // third digit 2: the old format
}

TEST_F(TalvoTest, DongleOnly) {
  AddUnit(qlt::emu::EmulatedWirelessReceiver::ProductIdOf("Talvo Wireless"));
  m_unit->SetInRange(false);
  CqltTalvoWirelessDevice& d = Initialized();
  EXPECT_EQ(d.m_usbIndex, -1);
  EXPECT_EQ(d.m_modelName, "Talvo Wireless USB Only");
  EXPECT_EQ(d.m_analogChannels.size(), 6u);
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_NE(d.PreStartSetup(nullptr), qlt::kOk);  // the unit cannot start
}

// Inputs 1 and 2 at 1000 per second, input 1 in "ECG": input 2 has no mode of its own, so
// CH2SET and byte 18 take input 1's code.
TEST_F(TalvoTest, StartBlock) {
  AddUnit(qlt::emu::EmulatedWirelessReceiver::ProductIdOf("Talvo Wireless"));
  CqltTalvoWirelessDevice& d = SetUpFor(1000, 0x3, {2});
  d.m_decimation = 1;
  d.m_speed = 1000;
  d.m_analogChannels[1].m_modeIndex = 5;  // outside its (empty) list
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto b = m_unit->Block();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 7), (std::vector<uint8_t>{0x03, 20, 80, 0x06, 0x03}));
  EXPECT_EQ(b[9], 0x60);
  EXPECT_EQ(b[10], 0x60);
  EXPECT_EQ(b[14], 0x02);
  EXPECT_EQ(b[17], 0x05);
  EXPECT_EQ(b[18], 0x05);
  EXPECT_EQ(b[21], 0x0F);
  EXPECT_EQ(m_unit->Divider(), 200);
  EXPECT_EQ(m_unit->StreamIndex(), 0x0214);
  EXPECT_EQ(d.m_bytesPerSecond, 4000);
}

}  // namespace

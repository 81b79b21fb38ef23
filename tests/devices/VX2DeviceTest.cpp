// The high-speed recorder driver against its emulated unit: initialisation, the bytes of the
// set-up and start, the front-end and wireless blocks, the status report and the wait for the
// wireless peripheral.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/devices/vx2/VX2Device.h"

namespace {

using qlt::emu::EmulatedVX2;

class VX2Device : public qlt::test::DriverFixture {
 protected:
  std::shared_ptr<EmulatedVX2> AddUnit(uint16_t productId) { return Add<EmulatedVX2>(productId); }
  // The constructor initialises the unit.
  CqltVX2Device& Make() {
    m_dev = std::make_unique<CqltVX2Device>(0);
    return static_cast<CqltVX2Device&>(*m_dev);
  }
  static std::vector<qlt::emu::ControlRecord> Out(const EmulatedVX2& unit, char request) {
    return unit.RequestsFor(static_cast<uint8_t>(request));
  }
};

TEST_F(VX2Device, InitialisesEachModelWithItsChannels) {
  struct Case {
    uint16_t productId;
    int model;
    const char* name;
    size_t inputs, outputs, digIn;
    int lines;
  };
  for (const Case& c : {Case{EmulatedVX2::kSkev, 47, "QX-VX-SKEV & ", 18, 6, 1, 16},
                        Case{EmulatedVX2::kRa9, 48, "VU-RA9 & ", 7, 2, 0, 0},
                        Case{EmulatedVX2::kRa9S, 49, "VU-RA9S & ", 7, 3, 0, 0}}) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit(c.productId);
    CqltVX2Device& d = Make();
    EXPECT_EQ(d.m_model, c.model);
    EXPECT_EQ(d.m_modelName, c.name);
    EXPECT_EQ(d.m_analogChannels.size(), c.inputs);
    EXPECT_EQ(d.m_dacChannels.size(), c.outputs);
    EXPECT_EQ(d.m_digInChannels.size(), c.digIn);
    EXPECT_EQ(d.m_numDigitalInputs, c.lines);
    EXPECT_NE(d.m_deviceIdText.find("Cordo Devices:None<br>"), std::string::npos);
    EXPECT_NE(d.m_deviceIdText.find("Barometric Pressure = 760 mmHg<br>"), std::string::npos);
    EXPECT_EQ(d.m_barometricPressure, 760);
    // Calibration from the unit's block: S1 low and high codes, input 1's pair on model 47.
    EXPECT_EQ(d.m_dacCodeLow[0], EmulatedVX2::kDacZero[0]);
    EXPECT_EQ(d.m_dacCodeHigh[1], EmulatedVX2::kDacHigh[1]);
    const auto frontEnd = Out(*unit, '3');
    ASSERT_EQ(frontEnd.size(), 1u);
    EXPECT_EQ(frontEnd[0].value, 0x0BF0);
    EXPECT_EQ(frontEnd[0].data[0], 0x40);
    EXPECT_EQ(frontEnd[0].data[4], 0x01);
    EXPECT_FALSE(d.m_usb.IsOpen());
  }
}

// Calibration pairs of 1000 or less apart change nothing; a first point of 1000 or less keeps
// its default; the SP 620 sensor (status word 1 bit 10) fixes input 1's points.
TEST_F(VX2Device, CalibrationBlockRules) {
  struct Case {
    const char* name;
    uint16_t a, b;
    bool valid, sp620;
    uint16_t raw1, raw2;  // input 1's points after initialisation
  };
  for (const Case& c : {Case{"taken", 30000, 50000, true, false, 30000, 50000},
                        Case{"too close", 30000, 31000, true, false, 27621, 15000},
                        Case{"low first point", 900, 50000, true, false, 27621, 50000},
                        Case{"not valid", 30000, 50000, false, false, 27621, 15000},
                        Case{"SP 620", 30000, 50000, true, true, 0x8000, 51345}}) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit(EmulatedVX2::kSkev);
    unit->SetCalibrationPair(0, c.a, c.b);
    unit->SetCalibrationValid(c.valid);
    if (c.sp620) unit->SetStatusByte(5, 0x06 | (5 << 3));  // 760 mmHg kept
    CqltVX2Device& d = Make();
    EXPECT_EQ(d.m_inputCalRaw1[0], c.raw1);
    EXPECT_EQ(d.m_inputCalRaw2[0], c.raw2);
    const CChannelMode& spirometer = d.m_analogChannels[0].m_modes[0];
    EXPECT_EQ(spirometer.m_upperRaw, float(c.raw1));
    EXPECT_EQ(spirometer.m_lowerRaw, float(c.raw2));
    // The DAC codes come only from a valid block.
    EXPECT_EQ(d.m_dacCodeLow[0], c.valid ? EmulatedVX2::kDacZero[0] : 32768);
    EXPECT_DOUBLE_EQ(d.m_dacGain[0], c.valid ? (49200.0 - 32800.0) / 16384.0 : 1.0);
  }
}

// Failures of initialisation: an unreadable identity, and a main controller that asks for a
// restart (version above 100).
TEST_F(VX2Device, InitialisationFailuresAndRestart) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  unit->FaultRequest(0x00, qlt::emu::ControlFault::kFail, 2);
  CqltVX2Device& bad = Make();
  EXPECT_EQ(bad.m_model, -1);
  EXPECT_EQ(bad.m_analogChannels.size(), 7u);  // the table is built all the same
  EXPECT_EQ(Out(*unit, '?').size(), 1u);
  EXPECT_EQ(bad.InitializeDevice(), 13);
  EXPECT_FALSE(bad.m_usb.IsOpen());

  NewBus();
  unit = AddUnit(EmulatedVX2::kRa9);
  unit->SetStatusByte(3, 101);
  auto ui = std::make_shared<qlt::ui::ScriptedUi>();
  qlt::ui::SetUi(ui);
  CqltVX2Device& d = Make();
  qlt::ui::SetUi(nullptr);
  EXPECT_EQ(d.m_model, 48);
  EXPECT_EQ(Out(*unit, '?').size(), 1u);
  const auto boxes = ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Please restart the VU-RA9\n Then click ok");
}

// A unit the operator restarts at the prompt is found again at its place, or where it came back
// as a new unit once it says its serial number; another unit that came back is let go, and the
// driver rejects its unit.
TEST_F(VX2Device, AUnitRestartedAtThePromptIsFoundAgainByItsSerial) {
  struct Case {
    const char* name;
    bool moves;          // the unit comes back at the next port
    const char* serial;  // what the unit at the next port says it is
    int model;
  };
  for (const Case& c : {Case{"stays at its place", false, "", 48},
                        Case{"comes back at the next port", true, "VX0205-000123", 48},
                        Case{"another VU-RA9 comes back there", true, "VX0205-000999", -1},
                        Case{"nothing comes back", true, nullptr, -1}}) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit(EmulatedVX2::kRa9);
    unit->SetStatusByte(3, 101);
    auto next = AddUnit(EmulatedVX2::kRa9);
    m_bus->Unplug(1);
    if (c.serial != nullptr && *c.serial != 0) next->SetSerial(c.serial);
    auto ui = std::make_shared<qlt::ui::ScriptedUi>();
    ui->SetWhileShown([&] {
      if (!c.moves || ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox).size() != 1) return;
      m_bus->Unplug(0);
      if (c.serial != nullptr) m_bus->Replug(1);
    });
    qlt::ui::SetUi(ui);
    CqltVX2Device& d = Make();
    qlt::ui::SetUi(nullptr);
    EXPECT_EQ(d.m_model, c.model);
    EXPECT_TRUE(next->RequestsFor('?').empty());
    if (c.moves && c.model > 0) {
      EXPECT_TRUE(d.m_usb.Place()->SameUnit(*m_bus->PlaceOf(0)));
    }
    // The unit that is not this one was asked what it is, and nothing else.
    if (c.model < 0 && c.serial != nullptr) {
      EXPECT_EQ(next->RequestCount(), 1u);
    }
  }
}

TEST_F(VX2Device, SmallModelsTakeTheInputsOfTheFamilyInOrder) {
  AddUnit(EmulatedVX2::kRa9);
  CqltVX2Device& d = Make();
  const char* first[] = {"BNC", "BNC", "DIN8", "DIN8", "SM-730", "EM1", "EM2"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(d.m_analogChannels[i].m_modes[0].m_modeLabel, first[i]) << i;
  // The two DIN8 inputs differ only in their temperature mode's low-pass.
  EXPECT_EQ(d.m_analogChannels[2].m_modes[3].m_modeLabel, "TM-630");
  EXPECT_EQ(d.m_analogChannels[3].m_modes[3].m_modeLabel, "TM-630");
}

// The composite firmware number of a main-controller version of 30 needs more than 32 bits.
TEST_F(VX2Device, FirmwareNumberAndSerialText) {
  auto unit = AddUnit(EmulatedVX2::kSkev);
  unit->SetStatusByte(3, 30);
  unit->SetStatusByte(2, 42);  // knob away from rest
  CqltVX2Device& d = Make();
  EXPECT_EQ(d.m_packedFirmware, 3014051310LL);
  EXPECT_EQ(d.m_firmwareRevision, INT32_MAX);
  EXPECT_EQ(d.m_serial, "VX0203-000123  F:30:14:5   Skev:13:10 Encoder: 42:");
}

// Text from the unit goes into the information page escaped.
TEST_F(VX2Device, SerialIsEscapedInTheInformationText) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  unit->SetSerial("<i>&'\"x");
  CqltVX2Device& d = Make();
  EXPECT_NE(d.m_deviceIdText.find("Serial Number: &lt;i&gt;&amp;&#39;&quot;x  F:18:14:5<br>"), std::string::npos)
      << d.m_deviceIdText;
  EXPECT_EQ(d.m_deviceIdText.find("<i>"), std::string::npos);
}

// The update link of an old main controller names the firmware folder as a file URL, whatever
// characters the folder's path holds.
TEST_F(VX2Device, UpdateLinkIsAFileUrl) {
  const auto old = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() / ("vx2 link'" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "firmware");
  std::filesystem::current_path(dir);
  auto unit = AddUnit(EmulatedVX2::kRa9);
  unit->SetStatusByte(3, 9);
  CqltVX2Device& d = Make();
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  const std::string url = "<a href='file://" + dir.parent_path().string() + "/vx2%20link%27" +
                          std::to_string(::getpid()) + "/firmware/vx-skev-firmware-update.htm'>details</a>";
  EXPECT_NE(d.m_deviceIdText.find(url), std::string::npos) << d.m_deviceIdText;
}

TEST_F(VX2Device, StatusReportFromAStatusBlock) {
  AddUnit(EmulatedVX2::kRa9);
  CqltVX2Device& d = Make();
  d.m_status = RecorderStatusBlock{};
  d.m_wirelessAfeFlag = 0;
  const std::string zero =
      "Firmware:\tUSB: 0 , m451: 0 ,  HVS: 0 , SkevH: 0, SkevPeri: 0<br>"
      "Encoder Value 0,\tSwitch 0\tChanged: 0<br>"
      "Comm Status: USB_HighSpeed:0 \t m451_UART: 0\t HVS_UART: 0<br>"
      "PPG_OK 0<br>"
      "ble_accelerometer  0<br>"
      "ble_afe ADS1292R<br>"
      "DiffPressure Sensor: CP <br>"
      "DiffPressure_Error 0<br>"
      "BLE_Peripheral_present0 <br>"
      "HVS_Powersupply 0<br>HVS_Range 0 <br>LM2665_Enable 0 <br>LTC8635_Enable 0 <br>"
      "Baro Temp 15 deg C<br>";
  EXPECT_EQ(d.FormatStatusReport(), zero);

  d.m_status.bytes = {0x83, 0x01, 100, 18, 0x00, 0x0C, 14, 0xA7, 87, 'D', 0xFF, 0x07, 5, 0x0F, 0, 0};
  d.m_wirelessAfeFlag = 1;
  const std::string r = d.FormatStatusReport();
  for (const char* line : {"SkevH: 7, SkevPeri: 10<br>", "Switch 0\tChanged: 1<br>", "Impedance_Error 1<br>",
                           "Read Calibration Data Error 1<br>", "ble_accelerometer  68<br>", "ble_afe ADS1192<br>",
                           "DiffPressure Sensor: SP 620<br>", "ADC_Error 1<br>", "BLE_Peripheral_present1 <br>",
                           "m_HVS_ERR 1 <br>", "LTC8635_Enable 1 <br>", "Baro Temp 17 deg C<br>"})
    EXPECT_NE(r.find(line), std::string::npos) << line;
  for (const char* absent : {"PPG_OK", "DiffPressure_Error", "Display_Error"})
    EXPECT_EQ(r.find(absent), std::string::npos) << absent;

  d.m_wirelessAfeFlag = 2;
  EXPECT_EQ(d.FormatStatusReport().find("ble_afe"), std::string::npos);

  // The service info: seven calibration lines, then the report with line ends.
  std::string info;
  ASSERT_EQ(d.GetDeviceInfo(info), 0);
  EXPECT_EQ(info.rfind("Channel 1, Y1 = 0, Y2 = 8, X1 = 32768, X2 = 58982\n", 0), 0u) << info;
  EXPECT_NE(info.find("Channel 7, "), std::string::npos);
  EXPECT_EQ(info.find("<br>"), std::string::npos);
  EXPECT_NE(info.find("ADC_Error 1\n"), std::string::npos);
}

// Models 48 and 49 move their inputs in the channel mask the unit takes.
TEST_F(VX2Device, SetUpAndStartRequestsOfTheSmallModels) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  CqltVX2Device& d = Make();
  ASSERT_EQ(Setup(d, 1000, 0b1100001, 0, 0), 0);  // inputs 0, 5 and 6
  ASSERT_EQ(d.PreStartSetup(nullptr), 0);
  const auto config = Out(*unit, '2');
  ASSERT_EQ(config.size(), 1u);
  const std::vector<uint8_t> expected = {0x04, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 100, 0, 200, 0, 0, 0, 0};
  EXPECT_EQ(config[0].data, expected);
  EXPECT_EQ(d.m_bytesPerSecond, 1000 * 2 * 3);
  EXPECT_TRUE(Out(*unit, '=').empty());  // no input flags and no wireless block on these models
  EXPECT_TRUE(Out(*unit, '>').empty());
  const auto start = Out(*unit, '6');
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].value, 0);
  EXPECT_DOUBLE_EQ(unit->ScanRate(), 1000.0);
  ASSERT_EQ(d.Stop(), 0);
  EXPECT_FALSE(unit->Streaming());
}

// A module's channels follow the unit's inputs (index 7 on model 48); the unit takes them at
// its places 18 on, while the module finds them by their index.
TEST_F(VX2Device, ModuleChannelsOnASmallModel) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  ASSERT_TRUE(unit->Bank().PlugAll("o"));  // the wireless ECG module: respiration and ECG
  CqltVX2Device& d = Make();
  ASSERT_EQ(d.m_analogChannels.size(), 9u);
  EXPECT_EQ(d.m_sensorModules[0]->m_firstChannel, 7);
  ASSERT_EQ(Setup(d, 1000, 0b110000001, 0, 0), 0);  // input 0 and both module channels
  ASSERT_EQ(d.PreStartSetup(nullptr), 0);
  EXPECT_EQ(unit->ChannelMask(), (uint64_t(1) << 2) | (uint64_t(3) << 18));
  const auto block = unit->Bank().WirelessBlock(0);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)[2], 0x03);  // the module sends both channels
  ASSERT_EQ(d.Stop(), 0);
  EXPECT_TRUE(unit->Bank().Stopped(0));
}

// The front-end block and the stream's input option follow the current modes of inputs 0
// and 7 at every start; a start never keeps what an earlier one's modes set.
TEST_F(VX2Device, FrontEndBlockForEachPulseMode) {
  auto unit = AddUnit(EmulatedVX2::kSkev);
  unit->SetPeripheralDelayMs(0);
  CqltVX2Device& d = Make();
  struct Case {
    int pulseMode, input0Mode;
    uint8_t byte4, byte32, option, outputsBit7;
  };
  // Pulse (code 1), ADC no AGC (2), ADC (0) after it; input 0 spirometer (0) or heart sounds (1).
  for (const Case& c : {Case{0, 0, 7, 0, 0x9E, 0}, Case{3, 1, 7, 1, 0x1C, 0x80}, Case{2, 0, 1, 0, 0x9E, 0}}) {
    SCOPED_TRACE(c.pulseMode);
    std::vector<int> modes(18, 0);
    modes[0] = c.input0Mode;
    modes[7] = c.pulseMode;
    ASSERT_EQ(Setup(d, 1000, 0b10000101, 0, 0, modes), 0);
    unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), 0);
    const auto block = unit->FrontEndBlock();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)[4], c.byte4);
    EXPECT_EQ((*block)[32], c.byte32);
    EXPECT_EQ((*block)[12], 0xFF);
    EXPECT_EQ((*block)[13], 0xAF);
    EXPECT_EQ((*block)[18], 0x14);
    EXPECT_EQ((*block)[22], 0x07);
    const auto config = unit->StreamConfig();
    EXPECT_EQ(config[7], c.option);
    EXPECT_EQ(config[10] & 0x80, c.outputsBit7);
    EXPECT_EQ(config[6], 1);  // no wireless input: the decimation
    EXPECT_TRUE(Out(*unit, '>').empty());
    ASSERT_EQ(d.Stop(), 0);
  }
}

TEST_F(VX2Device, InputFlagsByHardwareSetup) {
  auto unit = AddUnit(EmulatedVX2::kSkev);
  CqltVX2Device& d = Make();
  for (const auto& [setup, ones] : std::vector<std::pair<uint8_t, int>>{{0, 8}, {1, 12}, {2, 4}, {3, 0}, {4, 16}, {9, 8}}) {
    d.m_hardwareSetup[0] = setup;
    ASSERT_EQ(Setup(d, 1000, 0b100, 0, 0), 0);
    ASSERT_EQ(d.PreStartSetup(nullptr), 0);
    const auto flags = unit->InputFlags();
    ASSERT_TRUE(flags.has_value());
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*flags)[size_t(i)], i < ones ? 1 : 0) << int(setup) << " flag " << i;
    ASSERT_EQ(d.Stop(), 0);
  }
}

// The wireless peripheral's block as the unit receives it.
TEST_F(VX2Device, WirelessBlockOfModel47) {
  struct Case {
    const char* name;
    double speed;
    uint64_t wireless;  // inputs 10-14 as bits 0-4
    int input10Mode;
    std::vector<std::pair<size_t, uint8_t>> bytes;
    uint8_t streamRate;
    int input11Mode = 0;
  };
  const std::vector<Case> cases = {
      {"1000 Hz, three inputs", 1000, 0b00111, 0,
       {{0, 0x1E}, {1, 0x53}, {2, 0x07}, {3, 20}, {4, 123}, {5, 0x06}, {6, 0x03}, {7, 0xA0}, {8, 0x10}, {9, 0x60},
        {10, 0x60}, {11, 0x20}, {12, 0}, {13, 0}, {14, 0x02}, {15, 0x07}, {16, 0x04}, {17, 0x06}, {18, 0x06},
        {19, 0}, {20, 0}, {21, 0x94}, {22, 0x04}, {23, 0}, {24, 0x20}, {25, 0x01}, {26, 0x20}, {27, 0x20},
        {28, 0}, {29, 2}, {30, 0}, {63, 0}},
       1},
      {"5000 Hz, two inputs", 5000, 0b00011, 0, {{2, 0x03}, {3, 60}, {4, 243}, {5, 0x08}, {6, 0x05}}, 1},
      {"2500 Hz, four inputs", 2500, 0b01111, 0, {{3, 30}, {4, 243}, {5, 0x07}, {6, 0x04}}, 2},
      // Each input takes its own mode; either one on the test signal switches it on.
      {"test signal on input 10", 1000, 0b00011, 5,
       {{2, 0x03}, {4, 83}, {7, 0xA3}, {9, 0x60}, {10, 0x65}, {17, 0x05}, {18, 0x06}, {29, 3}}, 1},
      {"test signal on input 11", 1000, 0b00011, 0,
       {{2, 0x03}, {7, 0xA3}, {9, 0x65}, {10, 0x60}, {17, 0x06}, {18, 0x05}, {29, 3}}, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit(EmulatedVX2::kSkev);
    unit->SetPeripheralDelayMs(0);
    CqltVX2Device& d = Make();
    std::vector<int> modes(18, 0);
    modes[10] = c.input10Mode;
    modes[11] = c.input11Mode;
    ASSERT_EQ(Setup(d, c.speed, (c.wireless << 10) | 0b100, 0, 0, modes), 0);
    ASSERT_EQ(d.PreStartSetup(nullptr), 0);
    const auto block = unit->WirelessBlock();
    ASSERT_TRUE(block.has_value());
    for (const auto& [at, value] : c.bytes) EXPECT_EQ((*block)[at], value) << "byte " << at;
    EXPECT_EQ(unit->StreamConfig()[6], c.streamRate);
    const auto sent = Out(*unit, '>');
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].index, 30);
    ASSERT_EQ(d.Stop(), 0);
  }
}

// The start waits for the wireless peripheral: it comes up at once, late, or never (the
// start then fails, the unit stays stopped and no block goes out).
TEST_F(VX2Device, WaitForTheWirelessPeripheral) {
  struct Case {
    const char* name;
    std::optional<uint64_t> delayMs;
    int status;
  };
  for (const Case& c : {Case{"at once", 0, 0}, Case{"late", 3000, 0}, Case{"never", std::nullopt, 7}}) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit(EmulatedVX2::kSkev);
    unit->SetPeripheralDelayMs(c.delayMs);
    CqltVX2Device& d = Make();
    ASSERT_EQ(Setup(d, 1000, uint64_t(1) << 10, 0, 0), 0);
    const uint64_t before = qlt::platform::NowUs();
    EXPECT_EQ(d.PreStartSetup(nullptr), c.status);
    const uint64_t waitedMs = (qlt::platform::NowUs() - before) / 1000;
    if (c.status == 0) {
      EXPECT_EQ(Out(*unit, '>').size(), 1u);
      EXPECT_EQ(Out(*unit, '6').size(), 1u);
      EXPECT_TRUE(unit->Streaming());
      EXPECT_LT(waitedMs, *c.delayMs + 1000);
    } else {
      EXPECT_TRUE(Out(*unit, '>').empty());
      EXPECT_TRUE(Out(*unit, '6').empty());
      EXPECT_FALSE(unit->Streaming());
      EXPECT_GE(waitedMs, 50000u);  // 500 passes of 100 ms
    }
    (void)d.Stop();
  }
}

TEST_F(VX2Device, PauseResumeAndStop) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  CqltVX2Device& d = Make();
  ASSERT_EQ(Setup(d, 1000, 0b1, 0, 0), 0);
  ASSERT_EQ(d.PreStartSetup(nullptr), 0);
  ASSERT_EQ(d.StartAcquisition(false), 0);
  unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), 0);
  EXPECT_EQ(Out(*unit, '5').size(), 1u);
  EXPECT_FALSE(unit->Streaming());
  EXPECT_EQ(d.ResumeSampling(), 0);
  EXPECT_EQ(unit->RequestsFor(0x36).size(), 1u);
  EXPECT_TRUE(unit->Streaming());
  EXPECT_FALSE(d.m_usb.m_paused.load());
  EXPECT_EQ(d.StopRecording(), 1);

  // A stop the unit refuses reports it; the stop's other steps run all the same: the link closes.
  unit->FaultRequest('5', qlt::emu::ControlFault::kFail);
  EXPECT_EQ(d.Stop(), 9);
  EXPECT_FALSE(d.m_usb.IsOpen());
  EXPECT_EQ(d.Stop(), 0);
}

TEST_F(VX2Device, SmallControls) {
  auto unit = AddUnit(EmulatedVX2::kRa9);
  CqltVX2Device& d = Make();
  unit->ClearRequests();
  EXPECT_EQ(d.StopRecording(), 0);  // link closed: nothing sent
  EXPECT_EQ(d.SetDigitalOutputs(5), 8);
  EXPECT_EQ(unit->RequestCount(), 0u);
  EXPECT_EQ(d.SendWirelessHostCommand(), 11);  // no wireless host on model 48

  unit->SetSyncInput(true);
  EXPECT_TRUE(d.SetupSync(false, true, true));
  const auto requests = unit->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(unit->RequestsFor(0x37).empty());
  const auto query = unit->RequestsFor(0x03);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].value, 0);

  EXPECT_EQ(d.SetDigitalOutputs(0x1234), 0);
  EXPECT_EQ(unit->DigitalOutputs(), 0x1234);
  EXPECT_EQ(d.SetDeviceColour(ChannelColour{1, 2, 3, 255}), 0);
  const auto colour = Out(*unit, 'G');
  ASSERT_EQ(colour.size(), 1u);
  EXPECT_EQ(colour[0].value, 3);
  EXPECT_EQ(colour[0].index, 2 * 256 + 1);
  EXPECT_EQ(std::vector<uint8_t>(colour[0].data.begin(), colour[0].data.begin() + 5),
            (std::vector<uint8_t>{1, 1, 2, 3, 4}));
}

}  // namespace

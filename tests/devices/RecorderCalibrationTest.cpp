// What the recorders make of what the unit reports of itself: the calibration block's raw
// pairs and DAC codes, the barometer's coefficients and reading, the firmware revision's table
// lengths and the information lines, with the emulated unit sending the blocks a test gives it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "devices/DriverFixture.h"
#include "emulator/UnitSignals.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "qltBase/devices/recorder/Qlt730Device.h"
#include "qltBase/devices/recorder/Qlt731Device.h"

namespace {

using qlt::emu::EmulatedRecorder;
using Block = EmulatedRecorder::CalibrationBlock;

class RecorderCalibrationTest : public qlt::test::DriverFixture {
 protected:
  // A new bus holding one recorder (two-port or four-port); the driver initialised on it.
  CRecorderDevice& Initialized(bool twoPort, const Block& block, const std::string& serial = "") {
    NewBus();
    auto unit = Add<EmulatedRecorder>(twoPort ? EmulatedRecorder::kQxVx : EmulatedRecorder::kVuRa);
    unit->SetCalibrationBlock(block);
    if (!serial.empty()) unit->SetSerial(serial);
    m_unit = unit;
    if (twoPort) return Init<CQlt730Device>();
    return Init<CQlt731Device>();
  }
  static Block WithPair(int k, uint16_t x1, uint16_t x2) {
    Block b = EmulatedRecorder::DefaultCalibrationBlock();
    qlt::emu::PutLE16(&b[size_t(15 + 4 * k)], x1);
    qlt::emu::PutLE16(&b[size_t(17 + 4 * k)], x2);
    return b;
  }
  std::shared_ptr<EmulatedRecorder> m_unit;
};

// A pair is taken when its raw points differ by more than 1000, X1 only when it is above 1000;
// the two-port recorder takes pair 7 only inside its window (X1 30001-59999, X2 10001-39999,
// X1 - X2 above 3500) and falls back to 47889 / 40385, the four-port one by the plain rule.
TEST_F(RecorderCalibrationTest, RawPairsOfTheBlock) {
  struct Case {
    const char* name;
    bool twoPort;
    int pair;
    uint16_t x1, x2;
    uint16_t expectX1, expectX2;
  };
  const Case cases[] = {
      {"as sent", true, 0, 32768, 58982, 32768, 58982},
      {"pair 1 of the unit", true, 1, 14000, 19500, 14000, 19500},
      {"within 1000: kept", true, 0, 1200, 1500, 32768, 58982},
      {"exactly 1000 apart: kept", true, 1, 15000, 16000, 13895, 19283},
      {"1001 apart: taken", true, 1, 15000, 16001, 15000, 16001},
      {"X1 not above 1000: X2 alone", true, 0, 900, 60000, 32768, 60000},
      {"X1 1000: X2 alone", true, 6, 1000, 43768, 33267, 43768},
      {"X1 1001 taken", true, 6, 1001, 43768, 1001, 43768},
      {"falling pair taken", true, 1, 19283, 13895, 19283, 13895},
      {"pair 7 too close: fallback", true, 7, 47000, 45000, 47889, 40385},
      {"pair 7 taken", true, 7, 50000, 20000, 50000, 20000},
      {"pair 7 X1 30000: fallback", true, 7, 30000, 20000, 47889, 40385},
      {"pair 7 X1 30001", true, 7, 30001, 20000, 30001, 20000},
      {"pair 7 X1 59999, X2 10001", true, 7, 59999, 10001, 59999, 10001},
      {"pair 7 X1 60000: fallback", true, 7, 60000, 20000, 47889, 40385},
      {"pair 7 X2 10000: fallback", true, 7, 50000, 10000, 47889, 40385},
      {"pair 7 X2 40000: fallback", true, 7, 50000, 40000, 47889, 40385},
      {"pair 7 3500 apart: fallback", true, 7, 43499, 39999, 47889, 40385},
      {"pair 7 3501 apart", true, 7, 43500, 39999, 43500, 39999},
      {"four-port pair 0", false, 0, 5000, 60000, 5000, 60000},
      {"four-port within 1000: kept", false, 3, 1200, 1500, 0, 65535},
      {"four-port X1 not above 1000", false, 2, 900, 60000, 0, 60000},
      {"four-port pair 7 plain rule", false, 7, 47000, 45000, 47000, 45000},
      {"four-port pair 7 within 1000", false, 7, 47000, 46500, 0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRecorderDevice& d = Initialized(c.twoPort, WithPair(c.pair, c.x1, c.x2));
    EXPECT_EQ(d.m_inputCalRaw1[size_t(c.pair)], c.expectX1);
    EXPECT_EQ(d.m_inputCalRaw2[size_t(c.pair)], c.expectX2);
  }
}

// A block without its 'Y' changes nothing, not even the DAC codes; a valid one sets both DACs'
// codes, gains and offsets.
TEST_F(RecorderCalibrationTest, ValidityAndDacCodes) {
  for (const bool twoPort : {true, false}) {
    SCOPED_TRACE(twoPort ? "two-port" : "four-port");
    Block invalid = WithPair(0, 5000, 60000);
    invalid[0] = 'X';
    CRecorderDevice& d = Initialized(twoPort, invalid);
    EXPECT_EQ(d.m_inputCalRaw1[0], twoPort ? 32768 : 0);
    EXPECT_EQ(d.m_inputCalRaw2[0], twoPort ? 58982 : 65535);
    EXPECT_EQ(d.m_dacCodeLow[0], 32768);
    EXPECT_EQ(d.m_dacCodeHigh[0], 49152);
    EXPECT_DOUBLE_EQ(d.m_dacGain[0], 1.0);

    Block dacs = EmulatedRecorder::DefaultCalibrationBlock();
    qlt::emu::PutLE16(&dacs[48], 32000);
    qlt::emu::PutLE16(&dacs[50], 48384);
    qlt::emu::PutLE16(&dacs[52], 33000);
    qlt::emu::PutLE16(&dacs[54], 50000);
    CRecorderDevice& e = Initialized(twoPort, dacs);
    EXPECT_EQ(e.m_dacCodeLow[0], 32000);
    EXPECT_EQ(e.m_dacCodeHigh[1], 50000);
    EXPECT_DOUBLE_EQ(e.m_dacGain[0], 1.0);
    EXPECT_DOUBLE_EQ(e.m_dacOffset[0], -768.0);
    EXPECT_DOUBLE_EQ(e.m_dacGain[1], 17000.0 / 16384.0);
    EXPECT_DOUBLE_EQ(e.m_dacOffset[1], 33000.0 - 17000.0 / 16384.0 * 32768.0);
  }
}

// Firmware revision 9 or below (the number after the serial text's last 'F') shortens the
// tables of S1, S2 and HVS: 400 entries on the two-port recorder, 200 on the four-port one.
TEST_F(RecorderCalibrationTest, TableLengthsByFirmwareRevision) {
  struct Case {
    bool twoPort;
    const char* serial;
    int revision;
    uint32_t length;
  };
  const Case cases[] = {
      {true, "SN0200-0001F09", 9, 400},  {true, "SN0200-0001F10", 10, 2240}, {true, "SN0200-0001F01", 1, 400},
      {false, "SN0201-0001F09", 9, 200}, {false, "SN0201-0001F10", 10, 2240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    CRecorderDevice& d = Initialized(c.twoPort, EmulatedRecorder::DefaultCalibrationBlock(), c.serial);
    EXPECT_EQ(d.m_firmwareRevision, c.revision);
    for (size_t o = 0; o < 3; ++o) {
      EXPECT_EQ(d.m_dacChannels[o].m_limits.m_bufferLength, c.length) << "output " << o;
      EXPECT_EQ(d.m_dacChannels[o].m_settings.m_limits.m_bufferLength, c.length) << "output " << o;
    }
    EXPECT_EQ(d.m_dacChannels[3].m_limits.m_bufferLength, 256u);  // the pattern output keeps its own
  }
}

// The barometer: its coefficients scaled from their big-endian words, and the reading by the
// sensor kind in byte 7: the MPL115A's compensation (0), a 24-bit sensor (1, 2, truncated to
// whole mmHg), no reading (any other kind: the pressure stays as it was).
TEST_F(RecorderCalibrationTest, BarometerReadings) {
  // a0 2009.75, b1 -2.37573, b2 -0.920471, c12 0.000790119 (raw 16078, -19462, -15081, 13256).
  const std::array<uint8_t, 16> mpl{0, 0x3E, 0xCE, 0xB3, 0xFA, 0xC5, 0x17, 0x33, 0xC8};
  struct Case {
    const char* name;
    std::array<uint8_t, 8> reading;
    int32_t mmHg;
  };
  const Case cases[] = {
      // Padc 410, Tadc 507: 96.5905 kPa.
      {"MPL115A", {0x66, 0x80, 0x7E, 0xC0, 0, 0, 0, 0}, 724},
      // 0x62F340 x 0.0625 x 0.25 / 1000 = 101.325 kPa, as a float just below: 759.9998 mmHg.
      {"24-bit sensor", {0x62, 0xF3, 0x40, 0, 0, 0, 0, 1}, 759},
      {"24-bit sensor, kind 2", {0x60, 0x00, 0x00, 0, 0, 0, 0, 2}, 737},
      {"no reading", {0x62, 0xF3, 0x40, 0, 0, 0, 0, 5}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = Add<EmulatedRecorder>(EmulatedRecorder::kQxVx);
    unit->SetBarometer(c.reading, mpl);
    auto& d = Init<CQlt730Device>();
    EXPECT_DOUBLE_EQ(d.m_baroA0, 2009.75);
    EXPECT_DOUBLE_EQ(d.m_baroB1, -19462.0 / 8192.0);
    EXPECT_DOUBLE_EQ(d.m_baroB2, -15081.0 / 16384.0);
    EXPECT_DOUBLE_EQ(d.m_baroC12, 13256.0 / 16777216.0);
    EXPECT_EQ(d.m_barometricPressure, c.mmHg);
  }
}

// The information lines: one per calibration pair with its values and raw points (ten on the
// two-port recorder, the last two never loaded; eight on the four-port one).
TEST_F(RecorderCalibrationTest, InformationLines) {
  std::string text;
  Initialized(true, WithPair(1, 14000, 19500)).GetDeviceInfo(text);
  EXPECT_EQ(text,
            "Channel 1, Y1 = 0, Y2 = 8, X1 = 32768, X2 = 58982\n"
            "Channel 2, Y1 = 760, Y2 = 860, X1 = 14000, X2 = 19500\n"
            "Channel 3, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
            "Channel 4, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
            "Channel 5, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
            "Channel 6, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
            "Channel 7, Y1 = 0, Y2 = 1.6, X1 = 33267, X2 = 43768\n"
            "Channel 8, Y1 = 4990, Y2 = 10000, X1 = 47889, X2 = 40385\n"
            "Channel 9, Y1 = 0, Y2 = 0, X1 = 0, X2 = 0\n"
            "Channel 10, Y1 = 0, Y2 = 0, X1 = 0, X2 = 0\n");
  text.clear();
  Initialized(false, WithPair(7, 47000, 45000)).GetDeviceInfo(text);
  // The unit's default block holds pairs 0, 1 and 6 of its two-port twin.
  const std::string expected =
      "Channel 1, Y1 = -10, Y2 = 10, X1 = 32768, X2 = 58982\n"
             "Channel 2, Y1 = -10, Y2 = 10, X1 = 13895, X2 = 19283\n"
             "Channel 3, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
             "Channel 4, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
             "Channel 5, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
             "Channel 6, Y1 = -10, Y2 = 10, X1 = 0, X2 = 65535\n"
             "Channel 7, Y1 = -10, Y2 = 10, X1 = 33267, X2 = 43768\n"
             "Channel 8, Y1 = -10, Y2 = 10, X1 = 47000, X2 = 45000\n";
  EXPECT_EQ(text, expected);
}

}  // namespace

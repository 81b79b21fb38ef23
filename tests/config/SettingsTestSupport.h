#pragma once
// Fixtures shared by the settings-member and archive tests: a golden member that uses every
// header key, body key and section, its expected record, and ZIP archives built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/config/ByteStream.h"

namespace settings_test {

// Every header key, every body key and every section, tab-separated body values.
inline std::string GoldenMember(const char* eol = "\n") {
  const char* lines[] = {
      "VERSION 24.5",
      "STARTTIME 2026-03-14 10:20:30 250",
      "SPEED 1000",
      "ANALOG_CH_USED 10011",
      "DAC_CHANNELS_USED 1",
      "DIN_CHANNELS_USED 0101",
      "NUM_CHANNELS 6",
      "NUM_CH_POINTS 500",
      "BINARY_DATA 1",
      "ACQ_SETTINGS_OPTIONS 7 3",
      "END_HEADER",
      "NUM_CH_DISPLAYED\t3",
      "ACQUISITION_MODE\t2\tContinuous mode",
      "SWEEP_INFO\t3\t2.5\t4\t5",
      "START_MODE\t1\t2\t1.25\t-2.5\t0",
      "TRIGGER\t2\t0.75",
      "STOP_MODE\t3\t12.5",
      "DEVICE_SETTINGS\t8\t2\t4\t8\t2000\t1",
      "AIN_CH_CALIBRATION_BEGIN\t2",
      "GENERAL:A1:Pressure:mmHg:Volt:2:0.5:100:-10:1:3",
      "CHANNEL_COLOR:10:20:30",
      "CHANNEL_MODE_SETTING:10:-10:10:65535:-10:0:1:-1:-1:0:0:Volt:BNC",
      "END_CHANNEL_SETTING",
      "GENERAL:A2:Flow",
      "END_CHANNEL_SETTING",
      "CH_CALIBRATION_END",
      "DAC_CH_CALIBRATION_BEGIN\t1",
      "GENERAL:S1:Stim out:mA:mA",
      "END_CHANNEL_SETTING",
      "CH_CALIBRATION_END",
      "DIN_CH_CALIBRATION_BEGIN\t1",
      "GENERAL:D1:Door",
      "END_CHANNEL_SETTING",
      "CH_CALIBRATION_END",
      "COMP_CH_CALIBRATION_BEGIN\t1",
      "GENERAL:C1:Rate",
      "END_CHANNEL_SETTING",
      "CH_CALIBRATION_END",
      "COMP_CH_SETTINGS_BEGIN\t1",
      "FUNCTION:3:1:Heart rate:bpm",
      "RAW_DATA_CH:0:1:-1:-1",
      "PARAMETERS:1:2:3:4:5",
      "END_COMP_CHANNEL_SETTING",
      "COMP_CH_SETTINGS_END",
      "DAC_SETTINGS_BEGIN\t1",
      "DAC_CUSTOM_PARAMETERS:0.1:1:0.2:2",
      "DAC_PARAMETERS:0.01:2.5:1:0:0:0:0.002:0.01:10:0:5:2:1:1:0.1:0.1:2:1:3:1:Train^A:1:0:0:0:0:0",
      "DAC_SETTINGS_END",
      "DSPL_TIME\t20\t3\t4",
      "AUDIO_CHANNEL\t2",
      "DEVICE_NAME_SN\tQLT918 unit\tSN 123",
      "START_BAROMETRIC_PRESSURE\t1013",
      "PC_USERNAME\tlab user \xC3\xA9",
      "DEVICE_HARDWARE_SETUP\t4294967295",
      "END_ACQUISITION_SETTINGS",
  };
  std::string text;
  for (const char* line : lines) (text += line) += eol;
  return text;
}

// The record after reading GoldenMember(), field by field. `fromArchive`: read through the
// archive walk, which zeroes m_numChannelPoints after every member.
inline void ExpectGolden(const CAcquisitionSettings& s, bool fromArchive) {
  EXPECT_DOUBLE_EQ(s.m_version, 24.5);
  EXPECT_TRUE(s.m_startTime.m_valid);
  EXPECT_EQ(s.m_startTime.m_year, 2026);
  EXPECT_EQ(s.m_startTime.m_month, 3);
  EXPECT_EQ(s.m_startTime.m_day, 14);
  EXPECT_EQ(s.m_startTime.m_hour, 10);
  EXPECT_EQ(s.m_startTime.m_minute, 20);
  EXPECT_EQ(s.m_startTime.m_second, 30);
  EXPECT_EQ(s.m_startTime.m_millisecond, 250);
  EXPECT_DOUBLE_EQ(s.m_samplingSpeed, 1000.0);
  EXPECT_EQ(s.m_analogMask, 0b10011u);
  EXPECT_EQ(s.m_dacMask, 1u);
  EXPECT_EQ(s.m_digInMask, 0b0101u);
  EXPECT_EQ(s.m_numChannelPoints, fromArchive ? 0 : 500);
  EXPECT_EQ(s.m_binaryData, 1);
  EXPECT_TRUE(s.m_optionFlag);
  EXPECT_EQ(s.m_acquisitionMode, 2);
  EXPECT_EQ(s.m_acquisitionModeName, "Continuous mode");
  EXPECT_EQ(s.m_sweepInfo1, 3);
  EXPECT_FLOAT_EQ(s.m_sweepInfo2, 2.5f);
  EXPECT_EQ(s.m_sweepInfo3, 4);
  EXPECT_EQ(s.m_sweepInfo4, 5);
  EXPECT_EQ(s.m_startMode, 1);
  EXPECT_EQ(s.m_startChannel, 2);
  EXPECT_FLOAT_EQ(s.m_startLevel1, 1.25f);
  EXPECT_FLOAT_EQ(s.m_startLevel2, -2.5f);
  EXPECT_EQ(s.m_fireAtStart, 0);
  EXPECT_EQ(s.m_triggerMode, 2);
  EXPECT_FLOAT_EQ(s.m_triggerValue, 0.75f);
  EXPECT_EQ(s.m_stopMode, 3);
  EXPECT_FLOAT_EQ(s.m_stopValue, 12.5f);
  EXPECT_EQ(s.m_numAnalogInputs, 8);
  EXPECT_EQ(s.m_numDacOutputs, 2);
  EXPECT_EQ(s.m_numDigitalInputs, 4);
  EXPECT_EQ(s.m_numDigitalOutputs, 8);
  EXPECT_FLOAT_EQ(s.m_maxSamplingSpeed, 2000.0f);
  EXPECT_TRUE(s.m_maxIsAggregate);
  EXPECT_EQ(s.m_audioChannel, 2);
  EXPECT_EQ(s.m_deviceName, "QLT918 unit");
  EXPECT_EQ(s.m_deviceSerial, "SN 123");
  EXPECT_EQ(s.m_startBarometricPressure, 1013);
  EXPECT_EQ(s.m_pcUserName, "lab user \xC3\xA9");
  EXPECT_EQ(s.m_deviceHardwareSetup, 4294967295u);

  ASSERT_EQ(s.m_analogInputSettings.size(), 2u);
  const CChannelUnitsSettings& a1 = s.m_analogInputSettings[0];
  EXPECT_EQ(a1.m_label, "A1");
  EXPECT_EQ(a1.m_title, "Pressure");
  EXPECT_EQ(a1.m_units, "mmHg");
  EXPECT_DOUBLE_EQ(a1.m_scale, 2.0);
  EXPECT_EQ(a1.m_modeIndex, 0);
  EXPECT_EQ(a1.m_colour, (ChannelColour{10, 20, 30, 255}));
  ASSERT_EQ(a1.m_modes.size(), 1u);
  EXPECT_EQ(a1.m_modes[0].m_modeLabel, "BNC");
  EXPECT_EQ(s.m_analogInputSettings[1].m_title, "Flow");
  EXPECT_EQ(s.m_analogInputSettings[1].m_colour, (ChannelColour{0, 0, 255, 255}));
  ASSERT_EQ(s.m_dacOutputSettings.size(), 1u);
  EXPECT_EQ(s.m_dacOutputSettings[0].m_rawUnits, "mA");
  ASSERT_EQ(s.m_digitalInputSettings.size(), 1u);
  EXPECT_EQ(s.m_digitalInputSettings[0].m_title, "Door");
  ASSERT_EQ(s.m_compChannelUnitsSettings.size(), 1u);
  EXPECT_EQ(s.m_compChannelUnitsSettings[0].m_label, "C1");
  ASSERT_EQ(s.m_compChannelSettings.size(), 1u);
  const CCompChannelSettings& comp = s.m_compChannelSettings[0];
  EXPECT_EQ(comp.m_function, 3);
  EXPECT_EQ(comp.m_name, "Heart rate");
  EXPECT_EQ(comp.m_sourceChannels, (std::array<int32_t, 4>{0, 1, -1, -1}));
  EXPECT_DOUBLE_EQ(comp.m_params[4], 5.0);
  ASSERT_EQ(s.m_stimulatorSettings.size(), 1u);
  const CDacChannelSettings& dac = s.m_stimulatorSettings[0];
  EXPECT_EQ(dac.m_waveform, 2);
  EXPECT_FLOAT_EQ(dac.m_amplitude, 2.5f);
  EXPECT_EQ(dac.m_pulseCount, 5);
  EXPECT_EQ(dac.m_label, "Train:A");
  EXPECT_EQ(dac.m_customPoints, (std::vector<float>{0.1f, 1.0f, 0.2f, 2.0f}));
}

// A source that delivers its text in small pieces and then reports a read error.
class FailingStream : public ByteStream {
 public:
  explicit FailingStream(std::string text) : m_text(std::move(text)) {}

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override {
    if (m_offset >= m_text.size()) {
      SetFailed();
      return 0;
    }
    const size_t n = std::min<size_t>({size, 5, m_text.size() - m_offset});
    std::copy_n(m_text.data() + m_offset, n, buffer);
    m_offset += n;
    return n;
  }

 private:
  std::string m_text;
  size_t m_offset = 0;
};

// The text as UTF-16 (little-endian, or big-endian), with a byte-order mark or without.
inline std::string Utf16(const std::string& ascii, bool bigEndian = false, bool mark = true) {
  std::string out;
  if (mark) out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;  // no compression (lets a test corrupt the data bytes)
};
// A ZIP archive holding the entries in order.
std::string MakeZip(const std::vector<ZipEntry>& entries);
// A ZIP archive of one stored member whose data byte at `at` is changed after its CRC was
// taken: the member fails its CRC check on its last read.
inline std::string DamagedZip(const std::string& name, const std::string& data, size_t at) {
  std::string zip = MakeZip({{name, data, true}});
  const size_t start = zip.find(data);
  if (start != std::string::npos && at < data.size()) zip[start + at] ^= 0x01;
  return zip;
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes the bytes to a new file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace settings_test

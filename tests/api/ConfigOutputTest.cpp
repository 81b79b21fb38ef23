// Settings archives through LoadConfiguration, and the output exports with two units.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "api/ApiTestSupport.h"
#include "util/Status.h"

namespace qlt::test {
namespace {

// A temporary file removed when the object goes.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/qltdaq-api-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    m_path = path;
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  const char* path() const { return m_path.c_str(); }

 private:
  std::string m_path;
};

void WriteZip(const char* path, const std::vector<std::pair<std::string, std::string>>& members) {
  wxFFileOutputStream file(path, "wb");
  wxZipOutputStream zip(file);
  for (const auto& [name, text] : members) {
    zip.PutNextEntry(name);
    zip.Write(text.data(), text.size());
  }
  zip.Close();
}

const char* const kMember = "VERSION 24.1\nSPEED 250\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";

TEST_F(ApiTest, LoadConfigurationResults) {
  TempFile notZip, noMember, withMember;
  std::ofstream(notZip.path()) << "not an archive";
  WriteZip(noMember.path(), {{"readme.txt", "x"}});
  WriteZip(withMember.path(), {{"readme.txt", "x"}, {"set/old_acq_setting.txt.v2", kMember}});
  const struct {
    const char* name;
    const char* path;
    int result;
  } cases[] = {
      {"missing file", "/nonexistent/settings.zip", 16},
      {"not a ZIP archive", notZip.path(), 16},
      {"no settings member", noMember.path(), 5},
      {"member name with text around the key", withMember.path(), 0},
      {"null path", nullptr, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadConfiguration(c.path), c.result);
  }
  // The member was read into the singleton's settings (no unit: the search leaves them).
  int model;
  char name[8], instance[8];
  ASSERT_EQ(FindHardware(&model, name, 8, instance, 8), 0);
  float speed = 0;
  int channels = 0;
  GetCurrentSamplingInfo(&speed, &channels);
  EXPECT_EQ(speed, 250.0f);
}

// Output exports address each unit's own outputs by value, the global ones by refire.
TEST_F(ApiTest, OutputsWithTwoUnits) {
  TestUnitConfig unit;  // 2 stimulator outputs each
  Attach({unit, unit});
  OpenAndFind();
  ASSERT_EQ(m_drivers.size(), 2u);

  EXPECT_EQ(SetAnalogOutputValue(0, 1.5f), 0);
  for (size_t u = 0; u < 2; ++u) {
    SCOPED_TRACE(u);
    const CDacChannelSettings& out0 = m_drivers[u]->m_dacChannels[0].m_settings;
    EXPECT_EQ(out0.m_amplitude, 1.5f);
    EXPECT_EQ(out0.m_waveform, kDacConstant);
    EXPECT_EQ(m_drivers[u]->m_dacChannels[1].m_settings.m_waveform, kDacOff);
    const std::vector<OutputLoad> loads = m_units[u]->OutputLoads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].mask, 1u);
    EXPECT_TRUE(loads[0].loadOnly);  // not acquiring
  }

  // Out-of-range outputs reach no unit and change nothing.
  EXPECT_EQ(SetAnalogOutputValue(40, 2.0f), 0);
  EXPECT_EQ(SetAnalogOutputValue(-1, 2.0f), 0);
  EXPECT_EQ(m_drivers[0]->m_dacChannels[0].m_settings.m_amplitude, 1.5f);
  for (size_t u = 0; u < 2; ++u) EXPECT_EQ(m_units[u]->OutputLoads().size(), 1u) << u;
  EXPECT_EQ(SetAnalogOutputSequence(7, "/nonexistent.txt"), 0);

  // A waveform file goes into one record of the global numbering and on to its unit's output.
  TempFile wave;
  std::ofstream(wave.path()) << "DAC_PARAMETERS:0:2.5\n";
  EXPECT_EQ(SetAnalogOutputSequence(3, wave.path()), 0);
  EXPECT_EQ(DaqSingleton->m_settings.m_stimulatorSettings.at(3).m_amplitude, 2.5f);
  EXPECT_EQ(m_drivers[1]->m_dacChannels[1].m_settings.m_amplitude, 2.5f);
  EXPECT_NE(m_drivers[0]->m_dacChannels[1].m_settings.m_amplitude, 2.5f);
  // A file that holds no record, or none at all, is refused: the output keeps its record.
  std::ofstream(wave.path()) << "DAC_SETTINGS_END\n";
  EXPECT_EQ(SetAnalogOutputSequence(3, wave.path()), qlt::kSettingsUnreadable);
  EXPECT_EQ(SetAnalogOutputSequence(3, "/nonexistent.txt"), qlt::kSettingsUnreadable);
  EXPECT_EQ(DaqSingleton->m_settings.m_stimulatorSettings.at(3).m_amplitude, 2.5f);
  EXPECT_EQ(m_drivers[1]->m_dacChannels[1].m_settings.m_amplitude, 2.5f);

  // Refiring reaches the enabled units only, so start first; it reaches only the unit whose
  // output it fires.
  ASSERT_EQ(StartAcq(10), 0);
  const size_t firstUnitLoads = m_units[0]->OutputLoads().size();
  EXPECT_EQ(RefireAnalogOutput(2), 0);  // the third output of the global numbering
  EXPECT_EQ(m_units[0]->OutputLoads().size(), firstUnitLoads);
  const OutputLoad last = m_units[1]->OutputLoads().back();
  EXPECT_EQ(last.mask, 0b1u);
  EXPECT_FALSE(last.loadOnly);  // acquiring
}

}  // namespace
}  // namespace qlt::test

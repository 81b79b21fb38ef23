// ECG simulator files: where they are looked up, which labels name a file, short and long files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "qltBase/devices/vx2/Folders.h"
#include "qltBase/devices/vx2/SimFiles.h"
#include "support/FileText.h"

namespace {

namespace fs = std::filesystem;

TEST(VX2SimFiles, LabelsBecomeBaseNames) {
  struct Case {
    const char* label;
    const char* file;  // "" when the label names no file
  };
  const Case cases[] = {
      {"sinus", "sinus.qltsim"},          {"sinus.dat", "sinus.qltsim"},
      {"D:/old/sinus", "sinus.qltsim"},   {"C:\\sims\\vf.qltsim", "vf.qltsim"},
      {"../../etc/passwd", "passwd.qltsim"}, {"D:sinus", "sinus.qltsim"},
      {"a.b.c", "a.b.qltsim"},            {"", ""},
      {"..", ""},                         {"sims/..", ""},
      {"x/", ""},                         {"a..b", ""},
      {"bad\nname", ""},                  {".hidden", ".hidden.qltsim"},
  };
  for (const Case& c : cases) EXPECT_EQ(vx2::SimFileName(c.label), c.file) << c.label;
}

class VX2SimFileRead : public ::testing::Test {
 protected:
  VX2SimFileRead() {
    m_dir = fs::temp_directory_path() / ("vx2sim" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
    m_previous = fs::current_path();
    fs::current_path(m_dir);
  }
  ~VX2SimFileRead() override {
    fs::current_path(m_previous);
    fs::remove_all(m_dir);
  }
  void Write(const std::string& name, const std::vector<uint32_t>& words, size_t extraBytes = 0) {
    fs::create_directories(m_dir / "sim_files");
    std::ofstream f(m_dir / "sim_files" / name, std::ios::binary);
    for (uint32_t w : words) {
      const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
      f.write(reinterpret_cast<const char*>(b), 4);
    }
    for (size_t i = 0; i < extraBytes; ++i) f.put('\x7F');
  }
  static std::vector<uint32_t> Header(uint32_t rate, int32_t count) {
    std::vector<uint32_t> h(32, 0);
    h[0] = rate;
    h[1] = 77;
    h[2] = static_cast<uint32_t>(count);
    return h;
  }
  fs::path m_dir, m_previous;
};

// The installed data folder: "qltDAQ" in the data folder of the configured install prefix.
std::string InstalledDataFolder() {
  const fs::path datadir = QLTDAQ_TEST_INSTALL_DATADIR;
  return ((datadir.is_absolute() ? datadir : fs::path(QLTDAQ_TEST_INSTALL_PREFIX) / datadir) / "qltDAQ").string();
}

TEST_F(VX2SimFileRead, FolderInTheWorkingDirectoryFirst) {
  // Without a local folder the data folder is named whether or not it exists.
  EXPECT_EQ(vx2::GetSimFilesDir(), InstalledDataFolder() + "/sim_files");
  EXPECT_EQ(vx2::DataFolder("firmware"), InstalledDataFolder() + "/firmware");
  vx2::EcgSimWaveform w;
  EXPECT_EQ(vx2::ReadEcgSimFile(w, "sinus"), vx2::kSimFileUnreadable);
  EXPECT_TRUE(w.samples.empty());

  std::vector<uint32_t> words = Header(500, 3);
  words.insert(words.end(), {1, 2, 3, 4});  // one sample more than declared: both kept
  Write("sinus.qltsim", words, 2);          // and half a word, dropped
  EXPECT_EQ(vx2::GetSimFilesDir(), (m_dir / "sim_files").string());
  ASSERT_EQ(vx2::ReadEcgSimFile(w, "D:/old/sinus.dat"), 0);
  EXPECT_EQ(w.path, (m_dir / "sim_files" / "sinus.qltsim").string());
  EXPECT_EQ(w.rate, 500u);
  EXPECT_EQ(w.word1, 77u);
  EXPECT_EQ(w.count, 3);
  EXPECT_EQ(w.samples, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(VX2SimFileRead, HeaderOnlyShortAndBadLabels) {
  Write("empty.qltsim", Header(1000, 50));
  vx2::EcgSimWaveform w;
  ASSERT_EQ(vx2::ReadEcgSimFile(w, "empty"), 0);
  EXPECT_EQ(w.count, 50);
  EXPECT_TRUE(w.samples.empty());

  Write("short.qltsim", {1000, 0, 5});  // 12 bytes: shorter than its header
  EXPECT_EQ(vx2::ReadEcgSimFile(w, "short"), vx2::kSimFileUnreadable);
  EXPECT_TRUE(w.samples.empty());

  Write("passwd.qltsim", Header(1, 1));
  EXPECT_EQ(vx2::ReadEcgSimFile(w, "sim_files/.."), vx2::kSimFileUnreadable);
  EXPECT_EQ(vx2::ReadEcgSimFile(w, "../../etc/passwd"), 0);  // the base name, in the folder
  EXPECT_EQ(w.path, (m_dir / "sim_files" / "passwd.qltsim").string());

  fs::create_directories(m_dir / "sim_files" / "dir.qltsim");  // not a regular file
  EXPECT_EQ(vx2::ReadEcgSimFile(w, "dir"), vx2::kSimFileUnreadable);
}

// A file holding more samples than are taken: the first kSimMaxSamples, with a trace line.
TEST_F(VX2SimFileRead, LongFileGivesItsFirstSamples) {
  std::vector<uint32_t> words = Header(1000, int32_t(vx2::kSimMaxSamples + 3));
  for (uint32_t i = 0; i < vx2::kSimMaxSamples + 3; ++i) words.push_back(i * 2654435761u);
  Write("long.qltsim", words, 1);
  const std::string trace = (m_dir / "trace.txt").string();
  qlt::platform::SetTraceLogPath(trace);
  vx2::EcgSimWaveform w;
  const int status = vx2::ReadEcgSimFile(w, "long");
  qlt::platform::SetTraceLogPath("");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(w.count, int32_t(vx2::kSimMaxSamples + 3));
  ASSERT_EQ(w.samples.size(), vx2::kSimMaxSamples);
  EXPECT_TRUE(std::equal(w.samples.begin(), w.samples.end(), words.begin() + 32));
  EXPECT_EQ(qlt::test::ReadTextFile(trace), "ECG simulator: " + w.path +
                                                " holds more than 1048576 samples; the first 1048576 are taken\n");

  // Exactly as many as are taken: all of them, no trace line.
  words.resize(32 + vx2::kSimMaxSamples);
  Write("full.qltsim", words);
  qlt::platform::SetTraceLogPath(trace);
  qlt::platform::TraceTruncate();
  ASSERT_EQ(vx2::ReadEcgSimFile(w, "full"), 0);
  qlt::platform::SetTraceLogPath("");
  EXPECT_EQ(w.samples.size(), vx2::kSimMaxSamples);
  EXPECT_EQ(qlt::test::ReadTextFile(trace), "");
}

}  // namespace

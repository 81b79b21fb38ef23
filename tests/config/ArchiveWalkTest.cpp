#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <wx/mstream.h>

#include "SettingsTestSupport.h"
#include "platform/Trace.h"
#include "support/FileText.h"
#include "qltBase/config/SettingsReader.h"
#include "qltBase/config/TextLineReader.h"
#include "util/Status.h"

namespace {

using settings_test::GoldenMember;
using settings_test::MakeZip;
using settings_test::TempDir;
using settings_test::ZipEntry;

int LoadBytes(const std::string& bytes, CAcquisitionSettings& s) {
  wxMemoryInputStream in(bytes.data(), bytes.size());
  return LoadSettingsArchive(in, s);
}

TEST(ArchiveWalk, RealLookingArchiveLoadsFieldByField) {
  TempDir dir;
  // CR LF line ends, a folder in the member name, other members before and after.
  const std::string zip = MakeZip({
      {"Recording 1/data.bin", std::string(3000, '\x7F')},
      {"Recording 1/acq_setting.txt", GoldenMember("\r\n")},
      {"Recording 1/notes \xC3\xA9.txt", "NUM_CHANNELS 1\nSPEED 5\n"},
  });
  CAcquisitionSettings s;
  s.m_numChannelPoints = 77;
  EXPECT_EQ(LoadSettingsArchive(dir.Write("r\xC3\xA9" "cording.zip", zip), s), qlt::kOk);
  settings_test::ExpectGolden(s, true);
}

// A ZIP archive whose one member name holds the byte `code` (no UTF-8 flag), as Windows tools
// write a folder name in the system code page: "Messung <code>/acq_setting.txt".
std::string ZipWithCodePageName(const std::string& data, char code) {
  std::string zip = MakeZip({{"Messung X/acq_setting.txt", data}});
  for (size_t p = 0; (p = zip.find("Messung X", p)) != std::string::npos; ++p) zip[p + 8] = code;
  return zip;
}

TEST(ArchiveWalk, Results) {
  TempDir dir;
  const std::string member = "SPEED 250\nEND_HEADER\n";
  struct Case {
    const char* name;
    std::string bytes;
    int result;
  } cases[] = {
      {"garbage", "this is not a ZIP archive at all\n", qlt::kSettingsUnreadable},
      {"empty file", "", qlt::kSettingsUnreadable},
      {"no matching member", MakeZip({{"readme.txt", "hello"}}), qlt::kNoSettingsMember},
      {"empty archive", MakeZip({}), qlt::kNoSettingsMember},
      {"name with text around the key", MakeZip({{"old_acq_setting.txt.bak", member}}), qlt::kOk},
      {"name in a code page (not UTF-8)", ZipWithCodePageName(member, '\x9A'), qlt::kOk},
      {"name in UTF-8", MakeZip({{"Messung \xC3\xBC/acq_setting.txt", member}}), qlt::kOk},
  };
  for (const Case& c : cases) {
    CAcquisitionSettings s;
    EXPECT_EQ(LoadSettingsArchive(dir.Write("a.zip", c.bytes), s), c.result) << c.name;
  }
  CAcquisitionSettings s;
  EXPECT_EQ(LoadSettingsArchive(dir.Path() + "/missing.zip", s), qlt::kSettingsUnreadable);
  EXPECT_EQ(LoadSettingsArchive(dir.Path(), s), qlt::kSettingsUnreadable);  // a directory
}

TEST(ArchiveWalk, LastMatchingMemberWins) {
  const std::string first =
      "SPEED 500\nEND_HEADER\nAUDIO_CHANNEL\t3\nPC_USERNAME\tfirst\nDEVICE_SETTINGS\t16\t2\t1\t1\t9\t1\n";
  const std::string second = "SPEED 750\nEND_HEADER\nPC_USERNAME\tsecond\n";
  CAcquisitionSettings s;
  EXPECT_EQ(LoadBytes(MakeZip({{"a/acq_setting.txt", first}, {"b/acq_setting.txt", second}}), s), qlt::kOk);
  EXPECT_DOUBLE_EQ(s.m_samplingSpeed, 750.0);
  EXPECT_EQ(s.m_pcUserName, "second");
  EXPECT_EQ(s.m_audioChannel, -1);  // the first member's value is gone
  // Only the fields ResetToDefaults leaves alone keep the first member's values.
  EXPECT_EQ(s.m_numAnalogInputs, 16);
  EXPECT_FLOAT_EQ(s.m_maxSamplingSpeed, 9.0f);
}

TEST(ArchiveWalk, DamagedArchivesEndWithAStatus) {
  const std::string good = MakeZip({{"acq_setting.txt", GoldenMember()}});
  const std::string stored = MakeZip({{"acq_setting.txt", GoldenMember(), true}});

  // A CRC mismatch in a stored member: its data bytes are corrupted in place.
  std::string crc = stored;
  const size_t at = crc.find("SPEED 1000");
  ASSERT_NE(at, std::string::npos);
  crc[at + 6] = '9';
  CAcquisitionSettings s;
  EXPECT_EQ(LoadBytes(crc, s), qlt::kSettingsUnreadable);

  // Truncated anywhere: 16, 5 or 0, never a hang or a crash.
  for (const std::string* zip : {&good, &stored}) {
    for (size_t cut = 0; cut < zip->size(); cut += 7) {
      CAcquisitionSettings t;
      const int r = LoadBytes(zip->substr(0, cut), t);
      EXPECT_TRUE(r == qlt::kSettingsUnreadable || r == qlt::kNoSettingsMember || r == qlt::kOk) << cut << ": " << r;
    }
  }
  // Cut inside the member's data: unreadable.
  CAcquisitionSettings t;
  EXPECT_EQ(LoadBytes(stored.substr(0, at + 200), t), qlt::kSettingsUnreadable);
}

TEST(ArchiveWalk, HugeCountsAndLines) {
  std::string m = "NUM_CHANNELS 99999999999999\nEND_HEADER\nAIN_CH_CALIBRATION_BEGIN\t2147483647\nGENERAL:A:B\nEND_CHANNEL_SETTING\n"
                  "CH_CALIBRATION_END\nDAC_SETTINGS_BEGIN\t2147483647\nDAC_CUSTOM_PARAMETERS";
  m += std::string(1 << 20, ':');  // a million values on one line
  m += "1\nDAC_PARAMETERS:0:1\nDAC_SETTINGS_END\nPC_USERNAME\t";
  m += std::string(6 << 20, 'u');  // longer than the line cap
  m += "\nAUDIO_CHANNEL\t6\n";
  CAcquisitionSettings s;
  EXPECT_EQ(LoadBytes(MakeZip({{"acq_setting.txt", m}}), s), qlt::kOk);
  EXPECT_EQ(s.m_analogInputSettings.size(), 1u);
  ASSERT_EQ(s.m_stimulatorSettings.size(), 1u);
  EXPECT_LE(s.m_stimulatorSettings.capacity(), 256u);
  EXPECT_LE(s.m_pcUserName.size(), TextLineReader::kMaxLineBytes);
  EXPECT_EQ(s.m_audioChannel, 6);
}

// A short deterministic mutation run of whole archives through the walk.
TEST(ArchiveWalk, MutatedArchivesTerminate) {
  const std::string zip = MakeZip({{"x.bin", "abc"}, {"acq_setting.txt", GoldenMember()}});
  std::mt19937 rng(777);
  for (int i = 0; i < 1500; ++i) {
    std::string z = zip;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) z[rng() % z.size()] = static_cast<char>(rng());
    CAcquisitionSettings s;
    const int r = LoadBytes(z, s);
    EXPECT_TRUE(r == qlt::kSettingsUnreadable || r == qlt::kNoSettingsMember || r == qlt::kOk) << r;
  }
}

}  // namespace

namespace {

// Archives built to cost far more to read than their size: each is refused with 16 and a
// trace line, before the walk has inflated or stored more than its bounds allow. The bounds
// are scaled down here; the shipped ones are checked apart.
TEST(ArchiveWalk, BombsAreRefusedWithinTheBounds) {
  EXPECT_EQ(kMaxArchiveMembers, 4096u);
  EXPECT_EQ(kMaxMemberBytes, size_t(16) << 20);
  EXPECT_EQ(kMaxSettingsBytes, size_t(32) << 20);
  const ArchiveBounds small{16, 64 << 10, 128 << 10};
  const std::string header = "SPEED 1000\nANALOG_CH_USED 1\nNUM_CHANNELS 1\nEND_HEADER\n";
  std::string manyRecords = header + "DAC_SETTINGS_BEGIN\t1\n";
  for (int i = 0; i < 5000; ++i) manyRecords += "DAC_PARAMETERS:0:1\n";
  std::vector<ZipEntry> manyMembers;
  for (size_t i = 0; i <= small.members; ++i) manyMembers.push_back({"m" + std::to_string(i), "x", true});
  manyMembers.push_back({"acq_setting.txt", header});
  const struct {
    const char* name;
    std::string zip;
    ArchiveBounds bounds;
    const char* trace;
  } cases[] = {
      {"a member inflating past its bound", MakeZip({{"acq_setting.txt", header + std::string(small.memberBytes, '\n')}}),
       small, "LoadSettingsArchive: member acq_setting.txt: larger than 65536 bytes\n"},
      {"a member of too many records", MakeZip({{"acq_setting.txt", manyRecords}}), ArchiveBounds{},
       "LoadSettingsArchive: member acq_setting.txt: more than 4096 records\n"},
      {"too many members", MakeZip(manyMembers), small, "LoadSettingsArchive: more than 16 members\n"},
      {"settings members past their bound together",
       MakeZip(std::vector<ZipEntry>(3, {"acq_setting.txt", std::string(small.memberBytes - 1, '\0')})), small,
       "LoadSettingsArchive: settings members larger than 131072 bytes together\n"},
  };
  TempDir dir;
  const std::string trace = dir.Path() + "/trace.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlt::platform::SetTraceLogPath(trace);
    qlt::platform::TraceTruncate();
    CAcquisitionSettings s;
    s.m_samplingSpeed = 1234;
    wxMemoryInputStream in(c.zip.data(), c.zip.size());
    EXPECT_EQ(LoadSettingsArchive(in, s, c.bounds), qlt::kSettingsUnreadable);
    // The record is as it was: nothing of the members read before the bound was passed.
    EXPECT_TRUE(s.m_stimulatorSettings.empty());
    EXPECT_EQ(s.m_samplingSpeed, 1234.0);
    std::ifstream file(trace);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.trace), std::string::npos) << text;
  }
  qlt::platform::SetTraceLogPath("");
}

// A FIFO or a device node as the archive path is refused at once; the call never blocks.
TEST(ArchiveWalk, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/settings.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CAcquisitionSettings s;
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.Path()})
    EXPECT_EQ(LoadSettingsArchive(path, s), qlt::kSettingsUnreadable) << path;
}

// Every refusal writes one trace line naming the archive (and the member) and the reason, and
// so does a line cut at the line bound, which is read as cut. A refused archive leaves the
// record as it was, whatever its members held before the refusal.
TEST(ArchiveWalk, RefusalsAreTracedWithTheirReason) {
  TempDir dir;
  const std::string member = "SPEED 250\nEND_HEADER\nPC_USERNAME\tlab\n";
  const struct {
    const char* name;
    std::string bytes;
    int result;
    const char* reason;  // after "LoadSettingsArchive: <path>: "
    double speed;        // m_samplingSpeed afterwards (1234 before; 100 is the default)
  } cases[] = {
      {"not a ZIP archive", "this is not a ZIP archive at all\n", qlt::kSettingsUnreadable, "not a ZIP archive", 1234},
      {"damaged member", settings_test::DamagedZip("acq_setting.txt", member, 20), qlt::kSettingsUnreadable,
       "member acq_setting.txt: read error (damaged member)", 1234},
      {"UTF-16 member", MakeZip({{"acq_setting.txt", settings_test::Utf16(member)}}), qlt::kSettingsUnreadable,
       "member acq_setting.txt: UTF-16 text, not UTF-8", 1234},
      {"UTF-16 member without a mark", MakeZip({{"x/acq_setting.txt", settings_test::Utf16(member, true, false)}}),
       qlt::kSettingsUnreadable, "member x/acq_setting.txt: UTF-16 text, not UTF-8", 1234},
      {"no settings member", MakeZip({{"readme.txt", member}}), qlt::kNoSettingsMember,
       "no member whose name holds acq_setting.txt", 1234},
      {"no member at all", MakeZip({}), qlt::kNoSettingsMember, "no member whose name holds acq_setting.txt", 1234},
      {"a key past the line bound",
       MakeZip({{"acq_setting.txt", std::string(TextLineReader::kMaxLineBytes, ' ') + member}}), qlt::kOk,
       "member acq_setting.txt: a line longer than 4194304 bytes was cut there", 100},
  };
  const std::string trace = dir.Path() + "/trace.txt";
  qlt::platform::SetTraceLogPath(trace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlt::platform::TraceTruncate();
    const std::string path = dir.Write("a.zip", c.bytes);
    CAcquisitionSettings s;
    s.m_samplingSpeed = 1234;
    EXPECT_EQ(LoadSettingsArchive(path, s), c.result);
    EXPECT_DOUBLE_EQ(s.m_samplingSpeed, c.speed);
    EXPECT_EQ(qlt::test::ReadTextFile(trace), "LoadSettingsArchive: " + path + ": " + c.reason + "\n");
  }
  for (const std::string& path : {dir.Path() + "/missing.zip", dir.Path()}) {
    qlt::platform::TraceTruncate();
    CAcquisitionSettings s;
    EXPECT_EQ(LoadSettingsArchive(path, s), qlt::kSettingsUnreadable);
    const char* reason = path == dir.Path() ? "not a regular file" : "cannot open the file";
    EXPECT_EQ(qlt::test::ReadTextFile(trace), "LoadSettingsArchive: " + path + ": " + reason + "\n");
  }
  qlt::platform::SetTraceLogPath("");
}

}  // namespace

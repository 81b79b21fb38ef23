#pragma once
#include <cstdint>
#include <string>

#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/config/ByteStream.h"

class wxInputStream;

// Reads one acquisition-settings member from the stream's current position into `settings`,
// starting from ResetToDefaults. The "DSPL_TIME" line's values go to the three out-values
// (10.0, -1 and -1 when the member has none). Returns 0, or 16 with the reason in `problem`
// (when not null): a UTF-16 member (refused before anything is read; the record keeps what it
// had), memory ran out, or the member would create more than 4096 channel, computed-channel
// and stimulator records; the record is then left partly loaded. A line longer than the line
// reader's bound is cut there (the stream's TextCut() tells it).
int LoadAcquisitionSettings(CAcquisitionSettings& settings, ByteStream& stream, double& displayTime,
                            int32_t& displayFirst, int32_t& displaySecond, std::string* problem = nullptr);

// Reads the header lines up to and including the "END_HEADER" line. Returns 0, or 25 when the
// header's channel count differs from the number of bits set in the three masks.
int ReadSettingsHeader(CAcquisitionSettings& settings, ByteStream& stream);

// Bounds of the archive walk, well above any real settings archive: the file's size, the
// members walked, the inflated size of one settings member (a text of a few hundred KB) and of
// all settings members together.
constexpr size_t kMaxArchiveBytes = size_t(64) << 20;
constexpr size_t kMaxArchiveMembers = 4096;
constexpr size_t kMaxMemberBytes = size_t(16) << 20;
constexpr size_t kMaxSettingsBytes = size_t(32) << 20;

// The walk's bounds (tests use smaller ones).
struct ArchiveBounds {
  size_t members = kMaxArchiveMembers;
  size_t memberBytes = kMaxMemberBytes;
  size_t settingsBytes = kMaxSettingsBytes;
};

// Opens the ZIP archive at the UTF-8 path and reads, in archive order, every member whose
// name contains "acq_setting.txt" into a copy of `settings` (the last one decides); after each
// such member m_numChannelPoints is 0. The copy replaces `settings` only when the result is 0:
// any other result leaves `settings` as it was. Returns 16 when the file cannot be opened, is not a regular
// file, or is larger than kMaxArchiveBytes, when the archive or a member cannot be read (or
// memory ran out), when a bound above is passed, or when LoadAcquisitionSettings refuses a
// member; every such refusal writes one trace line naming the archive (and the member) and
// the reason. A member with a line cut at the line bound is read as cut, with a trace line.
// 5 when no member matched, else 0.
int LoadSettingsArchive(const std::string& utf8Path, CAcquisitionSettings& settings);
// The same walk over an archive already open as a stream (16 when it cannot be read); `name`
// names the archive in the trace lines.
int LoadSettingsArchive(wxInputStream& archive, CAcquisitionSettings& settings, const ArchiveBounds& bounds = {},
                        const std::string& name = {});

#pragma once
#include <cstdint>
#include <string>

#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/config/ByteStream.h"

class wxInputStream;

// Reads one acquisition-settings member from the stream's current position into `settings`,
// starting from ResetToDefaults. The "DSPL_TIME" line's values go to the three out-values
// (10.0, -1 and -1 when the member has none). Returns 0; 16 only when memory ran out, in
// which case the record is left partly loaded.
int LoadAcquisitionSettings(CAcquisitionSettings& settings, ByteStream& stream, double& displayTime,
                            int32_t& displayFirst, int32_t& displaySecond);

// Reads the header lines up to and including the "END_HEADER" line. Returns 0, or 25 when the
// header's channel count differs from the number of bits set in the three masks.
int ReadSettingsHeader(CAcquisitionSettings& settings, ByteStream& stream);

// Opens the ZIP archive at the UTF-8 path and reads, in archive order, every member whose
// name contains "acq_setting.txt" into `settings` (the last one decides); after each such
// member m_numChannelPoints is 0. Returns 16 when the file cannot be opened, the archive or a
// member cannot be read (or memory ran out), 5 when no member matched, else 0.
int LoadSettingsArchive(const std::string& utf8Path, CAcquisitionSettings& settings);
// The same walk over an archive already open as a stream (16 when it cannot be read).
int LoadSettingsArchive(wxInputStream& archive, CAcquisitionSettings& settings);

#include "qltBase/config/SettingsReader.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "platform/File.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/config/TextLineReader.h"
#include "qltBase/config/WxByteStream.h"
#include "util/BitSet.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

// A section count only guides the first allocation; the records present decide the size.
constexpr size_t kMaxSectionReserve = 256;

// Channel, computed-channel and stimulator records one member may create. A real member holds
// a few hundred at most; a crafted one of millions would take gigabytes.
constexpr size_t kMaxRecordsPerMember = 4096;

// Records the member being read may still create.
struct RecordBudget {
  size_t left = kMaxRecordsPerMember;
  bool exceeded = false;
  // Takes one record; false once the budget is spent (the section stops there).
  bool Take() {
    if (left == 0) {
      exceeded = true;
      return false;
    }
    --left;
    return true;
  }
};

bool Contains(std::string_view line, std::string_view key) { return line.find(key) != std::string_view::npos; }

// Stores a converted value when the text held one; otherwise the field keeps its value.
void SetInt(int32_t& field, const std::string& text) {
  if (auto v = ToInteger(text)) field = *v;
}

// A bit text read in base 2: its first `width` characters, the last of them bit 0. Any
// character other than "0" and "1" anywhere in the text makes the whole mask 0.
uint64_t ParseBitText(std::string_view text, int width) {
  for (char c : text)
    if (c != '0' && c != '1') return 0;
  const size_t n = text.size() < static_cast<size_t>(width) ? text.size() : static_cast<size_t>(width);
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) qlt::BitSet(value, static_cast<long long>(n - 1 - i), text[i] == '1');
  return value;
}

// "STARTTIME" date, time of day and milliseconds, through the UI library's free-form parsers.
void ParseStartTime(SettingsDateTime& target, const std::string& date, const std::string& time,
                    const std::string& milliseconds) {
  wxDateTime day;
  wxString::const_iterator end;
  const wxString dateText = wxString::FromUTF8(date);
  if (!day.ParseDate(dateText, &end) || !day.IsValid()) return;
  wxDateTime clock;
  const wxString timeText = wxString::FromUTF8(time);
  wxDateTime result = day.GetDateOnly();
  if (clock.ParseTime(timeText, &end) && clock.IsValid())
    result.SetHour(clock.GetHour()).SetMinute(clock.GetMinute()).SetSecond(clock.GetSecond());
  long long ms = 0;
  if (auto v = ToInteger(milliseconds)) ms = *v;
  result += wxTimeSpan::Milliseconds(wxLongLong(ms));
  if (!result.IsValid()) return;
  const wxDateTime::Tm tm = result.GetTm();
  target.m_valid = true;
  target.m_year = tm.year;
  target.m_month = static_cast<int>(tm.mon) + 1;
  target.m_day = tm.mday;
  target.m_hour = tm.hour;
  target.m_minute = tm.min;
  target.m_second = tm.sec;
  target.m_millisecond = tm.msec;
}

// Marks of the conversion of older settings; cleared for every member.
struct Conversion {
  bool on = false;
  bool pulseMoved = false;
  bool moved12 = false;
  bool moved13 = false;
};

// Per-record conversion of the analog-input section: `n` counts records from 1, `list` holds
// the records already read.
void ConvertAnalogRecord(Conversion& conv, int n, CChannelUnitsSettings& record, std::vector<CChannelUnitsSettings>& list) {
  const auto moveTo = [&](size_t target, int32_t mode) {
    if (target < list.size()) {
      list[target].m_label = record.m_label;
      list[target].m_modeIndex = mode;
    }
    record.m_modeIndex = -1;
  };
  switch (n) {
    case 5:
      if (record.m_label == "Pulse" && record.m_modeIndex == 0) {
        conv.pulseMoved = true;
        record.m_label = "Raw Ch 5";
        record.m_modeIndex = -1;
      }
      break;
    case 8:
      record.m_units = record.m_rawUnits;
      record.m_label = "Pulse";
      if (conv.pulseMoved) {
        record.m_modeIndex = 0;
        record.m_colour = ChannelColour{0, 0, 64, 255};
      }
      break;
    case 9:
      record.m_units = record.m_rawUnits;
      record.m_label = "SPO2";
      break;
    case 10:
      record.m_rawUnits = "degC";
      record.m_units = record.m_rawUnits;
      record.m_label = "Temperature";
      break;
    case 11:
      if (record.m_modeIndex >= 0) moveTo(6, 3);
      record.m_units = record.m_rawUnits;
      break;
    case 12:
      if (record.m_modeIndex >= 0) {
        conv.moved12 = true;
        moveTo(10, record.m_modeIndex);
      }
      record.m_units = record.m_rawUnits;
      break;
    case 13:
      if (record.m_modeIndex >= 0) {
        conv.moved13 = true;
        moveTo(11, record.m_modeIndex);
      }
      record.m_units = record.m_rawUnits;
      record.m_label = record.m_title;
      break;
    case 14:
    case 15:
      record.m_units = record.m_rawUnits;
      record.m_label = record.m_title;
      break;
    default:
      break;
  }
}

void RemapSources(const Conversion& conv, CCompChannelSettings& definition) {
  for (int32_t& source : definition.m_sourceChannels) {
    if (conv.pulseMoved && source == 4) source = 7;
    if (conv.moved12 && source == 11) source = 10;
    if (conv.moved13 && source == 12) source = 11;
  }
}

int32_t SectionCount(const TextValues& values) {
  const auto v = ToInteger(ValueAt(values, 1));
  return v ? *v : 0;
}

// Empties the list and reserves room for a count that came from the file, bounded.
template <typename T>
void StartSection(std::vector<T>& list, int32_t count) {
  list.clear();
  if (count > 0) list.reserve(static_cast<size_t>(count) < kMaxSectionReserve ? static_cast<size_t>(count) : kMaxSectionReserve);
}

// Channel-record section: records are appended until the reader reads the section end line
// (or the stream ends); the count does not limit them.
void ReadChannelSection(ByteStream& stream, std::vector<CChannelUnitsSettings>& list, int32_t count,
                        Conversion* analogConversion, RecordBudget& budget) {
  StartSection(list, count);
  if (count <= 0) return;
  CChannelUnitsSettings record;
  int n = 0;
  while (!stream.AtEnd()) {
    if (!record.ReadChannelUnitsSettings(stream) || !budget.Take()) break;
    ++n;
    if (analogConversion != nullptr && analogConversion->on) ConvertAnalogRecord(*analogConversion, n, record, list);
    list.push_back(record);
  }
}

void ReadCompSection(ByteStream& stream, std::vector<CCompChannelSettings>& list, int32_t count, const Conversion& conv,
                     RecordBudget& budget) {
  StartSection(list, count);
  if (count <= 0) return;
  CCompChannelSettings record;
  while (!stream.AtEnd()) {
    if (!record.ReadCompChannelSettings(stream) || !budget.Take()) break;
    list.push_back(record);
  }
  if (conv.on)
    for (CCompChannelSettings& definition : list) RemapSources(conv, definition);
}

void ReadStimulatorSection(ByteStream& stream, std::vector<CDacChannelSettings>& list, int32_t count,
                           RecordBudget& budget) {
  StartSection(list, count);
  if (count <= 0) return;
  CDacChannelSettings record;
  while (!stream.AtEnd()) {
    if (!record.ReadDacSettings(stream) || !budget.Take()) break;
    const bool numbers = record.LevelsFinite() && record.TimesAreNumbers();
    if (numbers && record.UnreadWholeNumber().empty()) {
      list.push_back(record);
      continue;
    }
    // A level, time or frequency that is not a number passes every clamp and would reach the
    // unit as an arbitrary level or tick count, and a count that is no whole number has no
    // value: that output is switched off instead.
    if (!numbers)
      qlt::platform::Trace(qlt::FormatC("ReadStimulatorSection: stimulator record %zu: a level, time or frequency is "
                                        "not a number; output switched off\n",
                                        list.size() + 1));
    else
      qlt::platform::Trace(qlt::FormatC("ReadStimulatorSection: stimulator record %zu: %s is not a whole number; "
                                        "output switched off\n",
                                        list.size() + 1, record.UnreadWholeNumber().c_str()));
    CDacChannelSettings off = record;
    off.ResetDacSettings();
    off.m_customPoints.clear();
    off.m_waveform = kDacOff;
    list.push_back(off);
  }
}

bool OfferConversion() {
  const qlt::ui::Answer answer =
      qlt::ui::Ui().MessageBox("Try to Convert VX Settings file to VX-SKEV settings", qlt::Tr("Convert VX Settings"),
                               qlt::ui::kYesNoCancel, qlt::ui::Icon::kQuestion);
  return answer == qlt::ui::Answer::kYes;
}

// Handles one body line; returns false once the member's end line was read.
bool HandleBodyLine(CAcquisitionSettings& s, ByteStream& stream, const std::string& line, Conversion& conv,
                    RecordBudget& budget, double& displayTime, int32_t& displayFirst, int32_t& displaySecond) {
  if (Contains(line, "END_ACQUISITION_SETTINGS")) return false;
  if (Contains(line, "NUM_CH_DISPLAYED")) return true;
  const TextValues v = SplitBody(line);
  if (Contains(line, "ACQUISITION_MODE")) {
    SetInt(s.m_acquisitionMode, ValueAt(v, 1));
    if (v.size() > 2) s.m_acquisitionModeName = v[2];
  } else if (Contains(line, "SWEEP_INFO")) {
    SetInt(s.m_sweepInfo1, ValueAt(v, 1));
    s.m_sweepInfo2 = static_cast<float>(ParseNumber(ValueAt(v, 2)));
    if (v.size() > 3) SetInt(s.m_sweepInfo3, v[3]);
    if (v.size() > 4) SetInt(s.m_sweepInfo4, v[4]);
  } else if (Contains(line, "START_MODE")) {
    SetInt(s.m_startMode, ValueAt(v, 1));
    SetInt(s.m_startChannel, ValueAt(v, 2));
    if (auto level = ToDouble(ValueAt(v, 3))) s.m_startLevel1 = static_cast<float>(*level);
    s.m_startLevel2 = static_cast<float>(ParseNumber(ValueAt(v, 4)));
    if (v.size() > 5) SetInt(s.m_fireAtStart, v[5]);
  } else if (Contains(line, "TRIGGER")) {
    SetInt(s.m_triggerMode, ValueAt(v, 1));
    s.m_triggerValue = static_cast<float>(ParseNumber(ValueAt(v, 2)));
  } else if (Contains(line, "STOP_MODE")) {
    SetInt(s.m_stopMode, ValueAt(v, 1));
    s.m_stopValue = static_cast<float>(ParseNumber(ValueAt(v, 2)));
  } else if (Contains(line, "DEVICE_SETTINGS")) {
    SetInt(s.m_numAnalogInputs, ValueAt(v, 1));
    SetInt(s.m_numDacOutputs, ValueAt(v, 2));
    SetInt(s.m_numDigitalInputs, ValueAt(v, 3));
    SetInt(s.m_numDigitalOutputs, ValueAt(v, 4));
    s.m_maxSamplingSpeed = static_cast<float>(ParseNumber(ValueAt(v, 5)));
    if (auto aggregate = ToInteger(ValueAt(v, 6))) s.m_maxIsAggregate = *aggregate > 0;
  } else if (Contains(line, "AIN_CH_CALIBRATION_BEGIN")) {
    ReadChannelSection(stream, s.m_analogInputSettings, SectionCount(v), &conv, budget);
  } else if (Contains(line, "DAC_CH_CALIBRATION_BEGIN")) {
    ReadChannelSection(stream, s.m_dacOutputSettings, SectionCount(v), nullptr, budget);
  } else if (Contains(line, "DIN_CH_CALIBRATION_BEGIN")) {
    ReadChannelSection(stream, s.m_digitalInputSettings, SectionCount(v), nullptr, budget);
  } else if (Contains(line, "COMP_CH_CALIBRATION_BEGIN")) {
    ReadChannelSection(stream, s.m_compChannelUnitsSettings, SectionCount(v), nullptr, budget);
  } else if (Contains(line, "COMP_CH_SETTINGS_BEGIN")) {
    ReadCompSection(stream, s.m_compChannelSettings, SectionCount(v), conv, budget);
  } else if (Contains(line, "DAC_SETTINGS_BEGIN")) {
    ReadStimulatorSection(stream, s.m_stimulatorSettings, SectionCount(v), budget);
  } else if (Contains(line, "DSPL_TIME")) {
    displayTime = ParseNumber(ValueAt(v, 1));
    if (v.size() > 2) SetInt(displayFirst, v[2]);
    if (v.size() > 3) SetInt(displaySecond, v[3]);
  } else if (Contains(line, "AUDIO_CHANNEL")) {
    SetInt(s.m_audioChannel, ValueAt(v, 1));
  } else if (Contains(line, "DEVICE_NAME_SN")) {
    s.m_deviceName = ValueAt(v, 1);
    s.m_deviceSerial = ValueAt(v, 2);
  } else if (Contains(line, "START_BAROMETRIC_PRESSURE")) {
    SetInt(s.m_startBarometricPressure, ValueAt(v, 1));
  } else if (Contains(line, "PC_USERNAME")) {
    s.m_pcUserName = ValueAt(v, 1);
  } else if (Contains(line, "DEVICE_HARDWARE_SETUP")) {
    if (auto word = ToUnsigned(ValueAt(v, 1))) s.m_deviceHardwareSetup = *word;
  }
  return true;
}

}  // namespace

int ReadSettingsHeader(CAcquisitionSettings& s, ByteStream& stream) {
  s.m_binaryData = 0;
  int32_t channelCount = 0;
  TextLineReader reader(stream);
  while (!stream.AtEnd()) {
    const std::string line = reader.ReadLine();
    const TextValues v = SplitHeader(line);
    const std::string& value = ValueAt(v, 1);
    if (Contains(line, "END_HEADER")) break;
    if (Contains(line, "VERSION")) {
      if (auto version = ToDouble(value)) s.m_version = *version;
    } else if (Contains(line, "STARTTIME")) {
      ParseStartTime(s.m_startTime, value, ValueAt(v, 2), ValueAt(v, 3));
    } else if (Contains(line, "SPEED")) {
      s.m_samplingSpeed = ParseNumber(value);
    } else if (Contains(line, "ANALOG_CH_USED")) {
      s.m_analogMask = ParseBitText(value, 64);
      s.m_analogMaskLoaded = true;
    } else if (Contains(line, "DAC_CHANNELS_USED")) {
      s.m_dacMask = static_cast<uint32_t>(ParseBitText(value, 32));
    } else if (Contains(line, "DIN_CHANNELS_USED")) {
      s.m_digInMask = static_cast<uint32_t>(ParseBitText(value, 4));
    } else if (Contains(line, "NUM_CHANNELS")) {
      SetInt(channelCount, value);
    } else if (Contains(line, "NUM_CH_POINTS")) {
      if (auto points = ToInteger(value); points && *points > 0) s.m_numChannelPoints = *points;
    } else if (Contains(line, "BINARY_DATA")) {
      SetInt(s.m_binaryData, value);
    } else if (Contains(line, "ACQ_SETTINGS_OPTIONS")) {
      if (auto options = ToInteger(ValueAt(v, 2))) s.m_optionFlag = (*options & 1) != 0;
    }
  }
  const int set = qlt::BitCount(s.m_analogMask) + qlt::BitCount(s.m_dacMask) + qlt::BitCount(s.m_digInMask);
  return channelCount != set ? qlt::kHeaderChannelCount : qlt::kOk;
}

int LoadAcquisitionSettings(CAcquisitionSettings& s, ByteStream& stream, double& displayTime, int32_t& displayFirst,
                            int32_t& displaySecond, std::string* problem) {
  const auto refuse = [&](const std::string& why) {
    if (problem != nullptr) *problem = why;
    return static_cast<int>(qlt::kSettingsUnreadable);
  };
  try {
    displayTime = 10.0;
    displayFirst = -1;
    displaySecond = -1;
    // Read as UTF-8, UTF-16 text holds no key: nothing of it could be used, and the record
    // keeps what it had.
    SkipUtf8Mark(stream);
    if (StartsAsUtf16(stream)) return refuse("UTF-16 text, not UTF-8");
    s.ResetToDefaults();
    Conversion conv;
    if (qlt::ui::Ui().KeyDown(qlt::ui::Key::kControl)) conv.on = OfferConversion();
    ReadSettingsHeader(s, stream);
    TextLineReader reader(stream);
    RecordBudget budget;
    while (!stream.AtEnd() && !budget.exceeded) {
      const std::string line = reader.ReadLine();
      if (!HandleBodyLine(s, stream, line, conv, budget, displayTime, displayFirst, displaySecond)) break;
    }
    if (budget.exceeded) return refuse(qlt::FormatC("more than %zu records", kMaxRecordsPerMember));
    return qlt::kOk;
  } catch (const std::exception&) {
    // Out of memory (or a length error) while reading: the record stays partly loaded.
    return refuse("out of memory");
  }
}

namespace {

int ReadSettingsArchive(wxInputStream& archive, CAcquisitionSettings& settings, const ArchiveBounds& bounds,
                        const std::string& name) {
  // Every refusal says why in one trace line naming the archive (and the member).
  const std::string source = "LoadSettingsArchive: " + (name.empty() ? std::string() : name + ": ");
  const auto refuse = [&](const std::string& why) {
    qlt::platform::Trace(source + why + "\n");
    return static_cast<int>(qlt::kSettingsUnreadable);
  };
  try {
    wxLogNull quiet;  // failures are reported by the result, never by a UI log window
    if (!archive.IsOk()) return refuse("cannot be read");
    // Names without the UTF-8 flag are decoded byte for byte: in the process locale a name with
    // a byte above 127 (a folder named in a Windows code page) would not convert at all and its
    // member would be missed. The name only feeds the ASCII substring test below.
    wxZipInputStream zip(archive, wxConvISO8859_1);
    bool matched = false;
    size_t members = 0;
    size_t settingsLeft = bounds.settingsBytes;  // inflated bytes all settings members may still take
    for (;;) {
      std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
      if (!entry) break;
      if (++members > bounds.members) return refuse(qlt::FormatC("more than %zu members", bounds.members));
      if (qlt::platform::ExitUnderway()) return refuse("the process is ending");
      const std::string memberName(entry->GetInternalName().utf8_str());
      if (!Contains(memberName, "acq_setting.txt")) continue;
      matched = true;
      const bool lastOfBudget = settingsLeft < bounds.memberBytes;
      BoundedWxByteStream member(zip, lastOfBudget ? settingsLeft : bounds.memberBytes);
      double displayTime;
      int32_t first, second;
      std::string problem;
      const int r = LoadAcquisitionSettings(settings, member, displayTime, first, second, &problem);
      settings.m_numChannelPoints = 0;
      settingsLeft -= member.Delivered();
      const std::string where = "member " + memberName + ": ";
      if (member.Exceeded())
        return refuse(lastOfBudget
                          ? qlt::FormatC("settings members larger than %zu bytes together", bounds.settingsBytes)
                          : where + qlt::FormatC("larger than %zu bytes", bounds.memberBytes));
      // A damaged member (a CRC that does not match, a member cut short) ends with a read error.
      if (member.Failed()) return refuse(where + "read error (damaged member)");
      if (r != qlt::kOk) return refuse(where + problem);
      // Not a refusal, but a key past the cut of an over-long line was lost: the host learns it here.
      if (member.TextCut())
        qlt::platform::Trace(source + where + "a line longer than " + std::to_string(TextLineReader::kMaxLineBytes) +
                             " bytes was cut there\n");
    }
    if (zip.GetLastError() == wxSTREAM_READ_ERROR)
      return refuse(members == 0 ? "not a ZIP archive" : "read error (damaged archive)");
    if (!matched) {
      qlt::platform::Trace(source + "no member whose name holds acq_setting.txt\n");
      return static_cast<int>(qlt::kNoSettingsMember);
    }
    return qlt::kOk;
  } catch (const std::exception&) {
    return refuse("out of memory");
  }
}

}  // namespace

int LoadSettingsArchive(wxInputStream& archive, CAcquisitionSettings& settings, const ArchiveBounds& bounds,
                        const std::string& name) {
  // The members are read into a copy, which replaces the record only once the whole archive
  // was taken: a refusal at any point (a later member, a CRC error at a member's end, a bound)
  // leaves the record as it was.
  std::unique_ptr<CAcquisitionSettings> fresh;
  try {
    fresh = std::make_unique<CAcquisitionSettings>(settings);
  } catch (const std::exception&) {
    qlt::platform::Trace("LoadSettingsArchive: " + (name.empty() ? std::string() : name + ": ") + "out of memory\n");
    return static_cast<int>(qlt::kSettingsUnreadable);
  }
  const int r = ReadSettingsArchive(archive, *fresh, bounds, name);
  if (r == qlt::kOk) settings = std::move(*fresh);
  return r;
}

int LoadSettingsArchive(const std::string& utf8Path, CAcquisitionSettings& settings) {
  const auto refuse = [&](const std::string& why) {
    qlt::platform::Trace("LoadSettingsArchive: " + utf8Path + ": " + why + "\n");
    return static_cast<int>(qlt::kSettingsUnreadable);
  };
  try {
    wxLogNull quiet;
    // Linux paths are bytes: the UTF-8 path opens as given, whatever the host's locale. Only a
    // regular file of bounded size is read: a FIFO or a device must never hold the call.
    qlt::platform::FileOpen why;
    const int fd = qlt::platform::OpenRegularFile(utf8Path, O_RDONLY, why, kMaxArchiveBytes);
    if (fd < 0) {
      if (why == qlt::platform::FileOpen::kTooLarge)
        return refuse(qlt::FormatC("larger than %zu bytes", kMaxArchiveBytes));
      return refuse(why == qlt::platform::FileOpen::kNotRegular ? "not a regular file" : "cannot open the file");
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
      ::close(fd);
      return refuse("cannot open the file");
    }
    wxFFileInputStream input(file);  // owns and closes the file
    return LoadSettingsArchive(input, settings, ArchiveBounds{}, utf8Path);
  } catch (const std::exception&) {
    return refuse("out of memory");
  }
}

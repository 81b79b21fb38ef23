#include "qltBase/devices/playback/QltFileDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "platform/File.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/devices/playback/FileThread.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/PlaybackStream.h"
#include "qltBase/config/WxByteStream.h"
#include "qltBase/core/ModelCodes.h"
#include "qltBase/core/ReadWait.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

wxDEFINE_EVENT(EVT_FILE_DEVICE_OPEN, wxCommandEvent);

namespace {

using qlt::platform::Trace;

constexpr const char* kPlaybackMember = "playback.txt";
constexpr const char* kModelName = "QLTFile";
// Stream scans between two looks at a stop from another thread.
constexpr int64_t kInterruptCheckScans = 1024;

// The recording named by the playback source of the emulated bus that `link`'s unit is, if any:
// the source the search found, at its place (by its index only for a device made outside a search).
std::string SourcePath(const CUSB& link, int usbIndex) {
  if (link.m_fileHandle) return link.m_fileHandle->PlaybackPath();
  const std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend) return {};
  std::unique_ptr<qlt::usb::UsbDevice> device;
  if (link.Place())
    device = backend->OpenAt(*link.Place(), nullptr);
  else if (usbIndex >= 0)
    device = backend->Open(static_cast<size_t>(usbIndex));
  return device ? device->PlaybackPath() : std::string();
}

bool IsZip(FILE* file) {
  unsigned char magic[4] = {};
  const bool zip = std::fread(magic, 1, 4, file) == 4 && magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 &&
                   magic[3] == 4;
  std::rewind(file);
  return zip;
}

}  // namespace

CQltFileDevice::CQltFileDevice(const FoundUnit& unit) : CDevice(unit) {}

CQltFileDevice::~CQltFileDevice() {
  m_playing.store(false, std::memory_order_release);
  StopPacer();
}

void CQltFileDevice::StopPacer() {
  if (m_pacer) m_pacer->Stop();
  m_pacer.reset();
}

qlt::CheckedStatus CQltFileDevice::CheckDevice() { return qlt::kOk; }

qlt::CheckedStatus CQltFileDevice::SetDigitalOutputs(uint32_t) { return qlt::kNotSupported; }

qlt::CheckedStatus CQltFileDevice::Stop() {
  Trace("CQltFileDevice::Stop() entered\n");
  m_playing.store(false, std::memory_order_release);
  StopPacer();
  FreeWorkBuffer();
  return qlt::kOk;
}

qlt::CheckedStatus CQltFileDevice::StopRecording() {
  Trace("CQltFileDevice::Stop() entered\n");
  m_playing.store(false, std::memory_order_release);
  StopPacer();
  return qlt::kOk;
}

qlt::CheckedStatus CQltFileDevice::ResumeSampling() { return StartAcquisition(false); }

qlt::CheckedStatus CQltFileDevice::PauseSampling() { return qlt::kOk; }

std::string CQltFileDevice::GetFileName() { return m_path; }

qlt::CheckedStatus CQltFileDevice::InitializeDevice() {
  Trace("CQltFileDevice::InitializeDevice() entered\n");
  m_model = kFileDeviceModel;
  m_firmwareRevision = 0;
  ChoosePlaybackFile(kFileDeviceModel);
  if (!m_path.empty()) LoadPlaybackFile();
  m_playing.store(false, std::memory_order_release);
  return qlt::kNoUnit;
}

int CQltFileDevice::ChoosePlaybackFile(int model) {
  m_syncGroup = 0;
  if (model != kFileDeviceModel) return qlt::kOk;
  m_maxSpeedIsAggregate = false;
  m_path = SourcePath(m_usb, m_usbIndex);
  if (m_path.empty()) {
    std::string chosen;
    if (qlt::ui::Ui().FileDialog(qlt::Tr("Open a Quelt Playback file"),
                                 qlt::Tr("Quelt PlayBack file (*.qltply)|*.qltply"), false, chosen) &&
        !chosen.empty()) {
      m_path = std::move(chosen);
      PostDeviceEvent(EVT_FILE_DEVICE_OPEN, &m_path);
    }
  }

  m_activeAnalog.clear();
  m_activeDacs.clear();
  m_activeDigIn.clear();
  m_digInChannels.clear();
  m_dacChannels.clear();
  m_analogChannels.clear();
  m_samples.clear();
  m_streamStatus = qlt::kNoUnit;

  m_modelName = kModelName;
  m_serial = m_path;
  m_recordedSpeed = 100;
  m_numDigitalInputs = 0;
  m_bytesPerSample = 2;
  m_fileChannels = PlaybackStream::kDefaultChannels;
  m_maxSpeed = 100.0f;
  m_oversampleRate = 100.0f;
  m_chainedOversampleRate = 100.0f;
  BuildChannels({}, 0);
  return qlt::kOk;
}

void CQltFileDevice::BuildChannels(const std::vector<std::string>& names, int32_t settingCode) {
  const int oneMode = 1;
  const int noAux = 0;
  // Display +-5, raw 1 is 1 unit and raw 0 is 0 units, gain code 1.
  const ChannelModeSpec identity{5.0f, -5.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1, {}, {}, settingCode};
  const std::string volts = qlt::Tr("Volts");

  m_activeAnalog.clear();
  m_analogChannels.clear();
  m_analogChannels.resize(static_cast<size_t>(m_fileChannels));
  for (size_t i = 0; i < m_analogChannels.size(); ++i) {
    CAnalogInChannel& ch = m_analogChannels[i];
    ch.ClearModes(&oneMode, &noAux);
    if (i < names.size()) {
      ch.AddMode(identity, volts, names[i], -1, -1, 0, 0);
    } else {
      ChannelModeSpec bnc = identity;
      bnc.m_modeUnits = volts;
      bnc.m_modeLabel = "BNC";
      ch.AddBasicMode(bnc);
    }
  }
}

int CQltFileDevice::LoadPlaybackStream(ByteStream& stream, const std::string& entryName) {
  return LoadStream(stream, entryName, nullptr, qlt::kOk);
}

int CQltFileDevice::LoadStream(ByteStream& stream, const std::string& entryName, const BoundedWxByteStream* bounded,
                               int refusal, bool member, int64_t memberSize) {
  qlt::ui::Ui().BusyCursor(true);
  m_repeatSetting = 0;
  m_samples.clear();
  m_fileChannels = PlaybackStream::kDefaultChannels;
  m_maxSpeed = static_cast<float>(PlaybackStream::kDefaultSpeed);

  // Every stream that plays nothing or stops early says why, naming the file.
  const std::string source = m_path.empty() ? entryName : m_path;
  const auto traceStream = [&](const std::string& why) {
    Trace("CQltFileDevice::LoadPlaybackStream() " + source + ": " + why + "\n");
  };
  PlaybackStream parsed;
  int status = refusal;
  if (refusal == qlt::kOk && entryName.find(kPlaybackMember) == std::string::npos) {
    traceStream("not a playback stream (the entry name holds no \"playback.txt\")");
  } else if (refusal == qlt::kOk) {
    status = ReadPlaybackStream(stream, parsed);
    if (bounded != nullptr && bounded->Exceeded()) {
      // Past the bound nothing plays: a recording is never cut at an arbitrary point.
      TraceFile(qlt::FormatC("playback stream larger than %zu bytes", bounded->Bound()));
      parsed = PlaybackStream{};
      refusal = status = qlt::kSettingsUnreadable;
    } else if (status != qlt::kOk) {
      // A read error or a bound refuses the stream even when it gave no scan.
      if (parsed.unreadable) refusal = status;
      std::string why = parsed.problem;
      // A member that failed once all its bytes came failed its CRC check.
      if (member && stream.Failed())
        why += " (member " + entryName +
               (bounded != nullptr && memberSize >= 0 && bounded->Delivered() == static_cast<uint64_t>(memberSize)
                    ? " fails its CRC check)"
                    : " is damaged)");
      traceStream(why + (parsed.samples.empty() ? "; nothing plays" : "; playback ends there"));
    } else if (parsed.samples.empty()) {
      traceStream(parsed.headerEnded ? "no value after END_HEADER; nothing plays"
                                     : "no END_HEADER line; nothing plays");
    }
  }
  m_repeatSetting = parsed.repeatCount;
  // Reads start over on the new stream.
  m_readPosition = 0;
  m_consumed = 0;
  m_delivered = 0;
  m_fileChannels = parsed.numChannels;
  m_recordedSpeed = parsed.speed;
  m_maxSpeed = static_cast<float>(parsed.speed);
  m_samples = std::move(parsed.samples);

  m_modelName = kModelName;
  m_serial = m_path;
  m_oversampleRate = m_maxSpeed;
  m_chainedOversampleRate = m_maxSpeed;
  BuildChannels(parsed.names, 3);

  if (m_samples.empty()) {
    qlt::ui::Ui().MessageBox(qlt::Tr("Error reading playback file"), "Message", qlt::ui::kOk,
                             qlt::ui::Icon::kNone);
    if (refusal == qlt::kOk) status = qlt::kNoUnit;
  }
  m_streamStatus = status;
  qlt::ui::Ui().BusyCursor(false);
  return status;
}

void CQltFileDevice::TraceFile(const std::string& why) const {
  Trace("CQltFileDevice::LoadPlaybackFile() " + m_path + ": " + why + "\n");
}

int CQltFileDevice::LoadPlaybackFile(const PlaybackBounds& bounds) {
  wxLogNull quiet;  // failures are reported by the result, never by a UI log window
  MemoryByteStream none("");
  // A file that plays nothing: the reason traced, reads return `status`.
  const auto refuse = [&](const std::string& why, int status) {
    TraceFile(why);
    return LoadStream(none, std::string(), nullptr, status);
  };
  // Only a regular file of bounded size is read: a FIFO or a device must never hold the search.
  qlt::platform::FileOpen why;
  const int fd = qlt::platform::OpenRegularFile(m_path, O_RDONLY, why, bounds.fileBytes);
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    if (why == qlt::platform::FileOpen::kTooLarge)
      return refuse(qlt::FormatC("file larger than %zu bytes", bounds.fileBytes), qlt::kSettingsUnreadable);
    return refuse(why == qlt::platform::FileOpen::kNotRegular ? "not a regular file" : "cannot open the file",
                  qlt::kNoUnit);
  }
  const bool zip = IsZip(file);
  wxFFileInputStream input(file);  // owns and closes the file
  if (!zip) {
    BoundedWxByteStream text(input, bounds.streamBytes);
    text.KeepBytesBeforeError();
    return LoadStream(text, kPlaybackMember, &text, qlt::kOk);
  }
  // Names without the UTF-8 flag are decoded byte for byte; only the ASCII test below reads them.
  wxZipInputStream archive(input, wxConvISO8859_1);
  size_t members = 0;
  while (std::unique_ptr<wxZipEntry> entry{archive.GetNextEntry()}) {
    if (++members > bounds.members)
      return refuse(qlt::FormatC("more than %zu members in the archive", bounds.members), qlt::kSettingsUnreadable);
    if (qlt::platform::ExitUnderway()) return refuse("the process is ending", qlt::kSettingsUnreadable);
    const std::string name(entry->GetInternalName().utf8_str());
    if (name.find(kPlaybackMember) == std::string::npos) continue;
    // A member whose stated size is past the bound is refused before it is inflated.
    const wxFileOffset stated = entry->GetSize();
    if (stated > 0 && static_cast<unsigned long long>(stated) > bounds.streamBytes)
      return refuse(qlt::FormatC("playback stream larger than %zu bytes", bounds.streamBytes),
                    qlt::kSettingsUnreadable);
    // What a damaged member delivered before its damage showed plays, however its reads fall: a
    // stored member reports its CRC check with its last bytes.
    BoundedWxByteStream member(archive, bounds.streamBytes);
    member.KeepBytesBeforeError();
    return LoadStream(member, name, &member, qlt::kOk, true, static_cast<int64_t>(stated));
  }
  if (archive.GetLastError() == wxSTREAM_READ_ERROR)
    return refuse("the archive cannot be read (damaged)", qlt::kSettingsUnreadable);
  return refuse("no playback member in the archive", qlt::kNoUnit);
}

qlt::CheckedStatus CQltFileDevice::StartAcquisition(bool) {
  StopPacer();  // a run still going ends first
  // The set-up's aggregate rule may have raised the maximum speed; the recorded speed stays the
  // cap of the next set-up.
  m_maxSpeed = static_cast<float>(m_recordedSpeed);
  m_released.store(0, std::memory_order_release);
  m_readPosition = 0;
  m_consumed = 0;
  m_delivered = 0;
  // An output scan that the last run left half taken does not reach this one.
  for (CHardwareChannel* channel : m_activeAnalog) {
    channel->m_sum = 0.0;
    channel->m_count = 0;
  }
  m_playing.store(true, std::memory_order_release);
  try {
    m_pacer = std::make_unique<CFileThread>(*this, m_recordedSpeed);
    m_pacer->Run();
  } catch (const std::bad_alloc&) {
    m_pacer.reset();
    m_playing.store(false, std::memory_order_release);
    return qlt::kOutOfMemory;
  } catch (const std::system_error&) {
    m_pacer.reset();
    m_playing.store(false, std::memory_order_release);
    return qlt::kOutOfMemory;
  }
  Trace("CQltFileDevice::StartAcquisition() entered\n");
  return qlt::kOk;
}

int64_t CQltFileDevice::StreamScansFor(int64_t outputScans) const {
  const double recorded = std::max(m_recordedSpeed, 1);
  const double speed = m_speed > 0.0f && m_speed < recorded ? static_cast<double>(m_speed) : recorded;
  // A speed that divides the recorded one takes the same number of scans into every output
  // scan; any other takes those of each output scan's interval (3 or 4 at 300 of 1000).
  // A sampling speed far below a scan per second saturates: such an output scan is never due.
  const double step = recorded / speed;
  const double whole = std::round(step);
  int64_t scans = 0;
  if (std::fabs(step - whole) <= 1e-9 * step)
    return __builtin_mul_overflow(outputScans, qlt::SaturateCast<int64_t>(whole), &scans) ? INT64_MAX : scans;
  return qlt::SaturateCast<int64_t>(std::floor(static_cast<double>(outputScans) * recorded / speed));
}

qlt::CheckedStatus CQltFileDevice::ReadData(float* out, int capacity, int* numScans, int*, int*, std::string*) {
  const int asked = numScans != nullptr ? *numScans : 0;
  int written = 0;
  const auto finish = [&](int result) {
    if (numScans != nullptr) *numScans = written;
    return result;
  };
  if (m_numEnabled <= 0 || m_activeAnalog.empty()) return finish(qlt::kNoChannelEnabled);

  const size_t width = static_cast<size_t>(m_fileChannels);
  const int64_t streamScans = static_cast<int64_t>(m_samples.size() / width);
  if (streamScans == 0) return finish(m_streamStatus != qlt::kOk ? m_streamStatus : static_cast<int>(qlt::kNoUnit));
  // A stream that reads whole repeats endlessly; one that stopped early plays once.
  const bool endless = m_streamStatus == qlt::kOk;
  const int64_t released = m_released.load(std::memory_order_acquire);
  int64_t end = StreamScansFor(m_delivered + 1);  // stream scans the next output scan needs
  if (!endless && end > streamScans) return finish(m_streamStatus);
  if (end > released)
    return finish(m_playing.load(std::memory_order_acquire) ? qlt::kNoData : qlt::kPlaybackStopped);

  m_repeatSetting = 0;
  const int columns = static_cast<int>(m_activeAnalog.size());
  // What the buffer holds, and no more than the caller asked for when it asked for a number.
  int64_t wanted = out == nullptr || capacity <= 0 ? 0 : capacity / std::max(m_numEnabled, columns);
  if (asked >= 1) wanted = std::min<int64_t>(wanted, asked);
  // Stream scans this read may still take: a file's speed and a low sampling speed can put
  // millions of them into one output scan.
  int64_t budget = std::max<int64_t>(kMaxValuesPerRead / columns, 1);
  while (written < wanted && end <= released && (endless || end <= streamScans)) {
    for (; m_consumed < end; ++m_consumed) {
      // Out of work, or a stop from another thread: the channels keep the sums of the output
      // scan under way and the next read finishes it.
      if (budget-- == 0 || (m_consumed % kInterruptCheckScans == 0 && qlt::core::WaitsInterrupted()))
        return finish(written > 0 ? qlt::kOk : qlt::kNoData);
      // Each enabled channel takes its own value of the scan.
      for (CHardwareChannel* channel : m_activeAnalog) {
        const size_t index = static_cast<size_t>(static_cast<CAnalogInChannel*>(channel) - m_analogChannels.data());
        if (index < width) channel->AddRawValue(m_samples[m_readPosition + index]);
      }
      m_readPosition += width;
      if (m_readPosition >= m_samples.size()) m_readPosition = 0;  // from the start again
    }
    for (CHardwareChannel* channel : m_activeAnalog) *out++ = static_cast<float>(channel->GetValue());
    ++m_delivered;
    ++written;
    end = StreamScansFor(m_delivered + 1);
  }
  return finish(qlt::kOk);
}

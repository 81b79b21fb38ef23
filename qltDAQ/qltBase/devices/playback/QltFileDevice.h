#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/event.h>

#include "qltBase/config/SettingsReader.h"
#include "qltBase/config/WxByteStream.h"
#include "qltBase/core/Device.h"

class CFileThread;

// Announces the playback file chosen in the open-file dialog: a command event (id -1) whose
// string is the path. Nothing in the library handles it.
wxDECLARE_EVENT(EVT_FILE_DEVICE_OPEN, wxCommandEvent);

// Bounds of the playback file, far above any real recording: the file's size, and the size of
// the stream it holds (a ZIP member inflated, or the file's text).
constexpr size_t kMaxPlaybackFileBytes = size_t(64) << 20;
constexpr size_t kMaxPlaybackStreamBytes = size_t(64) << 20;

struct PlaybackBounds {
  size_t fileBytes = kMaxPlaybackFileBytes;
  size_t streamBytes = kMaxPlaybackStreamBytes;
  size_t members = kMaxArchiveMembers;  // members walked in a playback archive, as in a settings archive
};

// The playback device (model code 50): a driver without hardware that replays recorded
// samples from a playback stream as if a unit delivered them, paced in real time by its
// CFileThread. The file comes from a playback source of the emulated bus at the device's USB
// index ("FILE:<path>" in QLTDAQ_EMULATE), else from the open-file dialog; it is a playback
// file (a ZIP archive whose member "...playback.txt" holds the stream) or the stream's text
// itself, a regular file within PlaybackBounds.
//
// The scans are released at the recorded speed. Reads deliver output scans at the sampling
// speed of the set-up (capped at the recorded speed by it): each output scan averages the
// stream scans of its own interval of time, so a speed that does not divide the recorded one
// still delivers exactly that many scans per second.
//
// A stream that reads whole plays endlessly, wrapping to its start (an output scan may take
// scans from its end and its start, so even a recording shorter than one output scan plays).
// A stream that stopped early (a refused header value, an over-long line or word, a word that
// is not a number, a stream that ends inside a scan, a read error) plays the whole output
// scans read before that point once; reads then return the status (16). A file past a bound
// (a SPEED above PlaybackStream::kMaxSpeed included) or one that cannot be read plays nothing
// and reads return 16. With no scan at all reads return 7. Each of these writes a trace line
// naming the file and the reason.
//
// A read does a bounded amount of work whatever the stream says: it takes at most
// kMaxValuesPerRead values of the stream (an output scan left half taken is finished by the
// next read), and it gives way at once to an export from another thread (a stop).
class CQltFileDevice : public CDevice {
 public:
  // Stream values one read takes at most (a few milliseconds of work).
  static constexpr int64_t kMaxValuesPerRead = int64_t(1) << 20;

  explicit CQltFileDevice(const FoundUnit& unit);
  ~CQltFileDevice() override;

  qlt::CheckedStatus CheckDevice() override;                      // 0: there is no link to check
  void DrainBeforeStart() override {}                             // nor one to drain
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;   // 11
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus ResumeSampling() override;                   // StartAcquisition(false)
  qlt::CheckedStatus PauseSampling() override;                    // 0
  // The output scans due, at most those the buffer holds and `numScans` asks for: 0; -3 while
  // none is due, or when the read's work ran out or it gave way before an output scan was
  // whole; the stream's status once a stream that stopped early is played (16) or when it has
  // no scan (7); 47 when none is due and the pacer has stopped (StopRecording, which no export
  // calls); 14 without an enabled channel.
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  std::string GetFileName() override;              // m_path
  // Reads the stream when `entryName` contains "playback.txt" and rebuilds the channels from
  // its header. 0; 16 when the stream stopped early with scans read before that point, or
  // could not be read or passed a bound (scans or not); 7 when it gave no scan otherwise (the
  // operator is told "Error reading playback file" whenever it gave none). A trace line says
  // why whenever the result is not 0.
  int LoadPlaybackStream(ByteStream& stream, const std::string& entryName) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;        // 0, or 23 when no pacing thread can start
  qlt::CheckedStatus InitializeDevice() override;                 // 7 in every case
  bool DrivesSyncLine() const override { return false; }

  // Finds the playback file (the bus's source, else the open-file dialog) and sets up the
  // default channels: four identity-calibrated inputs. Returns 0.
  int ChoosePlaybackFile(int model);
  // Reads the playback file at m_path: the result of LoadPlaybackStream; 7 when the file
  // cannot be opened, is not a regular file or holds no playback member; 16 when the file or
  // its stream is larger than its bound, the archive has more members than its bound or
  // cannot be read. Each refusal writes a trace line.
  int LoadPlaybackFile(const PlaybackBounds& bounds = {});

  std::atomic<bool> m_playing{false};  // the pacing thread runs and releases scans
  int32_t m_recordedSpeed = 100;       // scans per second of the stream (SPEED)
  int32_t m_repeatSetting = 0;         // REPEAT_COUNT; stored only, cleared by every read
  int32_t m_fileChannels = 4;          // values per scan of the stream (NUM_CHANNELS)
  std::vector<float> m_samples;        // every value of the stream, scan after scan
  std::atomic<int64_t> m_released{0};  // stream scans released since the start
  size_t m_readPosition = 0;           // index of the next value of m_samples to use
  int64_t m_consumed = 0;              // stream scans taken into output scans since the start
  int64_t m_delivered = 0;             // output scans handed out since the start
  std::unique_ptr<CFileThread> m_pacer;  // the pacing thread of the current run
  std::string m_path;                  // path of the playback file
  int m_streamStatus = 7;              // what reads return once the playable scans are used up

 private:
  // Analog channels for m_fileChannels values: an identity calibration (raw 1 is 1 Volt),
  // mode labels from `names`, "BNC" past them.
  void BuildChannels(const std::vector<std::string>& names, int32_t settingCode);
  // LoadPlaybackStream over a stream read with a bound (`bounded`, when not null), or with
  // nothing read when `refusal` is not 0 (a file refused before its stream was read, with a
  // trace line of its own). `member` tells a ZIP member, of `memberSize` bytes when known
  // (else -1): a read error's trace line names it.
  int LoadStream(ByteStream& stream, const std::string& entryName, const BoundedWxByteStream* bounded,
                 int refusal, bool member = false, int64_t memberSize = -1);
  // Trace line of a refused file: the path and `why`.
  void TraceFile(const std::string& why) const;
  // Stream scans that the first `outputScans` output scans take at the set-up's speed.
  int64_t StreamScansFor(int64_t outputScans) const;
  // Ends the pacing thread of the current run, if any (joined).
  void StopPacer();
};

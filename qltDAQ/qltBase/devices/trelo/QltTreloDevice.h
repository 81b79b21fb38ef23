#pragma once
#include <cstdint>

#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"
#include "qltBase/devices/ascii/AsciiCommandDevice.h"

// Driver of the six-channel sensor unit TRELO (model code 46): a two-channel biopotential
// front end (an ADS1292R-class chip set up by an 11-byte register image), pressure, pulse,
// oxygen saturation and event-marker inputs, one audio stimulus output ("Audio") and one
// digital input ("LED"); the output-change operation is the classic one. It streams 32-bit words and takes ASCII vendor OUT commands with a
// 64-byte data stage.
class CQltTreloDevice : public CAsciiCommandDevice {
 public:
  static constexpr int kModel = 46;
  enum CommandCode : uint8_t {
    kCmdConfigure = '2',  // value = scan rate, index = channel word, data = register image
    kCmdRegisters = '3',  // index = 11 registers, data = register image
    kCmdStop = '4',
    kCmdStart = '5',      // value = scan rate
    kCmdDigital = '7',    // value = digital output bits
    kCmdTone = ';',       // value = frequency (Hz), index = volume 0-63
    kCmdTiming = '<',     // value = start delay (ms), index = duration (ms)
    kCmdAudioOff = '=',   // index 1: the record is off; index 0: stop the tone
    kCmdPlay = '>',
  };
  enum Request : uint8_t { kReqIdentity = 0x00, kReqFirmware = 0x01 };
  // ADS1292R register numbers (image byte = register - 1).
  enum Register : uint8_t {
    kConfig1 = 1, kConfig2 = 2, kLoff = 3, kCh1Set = 4, kCh2Set = 5, kRldSens = 6,
    kLoffSens = 7, kLoffStat = 8, kResp1 = 9, kResp2 = 10, kGpio = 11,
  };
  static constexpr uint16_t kRegisterCount = 11;

  explicit CQltTreloDevice(const FoundUnit& unit);

  // The start command carries the scan rate as a whole number per second.
  double AchievableScanRate(double rate, int) const override { return WholeScanRate(rate); }

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus InitializeDevice() override;
  bool DrivesSyncLine() const override { return false; }  // the start carries no sync role

  // The settings, register-image defaults and channel table.
  void CommonInitialization();
  // Rebuilds the image from the modes of channels 1 and 2 and writes it ('3'); 0.
  [[nodiscard]] int WriteFrontEndRegisters();
  // Sends the audio output's record ('<' and ';', or '=' for an off record); 0. A tone that the
  // commands cannot carry (its description: JudgeDacRecord) switches the output off instead ('='
  // as for an off record), with a trace line: 11.
  [[nodiscard]] int SendAudioParameters();
  // The audio output: a tone of start delay and duration in whole ms (0-65535, '<'), a frequency
  // in whole Hz (0-65535) and a volume of 0-63 (';'); no constant level.
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  // Plays the record of the audio output when the mask holds it: SendAudioParameters, then '>'
  // unless asked to load only. 0; 11 when the record's tone was switched off (nothing is played).
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;

  // The register image over this unit's bytes (byte 0 is CONFIG1).
  FrontEndRegisterImage Image() { return FrontEndRegisterImage(m_frontEndImage, FrontEndRegisterImage::Layout::kShifted); }

  uint16_t m_channelWord = 10;  // wIndex of the last stream configuration
  int32_t m_lastScanRate = 0;   // wValue of the last stream configuration

 protected:
  qlt::CheckedBool SendChannelRequest() override;

 private:
  void SetImageDefaults();
};

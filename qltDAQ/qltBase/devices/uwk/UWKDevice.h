#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "qltBase/devices/classic/ClassicDevice.h"

// Driver of the four-input recorders UWK910 (model codes 10 and 201) and 914 (model code 11):
// four analog inputs of +-10 V, one digital-input word and four digital output lines, in the
// request dialect 0x50-0x55 with a 24 MHz scan timer. At initialisation it measures each
// input's zero offset with the inputs shorted. The pulse oximeter's driver (CPO2Device) shares
// the dialect and the stop, pause and resume bodies.
class CUWKDevice : public CClassicDevice {
 public:
  enum Request : uint8_t {
    kReqStop = 0x50,        // (0x15, 1): stop, also pause
    kReqStart = 0x52,       // value = channel code, index = timer reload
    kReqDigitalOut = 0x53,  // value = output bits (4)
    kReqIdentity = 0x54,
    kReqZeroMode = 0x55,    // value = 1 inputs shorted, 0 normal; index 0xFF; one reply byte
  };
  static constexpr uint16_t kCalibrationCode = 0x0F;     // all four inputs
  static constexpr uint16_t kCalibrationReload = 0xA240;  // 1000 words per second
  static constexpr int kCalibrationReadBytes = 512;
  // The calibration averages words 20-79; a read shorter than this is not a measurement.
  static constexpr uint32_t kMinCalibrationBytes = 320;

  // The start request's values for a set of enabled channels.
  struct StartValues {
    uint16_t code = 0;     // inputs 1-4 in bits 0-3, 0x10 digital word, +2560 on the slow clock
    uint16_t reload = 0;   // timer reload
    int32_t total = 0;     // words per second of all inputs
  };

  // The scan timer counts a 24 MHz clock (2.4 MHz below 400 words a second) once per word of
  // all enabled inputs, `period` counts a word.
  struct WordTimer {
    double clock = 0;
    int64_t period = 0;  // 1 to 65535: the reload is 65536 - period
  };
  // The clock and the count whose word rate comes nearest `wordsPerSecond`.
  static WordTimer TimerFor(double wordsPerSecond);

  using CClassicDevice::CClassicDevice;
  // The scan rate the timer makes for `inputs` enabled inputs: the words a second of the count
  // the start request carries, shared among the inputs.
  double AchievableScanRate(double rate, int inputs) const override;

  static bool IsFamilyModel(int model) { return model == 10 || model == 11 || model == 201; }
  // Start values for `inputs` enabled analog inputs (mask bits 0-3), the digital word, and the
  // hardware rate (decimation x speed) per input.
  static StartValues ComputeStartValues(uint16_t inputBits, bool digitalWord, int inputs, double scanRate);

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;
  bool DrivesSyncLine() const override { return false; }  // the start carries no sync role

  // Measures the inputs' zero offsets with the inputs shorted: 0, or 9 with a trace line when
  // the unit refuses zero mode, misses a request of the measurement or does not leave zero
  // mode, or the measurement read comes back short (the offsets then stay -10 V).
  [[nodiscard]] int ZeroOffsetCalibration();
  // Zero mode on or off: the unit's reply byte (0 accepted), or -1.
  [[nodiscard]] int SetZeroMode(bool on);

  std::array<float, 4> m_zeroOffsets{-10.0f, -10.0f, -10.0f, -10.0f};  // volts at raw 0, per input

 protected:
  virtual const char* ClassName() const { return "CUWKDevice"; }
  StartValues CurrentStartValues() const;
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  // The stream, once PreStartSetup's held start request went out.
  [[nodiscard]] int StartUnit();

 private:
  void BuildChannelTable(int model);
};

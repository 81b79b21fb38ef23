#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "qltBase/devices/ascii/AsciiCommandDevice.h"

// What the two Morva units (the 24-bit acquisition unit and the six-output stimulator) share:
// the stream configuration block of command '2', digital outputs that do nothing, and the
// vendor-command debug dialog that holding Ctrl while a unit initialises opens.
class CMorvaDevice : public CAsciiCommandDevice {
 public:
  // The 64-byte block of command '2' (index 28: the bytes that carry content).
  struct AcqStreamConfig {
    static constexpr uint16_t kContentBytes = 28;
    std::array<uint8_t, 64> bytes{};
    // Divider 400000 / rate (saturated to its 16 bits), the channel mask, and the recording
    // length ((rate x stop value) / 128 + 1) x 128 when the stop value is positive.
    static AcqStreamConfig Build(int32_t scanRate, uint32_t mask, int32_t stopValue);
    // The divider the block carries for a whole scan rate: the unit scans at 400000 / divider.
    static uint32_t Divider(int32_t scanRate);
  };
  static constexpr uint16_t kShortData = 8;

  explicit CMorvaDevice(const FoundUnit& unit);

  // The scan timer counts a 400 kHz clock, divided by 400000 over the whole scan rate a start
  // sends: the rate that divider makes.
  double AchievableScanRate(double rate, int inputs) const override;

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;  // the units have no digital lines: 0

  // The debug dialog: asks for "command,wValue,wIndex" until a negative command is entered (or
  // the dialog is cancelled) and sends each request as the unit's table says. Returns 0.
  int ExerciseVendorCommand();

  // Splits a dialog answer at commas and reads up to three decimal numbers; a token that is
  // missing, empty, not a number or out of the 32-bit range repeats the number read before
  // it (`last`, updated as numbers are read).
  static void ParseVendorAnswer(const std::string& answer, int32_t& last, int32_t numbers[3]);

 protected:
  // Sends one dialog request; `buffer` is the dialog's 64-byte buffer (IN replies land there,
  // OUT requests carry it).
  virtual void SendVendorCommand(int32_t command, int32_t value, int32_t index, std::array<uint8_t, 64>& buffer) = 0;
  // A vendor IN request into the dialog buffer; a failed request leaves it as it was.
  void VendorInto(uint8_t request, uint16_t value, uint16_t index, std::array<uint8_t, 64>& buffer);
  // The hardware scan rate of a start, at most the unit's maximum speed.
  int32_t StartScanRate() const;
  // The whole scan rate, from 1 to the unit's maximum speed, a start sends for `rate`.
  int32_t SentScanRate(double rate) const;
  // The scan divider and the stream rate of a start for `words` words a scan (at least 51200
  // bytes a second); the scan rate.
  int32_t PrepareStream(int words);
  // The dialog when Ctrl is held now (the key state is read once).
  void OfferVendorDialog();
};

/*
 * Provides the command and stop handling shared by the ASCII-command units on top of
 * CClassicDevice. Command copies the caller's data, or zeros, into a mutable buffer and sends one
 * vendor OUT write; the short overload sends m_commands.dataLength zeros. Initialisation runs
 * OpenForInitialization and then StopAndReadIdentity. Start, pause and resume hand off to the
 * classic sequences. Stop adds the family's pause and clean-up. Trace names, the stop command, the
 * data length and the pause all come from m_commands.
 */
#include "qltBase/devices/ascii/AsciiCommandDevice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/Clock.h"
#include "util/Status.h"

CAsciiCommandDevice::CAsciiCommandDevice(const FoundUnit& unit) : CClassicDevice(unit) {}

bool CAsciiCommandDevice::Command(uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                  const uint8_t* data) {
  std::array<uint8_t, kDataBytes> zeros{};
  // Without data, zeros can cover at most 64 bytes, so a longer length is refused before anything
  // is sent.
  if (data == nullptr && length > zeros.size()) return false;
  // The link takes a mutable buffer; ours is a copy so that the caller's bytes stay as they are.
  std::vector<uint8_t> copy(data != nullptr ? data : zeros.data(), (data != nullptr ? data : zeros.data()) + length);
  // A zero length sends a null buffer rather than a pointer into an empty vector.
  return m_usb.UsbVendorCmdWrite(request, value, index, length, copy.empty() ? nullptr : copy.data());
}

int CAsciiCommandDevice::OpenForInitialization(int model) {
  TraceEntered(m_commands.className, "InitializeDevice");
  ReopenForInitialization();
  // On a model mismatch, RejectUnit closes the link and sets the model to -1.
  return m_model == model ? qlt::kOk : RejectUnit();
}

int CAsciiCommandDevice::StopAndReadIdentity(DeviceIdBlock::Layout layout, int revisionFallback) {
  // Value 0 and index 0, with the family's data length of zeros.
  if (!Command(m_commands.stopCommand, 0)) {
    (void)RequestFailed(m_commands.className, "InitializeDevice", m_commands.stopCommand, "stop");
    // The unit is stopped and closed, and the result is 13.
    return IdentityUnreadable();
  }
  qlt::platform::SleepMs(100);
  return ReadIdentity(DeviceIdBlock::kRequest, layout, revisionFallback);
}

uint32_t CAsciiCommandDevice::AnalogBits(size_t count) const {
  uint32_t bits = 0;
  // The limit of 32 keeps the shift in range; with count 4 and inputs 0 and 2 enabled, the result
  // is 0x5.
  for (size_t i = 0; i < count && i < 32; ++i)
    if (m_enabledMask.test(i)) bits |= 1u << i;
  return bits;
}

int CAsciiCommandDevice::EnabledAnalog() const {
  int n = 0;
  // Only the first 64 mask bits are counted, while EnabledTotal counts the whole mask.
  for (size_t i = 0; i < 64; ++i) n += m_enabledMask.test(i) ? 1 : 0;
  return n;
}

int CAsciiCommandDevice::EnabledTotal() const {
  return static_cast<int>(m_enabledMask.count());
}

qlt::CheckedStatus CAsciiCommandDevice::StartAcquisition(bool) {
  return StartStreamSequence(m_commands.className);
}

qlt::CheckedStatus CAsciiCommandDevice::Stop() {
  TraceEntered(m_commands.className, "Stop");
  // The link's stream ends before the family's pause and its stop command.
  m_usb.Stop();
  qlt::platform::SleepMs(m_commands.stopPauseMs);
  // Every step runs whatever one returns; the status is the stop request's.
  int status = qlt::kOk;
  if (m_usb.IsOpen()) {
    // A failed stop command becomes the result only when stopFailureCounts is set; clean-up runs
    // in either case.
    if (!SendStopRequest() && m_commands.stopFailureCounts) status = qlt::kRequestFailed;
    StopCleanup();
  }
  if (status == qlt::kOk) FreeWorkBuffer();  // a stop the unit did not take keeps it
  return status;
}

qlt::CheckedStatus CAsciiCommandDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // Returns 1 when the unit took the stop command and 0 when it did not.
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CAsciiCommandDevice::PauseSampling() {
  return PauseSequence();
}

qlt::CheckedStatus CAsciiCommandDevice::ResumeSampling() {
  return ResumeSequence();
}

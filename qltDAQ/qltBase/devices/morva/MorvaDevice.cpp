#include "qltBase/devices/morva/MorvaDevice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/ui/OperatorUi.h"
#include "util/Saturate.h"
#include "util/Status.h"

namespace {
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

CMorvaDevice::CMorvaDevice(const FoundUnit& unit) : CAsciiCommandDevice(unit) {}

CMorvaDevice::AcqStreamConfig CMorvaDevice::AcqStreamConfig::Build(int32_t scanRate, uint32_t mask, int32_t stopValue) {
  AcqStreamConfig c;
  PutU32(&c.bytes[0], Divider(scanRate));
  PutU32(&c.bytes[8], mask);
  const int64_t length = stopValue > 0 ? (int64_t(scanRate) * stopValue / 128 + 1) * 128 : 0;
  PutU32(&c.bytes[24], qlt::ClampTo<uint32_t>(length));
  return c;
}

uint32_t CMorvaDevice::AcqStreamConfig::Divider(int32_t scanRate) {
  return scanRate > 0 ? static_cast<uint32_t>(std::min<int32_t>(400000 / scanRate, 0xFFFF)) : 0;
}

double CMorvaDevice::AchievableScanRate(double rate, int) const {
  if (!std::isfinite(rate) || rate <= 0.0) return rate;
  return 400000.0 / AcqStreamConfig::Divider(SentScanRate(rate));
}

int32_t CMorvaDevice::SentScanRate(double rate) const {
  // A rate kept in single precision may come back a hair below the whole number it stands
  // for; it keeps that number, so that the reported rate gives the divider it came from.
  const int32_t whole = qlt::SaturateCast<int32_t>(std::floor(rate * (1.0 + 1e-6)));
  return std::clamp(whole, 1, std::max(1, qlt::SaturateCast<int32_t>(m_maxSpeed)));
}

qlt::CheckedStatus CMorvaDevice::SetDigitalOutputs(uint32_t) {
  return qlt::kOk;
}

int32_t CMorvaDevice::StartScanRate() const { return SentScanRate(ExactScanRate()); }

int32_t CMorvaDevice::PrepareStream(int words) {
  const int32_t r = StartScanRate();
  m_interSampleDelay = static_cast<uint16_t>(AcqStreamConfig::Divider(r));
  m_bytesPerSecond = std::max(qlt::ClampTo<int32_t>(int64_t(words) * m_bytesPerSample * r), 51200);
  return r;
}

// ---- Debug dialog ----

void CMorvaDevice::ParseVendorAnswer(const std::string& answer, int32_t& last, int32_t numbers[3]) {
  std::vector<std::string> tokens;
  size_t from = 0;
  for (;;) {
    const size_t comma = answer.find(',', from);
    if (comma == std::string::npos) {
      // A comma at the end of the answer gives no further token.
      if (from < answer.size() || tokens.empty()) tokens.push_back(answer.substr(from));
      break;
    }
    tokens.push_back(answer.substr(from, comma - from));
    from = comma + 1;
  }
  for (int k = 0; k < 3; ++k) {
    if (static_cast<size_t>(k) < tokens.size()) {
      const char* text = tokens[static_cast<size_t>(k)].c_str();
      while (std::isspace(static_cast<unsigned char>(*text))) ++text;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text, &end, 10);
      if (end != text && errno == 0 && v >= std::numeric_limits<int32_t>::min() &&
          v <= std::numeric_limits<int32_t>::max())
        last = static_cast<int32_t>(v);
    }
    numbers[k] = last;
  }
}

int CMorvaDevice::ExerciseVendorCommand() {
  std::array<uint8_t, 64> buffer{};
  // Before any number is read the dialog's default answer stands, so an answer that starts
  // with no number ends the dialog rather than sending whatever came before.
  int32_t last = -1;
  for (;;) {
    std::string answer = "-1,0,0";
    if (!qlt::ui::Ui().TextEntry("Send Cmd,wValue,wIndex", "Exercise Vendor Command", answer)) break;
    int32_t n[3];
    ParseVendorAnswer(answer, last, n);
    if (n[0] < 0) break;
    SendVendorCommand(n[0], n[1], n[2], buffer);
  }
  return qlt::kOk;
}

void CMorvaDevice::VendorInto(uint8_t request, uint16_t value, uint16_t index, std::array<uint8_t, 64>& buffer) {
  std::array<uint8_t, 64> reply{};
  if (VendorRequest(request, value, index, static_cast<uint16_t>(reply.size()), reply.data(), reply.size()))
    buffer = reply;
}

void CMorvaDevice::OfferVendorDialog() {
  if (qlt::ui::Ui().KeyDown(qlt::ui::Key::kControl)) ExerciseVendorCommand();
}

#include "qltBase/devices/morva/MorvaDevice.h"

#include <algorithm>
#include <cctype>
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

CMorvaDevice::CMorvaDevice(int usbIndex) : CAsciiCommandDevice(usbIndex) {}

CMorvaDevice::AcqStreamConfig CMorvaDevice::AcqStreamConfig::Build(int32_t scanRate, uint32_t mask, int32_t stopValue) {
  AcqStreamConfig c;
  const int32_t divider = scanRate > 0 ? 400000 / scanRate : 0;
  PutU32(&c.bytes[0], static_cast<uint32_t>(std::min<int32_t>(divider, 0xFFFF)));
  PutU32(&c.bytes[8], mask);
  const int64_t length = stopValue > 0 ? (int64_t(scanRate) * stopValue / 128 + 1) * 128 : 0;
  PutU32(&c.bytes[24], qlt::ClampTo<uint32_t>(length));
  return c;
}

int CMorvaDevice::SetDigitalOutputs(uint32_t) {
  return qlt::kOk;
}

int32_t CMorvaDevice::StartScanRate() const {
  return std::min(HardwareScanRate(), std::max(1, qlt::SaturateCast<int>(m_maxSpeed)));
}

int32_t CMorvaDevice::PrepareStream(int words) {
  const int32_t r = StartScanRate();
  const double rate = std::min(ExactScanRate(), static_cast<double>(std::max(1.0f, m_maxSpeed)));
  m_interSampleDelay = static_cast<uint16_t>(std::min<int64_t>(NearestDivider(ScanClock(), rate), 0xFFFF));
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

/*
 * Lays out the inertial module's analog channels by type code: three acceleration axes, six with
 * roll, pitch and yaw added, or nine with the magnetometer axes added, each with a single mode.
 * PreStartSetup only writes its trace line.
 */
#include "qltBase/sensors/CordoKNS9Dev.h"

#include <cstring>

#include "platform/Trace.h"
#include "qltBase/sensors/ModuleChannels.h"
#include "util/Status.h"
#include "util/Text.h"

int CCordoKNS9Dev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  qlt::platform::Trace("CCordoKNS9Dev::ConfigureChannels() entered\n");
  std::memset(m_parameters, 0, sizeof m_parameters);
  // Any type code other than KNS9 and KNS6 falls back to three channels and the KNS3 name.
  int count = 3;
  if (m_typeCode == kModuleKNS9) {
    count = 9;
    SetName("Cordo-KNS9");
  } else if (m_typeCode == kModuleKNS6) {
    count = 6;
    SetName("Cordo-KNS6");
  } else {
    SetName("Cordo-KNS3");
  }
  struct Row {
    const char* label;
    const char* mode;
    const char* units;
    float full;
  };
  // Rows are in channel order, so the first count rows are exactly the channels a variant carries.
  static const Row kRows[9] = {{"i%d 1:Ax", "AccX", "g", 16},     {"i%d 1:Ay", "AccY", "g", 16},
                               {"i%d 1:Az", "AccZ", "g", 16},     {"i%d 1:R", "Roll", "deg", 180},
                               {"i%d 1:P", "Pitch", "deg", 180},  {"i%d 1:Y", "Yaw", "deg", 180},
                               {"i%d 1:Hx", "Mag X", "g", 100},   {"i%d 1:Hy", "Mag Y", "g", 100},
                               {"i%d 1:Hz", "Mag Z", "g", 100}};
  std::vector<sensors::SingleMode> channels;
  for (int i = 0; i < count; ++i) {
    const Row& r = kRows[i];
    // Labels take the one-based port: port 0 gives "i1 1:Ax".
    channels.push_back(
        {qlt::FormatC(r.label, m_port + 1), sensors::Mode(r.mode, r.units, 10, -10, r.full, 65536, -r.full, -1, -1, 0)});
  }
  m_firstChannel = sensors::AppendChannels(analog, channels);
  m_numChannels = count;
  return qlt::kOk;
}

qlt::CheckedStatus CCordoKNS9Dev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t,
                                 uint32_t) {
  qlt::platform::Trace("CCordoKNS9Dev::PreStartSetup() entered\n");
  return qlt::kOk;
}

/*
 * Names the module Cordo-PPG and appends three acceleration channels labelled Ax, Ay and Az, with
 * no port prefix in the labels. PreStartSetup only writes its trace line.
 */
#include "qltBase/sensors/CordoPPGDev.h"

#include <cstring>

#include "platform/Trace.h"
#include "qltBase/sensors/ModuleChannels.h"
#include "util/Status.h"

int CCordoPPGDev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  qlt::platform::Trace("CCordoPPGDev::ConfigureChannels() entered\n");
  std::memset(m_parameters, 0, sizeof m_parameters);
  SetName("Cordo-PPG");
  // One lambda gives all three axes the same mode settings, so they differ only in mode name and
  // label.
  const auto axis = [](const char* mode) { return sensors::Mode(mode, "g", 10, -10, 16, 65536, -16, -1, -1, 0); };
  m_firstChannel = sensors::AppendChannels(analog, {{"Ax", axis("AccX")}, {"Ay", axis("AccY")}, {"Az", axis("AccZ")}});
  m_numChannels = 3;
  return qlt::kOk;
}

qlt::CheckedStatus CCordoPPGDev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t,
                                uint32_t) {
  qlt::platform::Trace("CCordoPPGDev::PreStartSetup() entered\n");
  return qlt::kOk;
}

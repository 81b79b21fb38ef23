/*
 * Names the module Cordo-PO2 and appends two channels, labelled from the one-based port (port 0
 * gives "i1 1" and "i1 2"), one with a Pulse mode and one with an SPO2 mode. PreStartSetup only
 * writes its trace line.
 */
#include "qltBase/sensors/CordoPO2Dev.h"

#include "platform/Trace.h"
#include "qltBase/sensors/ModuleChannels.h"
#include "util/Status.h"
#include "util/Text.h"

int CCordoPO2Dev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  SetName("Cordo-PO2");
  const int port = m_port + 1;
  m_firstChannel = sensors::AppendChannels(
      analog, {{qlt::FormatC("i%d %d", port, 1), sensors::Mode("Pulse", "mV", 400, 0, 1, 1, 0, 0, 100, 101)},
               {qlt::FormatC("i%d %d", port, 2), sensors::Mode("SPO2", "#", 400, 0, 1, 1, 0, 0, 10, 101)}});
  m_numChannels = 2;
  return qlt::kOk;
}

qlt::CheckedStatus CCordoPO2Dev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t,
                                uint32_t) {
  qlt::platform::Trace("CCordoPO2Dev::PreStartSetup() entered\n");
  return qlt::kOk;
}

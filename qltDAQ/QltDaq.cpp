#include "QltDaq.h"

#include <algorithm>
#include <cstdlib>

#include <wx/init.h>

CqltDAQ* DaqSingleton = nullptr;
std::atomic<int> DaqState{0};

// The UI library is started for programs without a window application: its initialisation
// creates a console application object when the host has none.
CqltDAQ::CqltDAQ() : m_uiStarted(wxInitialize()) {}

CqltDAQ::~CqltDAQ() {
  FreeSamples();
  // The units go before the UI library shuts down: each stops its reader thread, which may
  // still be posting a failure event through the library's application object.
  m_module.m_syncOrder.clear();
  m_module.m_master = nullptr;
  m_module.m_devices.clear();
  m_module.m_rejectedDevices.clear();
  if (m_uiStarted) wxUninitialize();
  // The vectors, the settings record and then the (now empty) module follow in reverse
  // declaration order.
}

void CqltDAQ::FreeSamples() {
  std::free(m_samples);
  m_samples = nullptr;
  m_sampleCount = 0;
  ForgetLastRead();
}

void CqltDAQ::ForgetLastRead() {
  m_lastScans = 0;
  std::fill(m_unitScans.begin(), m_unitScans.end(), 0);
}

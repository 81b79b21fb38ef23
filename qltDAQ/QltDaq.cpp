#include "QltDaq.h"

#include <cstdlib>

#include <wx/init.h>

CqltDAQ* DaqSingleton = nullptr;
std::atomic<int> DaqState{0};

// The UI library is started for programs without a window application: its initialisation
// creates a console application object when the host has none.
CqltDAQ::CqltDAQ() : m_uiStarted(wxInitialize()) {}

CqltDAQ::~CqltDAQ() {
  FreeSamples();
  if (m_uiStarted) wxUninitialize();
  // The vectors, the settings record and then the module (which deletes every unit) follow
  // in reverse declaration order.
}

void CqltDAQ::FreeSamples() {
  std::free(m_samples);
  m_samples = nullptr;
  m_sampleCount = 0;
}

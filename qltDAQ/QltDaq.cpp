#include "QltDaq.h"

#include <algorithm>
#include <cstdlib>

CqltDAQ* DaqSingleton = nullptr;
std::atomic<int> DaqState{0};

// The UI library is started before the object is built (StartUiLibrary) and kept while the
// library is loaded: neither the object nor its end touches it.
CqltDAQ::CqltDAQ() = default;

CqltDAQ::~CqltDAQ() {
  FreeSamples();
  // The units go first: each stops its reader thread, which may still be posting a failure
  // event through the UI library's application object.
  m_module.m_syncOrder.clear();
  m_module.m_master = nullptr;
  m_module.m_devices.clear();
  m_module.m_rejectedDevices.clear();
  // The vectors, the settings record and then the (now empty) module follow in reverse
  // declaration order.
}

void CqltDAQ::FreeSamples() {
  m_sampleMemory.Release();
  m_samples = nullptr;
  m_sampleCount = 0;
  ForgetLastRead();
}

void CqltDAQ::ForgetLastRead() {
  m_lastScans = 0;
  std::fill(m_unitScans.begin(), m_unitScans.end(), 0);
}

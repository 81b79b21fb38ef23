#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ZeroedBuffer.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/AcquisitionModule.h"

// The process-wide object behind the exports: the acquisition module, the settings record
// and the float sample buffer through which samples go to the host.
class CqltDAQ {
 public:
  CqltDAQ();
  CqltDAQ(const CqltDAQ&) = delete;
  CqltDAQ& operator=(const CqltDAQ&) = delete;
  virtual ~CqltDAQ();

  CAcquisitionModule m_module;
  CAcquisitionSettings m_settings;
  float* m_samples = nullptr;      // in m_sampleMemory; allocated zeroed by StartAcq
  uint32_t m_samplesPerRead = 0;   // enabled channels x scans per read, at most half the ring's
                                   // bytes: one unit's block
  int32_t m_numChannels = 0;       // enabled channels of the three settings masks together
  uint32_t m_lastScans = 0;        // scans delivered by the last read; 0 = no read yet
  uint64_t m_numUnits = 0;         // units found by the last FindHardware
  std::vector<int32_t> m_unitChannels;  // enabled channels per unit, in sync order
  std::vector<float*> m_unitCursors;    // per-unit read position during the scan interleave

  // Bookkeeping that keeps every buffer access inside the buffer.
  size_t m_sampleCount = 0;        // floats allocated at m_samples
  qlt::platform::ZeroedBuffer m_sampleMemory;  // holds m_samples: zeroed as first touched
  uint32_t m_scansPerRead = 0;     // the StartAcq argument
  std::vector<int32_t> m_unitScans;  // scans in each unit's block after the last read: those it
                                     // carried over, then those it delivered
  // A chain's carry-over: the scans a unit delivered past what every unit delivered in a read
  // stay in its block (from scan m_carryFrom on) and go to the host at the head of the next
  // read, in step with the other units' scans. At most one read's worth; reset at every start.
  std::vector<int32_t> m_unitCarry;  // scans each unit carries over
  uint32_t m_carryFrom = 0;          // where they start in each block: the last read's count
  int32_t m_carriedMarker = -1;      // a marked scan among them: its place in the next read; -1 none
  std::string m_carriedMarkText;     // that mark's text
  // What a chain's read knows of each unit while it waits on all of them (sized at the start,
  // so that a read allocates nothing).
  struct UnitWait {
    int64_t seenBytes = 0;  // the bytes the unit's link had received when the read last saw them grow
    uint64_t seenAtUs = 0;  // when that was, on the process clock
    bool ended = false;     // the unit can deliver nothing more to this read
  };
  std::vector<UnitWait> m_unitWaits;

  // What the last successful StartAcq started; reads and the sampling info go by it until the
  // acquisition stops or a new start, search or close replaces it.
  bool m_started = false;            // StartAcq succeeded and no stop, search or start came since
  double m_runningSpeed = 0.0;       // sampling speed the units run at
  int32_t m_runningChannels = 0;     // enabled channels of the running acquisition

  // Frees the sample buffer and forgets what it held, the last read included.
  void FreeSamples();
  // Forgets the last read: ReadChannelData gives 20 until a read delivers scans again.
  void ForgetLastRead();
};

// The singleton; null while closed.
extern CqltDAQ* DaqSingleton;
// 0 closed, 1 open, 2 hardware found, 3 acquiring. Atomic: GetSamplingSpeed waits on it.
extern std::atomic<int> DaqState;

// Tests: what the library's searches call out to (CAcquisitionModule::SetSearchSeams). Once set,
// the singleton's module searches with them, and so does every singleton made later (after a
// close, in a forked child). Both take the library lock; never from inside a search.
SearchSeams LibrarySearchSeams();
void SetLibrarySearchSeams(SearchSeams seams);

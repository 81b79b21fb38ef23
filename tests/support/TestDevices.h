#pragma once
// Test drivers over emulated test units, and the seams that put them under the acquisition
// module's search.
//
// The test unit's protocol (little-endian; IN = vendor IN 0xC0, OUT = vendor OUT 0x40):
//   0x01 IN  identity, 16 bytes: [0] analog inputs, [1] stimulator outputs, [2] digital input
//            lines, [3] digital output lines, [4..15] serial text, zero padded.
//   0x10 IN  sync, 1 byte: wValue bit 0 sync output on, bit 1 enable, bit 2 query only. The
//            reply is the unit's scripted sync answer (1 = true), default 0.
//   0x20 OUT stream set-up, 8 bytes: u16 words per hardware scan, u16 0, u32 scans per second.
//   0x21 OUT start, wValue = fire: the unit streams hardware scans as set up.
//   0x22 OUT stop: the stream ends.
//   0x30 OUT load stimulator outputs, 8 bytes: u32 output mask, u8 fire, u8 load only, u16 0.
//   0x31 OUT digital outputs, wValue = the bits.
// Stream signal: word c of every hardware scan is 1000 * (c + 1).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "qltBase/core/AcquisitionModule.h"
#include "qltBase/core/Device.h"

namespace qlt::test {

enum TestRequest : uint8_t {
  kReqIdentity = 0x01,
  kReqSync = 0x10,
  kReqStreamSetup = 0x20,
  kReqStart = 0x21,
  kReqStop = 0x22,
  kReqLoadOutputs = 0x30,
  kReqDigitalOut = 0x31,
};

// The word a test unit streams for scan position c.
constexpr uint16_t TestSignalWord(int c) { return static_cast<uint16_t>(1000 * (c + 1)); }

// Events of several units in the order they happened (e.g. "B:setup", "A:start").
class Journal {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_entries;
};

struct TestUnitConfig {
  uint8_t analogInputs = 4;
  uint8_t stimulatorOutputs = 2;
  uint8_t digitalInputs = 0;
  uint8_t digitalOutputs = 0;
  std::string serial = "T0001";
};

// One decoded load of stimulator outputs (request 0x30).
struct OutputLoad {
  uint32_t mask = 0;
  bool fire = false;
  bool loadOnly = false;
};

// The device side of the test protocol.
class EmulatedTestUnit : public emu::EmulatedUnit {
 public:
  EmulatedTestUnit(uint16_t productId, TestUnitConfig config, std::string name = "",
                   std::shared_ptr<Journal> journal = nullptr);

  // Answers of the next sync requests, in order; afterwards the default answer.
  void QueueSyncAnswers(std::vector<bool> answers);
  void SetDefaultSyncAnswer(bool answer);
  // Sync requests as decoded flags (out, enable, query), in order.
  struct SyncRequest {
    bool out, enable, query;
  };
  std::vector<SyncRequest> SyncRequests() const;
  std::vector<OutputLoad> OutputLoads() const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;

 private:
  void Log(const char* what);

  TestUnitConfig m_config;
  std::string m_name;
  std::shared_ptr<Journal> m_journal;
  std::vector<bool> m_syncAnswers;
  size_t m_nextAnswer = 0;
  bool m_defaultAnswer = false;
  std::vector<SyncRequest> m_syncRequests;
  std::vector<OutputLoad> m_loads;
  uint16_t m_wordsPerScan = 0;
  uint32_t m_scansPerSecond = 0;
};

// A driver of the test protocol. Rates and limits are public fields a test may change after
// InitializeDevice; every unit starts with a maximum speed of 10000 Hz and no oversampling.
class CTestDevice : public CDevice {
 public:
  explicit CTestDevice(const FoundUnit& unit);

  qlt::CheckedStatus InitializeDevice() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  // Waits for the scans in 10 ms steps while keepWaiting is set, at most kMaxWaitSteps steps.
  // With keepWaiting 0 it takes what is there (-3 with none) and arms the link for the rest.
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;

  static constexpr int kMaxWaitSteps = 500;

  // Sizes the channel vectors as a unit with these counts would (no link needed).
  void BuildChannels(int analog, int dacs, int digitalInputLines, int digitalOutputLines);
};

// Installs, for its lifetime, a driver factory that builds `CTestDevice` (or what `make`
// returns) for every model code that has a row in the factory table, with that row's sync
// class; codes without a row end the search as in production. It is the factory of the
// library's searches (SetLibrarySearchSeams: the singleton's now, and one made meanwhile), or
// of `module` alone, which outlives it; the factory before is back once it ends.
class ScopedTestFactory {
 public:
  using Maker = std::function<std::unique_ptr<CDevice>(int modelCode, const FoundUnit& unit)>;
  explicit ScopedTestFactory(Maker make = nullptr);
  explicit ScopedTestFactory(CAcquisitionModule& module, Maker make = nullptr);
  ~ScopedTestFactory();
  ScopedTestFactory(const ScopedTestFactory&) = delete;
  ScopedTestFactory& operator=(const ScopedTestFactory&) = delete;

 private:
  ScopedTestFactory(CAcquisitionModule* module, Maker make);
  // Installs `factory` where this one acts; returns the one it replaced.
  DriverFactory Install(DriverFactory factory);

  CAcquisitionModule* m_module = nullptr;  // null: the library's
  DriverFactory m_before;
};

// Installs an emulated bus as the process's USB backend for its lifetime.
class ScopedBus {
 public:
  explicit ScopedBus(std::vector<std::shared_ptr<emu::EmulatedUnit>> units = {});
  ~ScopedBus();
  ScopedBus(const ScopedBus&) = delete;
  ScopedBus& operator=(const ScopedBus&) = delete;
  emu::EmulatedBus& bus() { return *m_bus; }

 private:
  std::shared_ptr<emu::EmulatedBus> m_bus;
};

// Product ids of the table whose model codes have a driver row with the given sync class.
constexpr uint16_t kPidSyncClass0 = 0x0105;  // model 12
constexpr uint16_t kPidSyncClass1 = 0x0130;  // model 7
constexpr uint16_t kPidSyncClass2 = 0x0103;  // model 16
constexpr uint16_t kPidKeepSyncClass = 0x0107;  // model 52
constexpr uint16_t kPidNoDriverClass = 0x8012;  // model 45: no driver class
constexpr uint16_t kPidNotInTable = 0x7FFF;     // no model code

}  // namespace qlt::test

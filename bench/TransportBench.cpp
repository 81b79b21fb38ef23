// The transport's share of the sample path: whole scans out of the ring, and the reader
// thread filling the ring from an unpaced emulated unit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/TestUnit.h"
#include "qltBase/core/USB.h"

namespace {

// Copies `scans` scans of `bytesPerScan` bytes per iteration; the read side walks the whole
// ring, so every copy that crosses its end takes the two-part path.
void BM_CopyScansFromRing(benchmark::State& state) {
  const uint32_t bytesPerScan = static_cast<uint32_t>(state.range(0));
  const uint32_t scans = static_cast<uint32_t>(state.range(1));
  CUSB link;
  link.m_ringBuffer.Allocate(size_t(CUSB::RING_BYTES) + CUSB::GUARD_BYTES);
  std::fill(link.m_ringBuffer.begin(), link.m_ringBuffer.end(), uint8_t(0x5A));
  std::vector<uint8_t> out(size_t(bytesPerScan) * scans);
  const int64_t chunk = int64_t(bytesPerScan) * scans;
  for (auto _ : state) {
    link.m_bytesReceived.store(link.m_bytesConsumed.load() + chunk);
    const CUSB::ScanCopy copy = link.CopyScansFromRing(out.data(), out.size(), bytesPerScan, scans);
    benchmark::DoNotOptimize(copy.scans);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_CopyScansFromRing)->Args({16, 64})->Args({16, 4096})->Args({128, 1000})->Args({6, 1});

// Bytes per second the reader thread moves from an unpaced unit into the ring.
void BM_ReaderThroughput(benchmark::State& state) {
  auto bus = std::make_shared<qlt::emu::EmulatedBus>();
  auto unit = std::make_shared<qlt::emu::TestUnit>(0x0105, 512);
  unit->SetPacing(qlt::emu::StreamPacing::kUnpaced);
  unit->StartCounting(1, 512);
  bus->Add(unit);
  qlt::usb::SetBackend(bus);
  CUSB link;
  link.m_maxPacketSize = 512;
  link.OpenDevice(0);
  link.StartRecordingDataFromDevice(12800 * 40, 0);  // reads of 8192 bytes
  std::vector<uint8_t> out(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    const CUSB::ScanCopy copy = link.CopyScansFromRing(out.data(), out.size(), 512, 2048);
    bytes += int64_t(copy.scans) * 512;
  }
  state.SetBytesProcessed(bytes);
  link.Stop();
  qlt::usb::SetBackend(nullptr);
}
BENCHMARK(BM_ReaderThroughput)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();

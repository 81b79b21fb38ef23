#include "qltBase/devices/playback/FileThread.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "qltBase/devices/playback/QltFileDevice.h"

using qlt::platform::GetClock;

namespace {
constexpr uint64_t kUsPerSecond = 1000000;
}  // namespace

CFileThread::CFileThread(CQltFileDevice& device, int32_t speed) : m_device(device), m_speed(std::max(speed, 1)) {}

CFileThread::~CFileThread() { Stop(); }

int64_t CFileThread::ScansDueBy(int32_t speed, uint64_t elapsedUs) {
  // 128 bits: a day at the largest speed passes 64.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsedUs) * static_cast<uint32_t>(std::max(speed, 1));
  return static_cast<int64_t>(scaled / kUsPerSecond) + 1;
}

uint64_t CFileThread::DueUs(int32_t speed, int64_t index) {
  const unsigned __int128 s = static_cast<uint32_t>(std::max(speed, 1));
  const unsigned __int128 scaled = static_cast<unsigned __int128>(std::max<int64_t>(index, 0)) * kUsPerSecond;
  return static_cast<uint64_t>((scaled + s - 1) / s);
}

void CFileThread::Run() {
  {
    std::lock_guard lock(m_mutex);
    m_stopRequested = false;
  }
  // The schedule starts now, not when the thread is first scheduled: a thread that starts late
  // catches up at once instead of shifting the whole recording.
  m_start = GetClock().NowUs();
  const qlt::platform::HostSignalsBlocked quiet;  // the host's handlers never run on the pacer
  m_thread = std::thread([this] { Entry(); });
}

void CFileThread::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopRequested = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

int CFileThread::Entry() {
  qlt::platform::NoCancelOnThisThread();  // the library's own thread: no cancel acts on it
  m_inEntry.store(true, std::memory_order_release);
  const uint64_t start = m_start;
  std::unique_lock lock(m_mutex);
  while (!m_stopRequested && m_device.m_playing.load(std::memory_order_acquire)) {
    const uint64_t elapsed = GetClock().NowUs() - start;
    const int64_t due = ScansDueBy(m_speed, elapsed);
    m_device.m_released.store(due, std::memory_order_release);
    // The next scan's time, but not before the next 10 ms step.
    const uint64_t wake = start + std::max(DueUs(m_speed, due), (elapsed / kTickUs + 1) * kTickUs);
    for (uint64_t now = GetClock().NowUs(); now < wake && !m_stopRequested; now = GetClock().NowUs())
      GetClock().WaitFor(m_wake, lock, wake - now, [this] { return m_stopRequested; });
  }
  m_device.m_playing.store(false, std::memory_order_release);
  m_inEntry.store(false, std::memory_order_release);
  return 0;
}

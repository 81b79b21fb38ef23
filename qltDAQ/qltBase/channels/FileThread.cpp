/*
 * Paces file playback on a worker thread: Run clears the stop flag and starts Entry, which adds
 * m_scansPerTick to the device's m_released once per tick and then waits on m_wake until that tick
 * falls due. Stop sets the flag under the mutex, notifies, and joins the thread.
 */
#include "qltBase/channels/FileThread.h"

#include <algorithm>

#include "platform/Clock.h"
#include "qltBase/channels/QltFileDevice.h"

using qlt::platform::GetClock;

// Both values are raised to at least 1, so a zero or negative tick or scan count still paces.
CFileThread::CFileThread(CQltFileDevice& device, int32_t tickMs, int32_t scansPerTick)
    : m_device(device), m_tickMs(std::max(tickMs, 1)), m_scansPerTick(std::max(scansPerTick, 1)) {}

CFileThread::~CFileThread() { Stop(); }

void CFileThread::Run() {
  {
    std::lock_guard lock(m_mutex);
    m_stopRequested = false;
  }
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
  m_inEntry.store(true, std::memory_order_release);
  const uint64_t tickUs = uint64_t(m_tickMs) * 1000;
  const uint64_t start = GetClock().NowUs();
  uint64_t ticks = 0;
  std::unique_lock lock(m_mutex);
  while (!m_stopRequested && m_device.m_playing.load(std::memory_order_acquire)) {
    m_device.m_released.fetch_add(m_scansPerTick, std::memory_order_release);
    // Due times are start + ticks × tickUs: with 10 ms ticks they are 10000, 20000, 30000 µs after
    // the start, so a late wake shortens the next wait rather than shifting every later tick.
    const uint64_t due = start + ++ticks * tickUs;
    // The wait may return before the due time, so the clock is read again; a stop request ends the
    // wait at once.
    for (uint64_t now = GetClock().NowUs(); now < due && !m_stopRequested; now = GetClock().NowUs())
      GetClock().WaitFor(m_wake, lock, due - now);
  }
  // Playback is marked stopped whether Stop or the device ended the loop.
  m_device.m_playing.store(false, std::memory_order_release);
  m_inEntry.store(false, std::memory_order_release);
  return 0;
}

#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CQltFileDevice;

// The playback device's pacing thread: releases m_scansPerTick scans every m_tickMs on the
// platform clock (ticks fall due at fixed times from the start, so the pace does not drift)
// while the device plays. Owned by the device and joined when playback stops: Stop wakes a
// waiting thread at once through a condition variable.
class CFileThread {
 public:
  CFileThread(CQltFileDevice& device, int32_t tickMs, int32_t scansPerTick);
  // Stops and joins the thread.
  ~CFileThread();
  CFileThread(const CFileThread&) = delete;
  CFileThread& operator=(const CFileThread&) = delete;

  // Starts the thread; throws std::system_error when none can be started.
  void Run();
  // Ends the pacing loop and joins the thread; the device's m_playing is false afterwards.
  void Stop();
  bool InEntry() const { return m_inEntry.load(std::memory_order_acquire); }

 private:
  int Entry();

  CQltFileDevice& m_device;
  const int32_t m_tickMs;
  const int32_t m_scansPerTick;
  std::atomic<bool> m_inEntry{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopRequested = false;  // guarded by m_mutex
  std::thread m_thread;
};

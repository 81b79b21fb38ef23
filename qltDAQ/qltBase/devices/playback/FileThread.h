#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CQltFileDevice;

// The playback device's pacing thread: releases the stream's scans at the recorded speed on
// the platform clock while the device plays. Scan k falls due k / speed seconds after Run
// (scan 0 at once); the thread wakes at each scan's time, or every 10 ms at speeds above
// 100, and publishes the count of scans due, worked out from the time since the start, so a
// speed that is not a multiple of 100 keeps its fraction and the pace never drifts. Owned by
// the device and joined when playback stops: Stop wakes a waiting thread at once through a
// condition variable.
class CFileThread {
 public:
  // The pacer wakes no more often than this.
  static constexpr uint64_t kTickUs = 10000;

  CFileThread(CQltFileDevice& device, int32_t speed);
  // Stops and joins the thread.
  ~CFileThread();
  CFileThread(const CFileThread&) = delete;
  CFileThread& operator=(const CFileThread&) = delete;

  // Scans due `elapsedUs` after the start at `speed` scans per second (at least 1).
  static int64_t ScansDueBy(int32_t speed, uint64_t elapsedUs);
  // Microseconds after the start at which scan `index` (from 0) falls due.
  static uint64_t DueUs(int32_t speed, int64_t index);

  // Starts the thread; throws std::system_error when none can be started.
  void Run();
  // Ends the pacing loop and joins the thread; the device's m_playing is false afterwards.
  void Stop();
  bool InEntry() const { return m_inEntry.load(std::memory_order_acquire); }

 private:
  int Entry();

  CQltFileDevice& m_device;
  const int32_t m_speed;
  std::atomic<bool> m_inEntry{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopRequested = false;  // guarded by m_mutex
  uint64_t m_start = 0;          // clock time of scan 0, set before the thread starts
  std::thread m_thread;
};

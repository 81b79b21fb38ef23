#include "platform/Trace.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qlt::platform {
namespace {
std::mutex& TraceMutex() {
  static std::mutex m;
  return m;
}
std::string& PathStorage() {
  static std::string p;
  return p;
}
std::atomic<bool> g_enabled{false};
}  // namespace

void SetTraceLogPath(const std::string& utf8Path) {
  std::lock_guard lock(TraceMutex());
  PathStorage() = utf8Path;
  g_enabled.store(!utf8Path.empty(), std::memory_order_release);
}

std::string TraceLogPath() {
  std::lock_guard lock(TraceMutex());
  return PathStorage();
}

bool TraceEnabled() { return g_enabled.load(std::memory_order_acquire); }

void Trace(std::string_view line) {
  if (!TraceEnabled()) return;
  std::lock_guard lock(TraceMutex());
  const std::string& path = PathStorage();
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;  // an unopenable trace file drops the line silently
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void TraceTruncate() {
  std::lock_guard lock(TraceMutex());
  const std::string& path = PathStorage();
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

}  // namespace qlt::platform

#pragma once
// Files the library reads or appends to on the host's say-so (settings archives, stimulator
// records, the trace log). They are opened without blocking, so a FIFO or a device node can
// never hold a call, and anything but a regular file is refused.
#include <cstddef>
#include <string>

namespace qlt::platform {

enum class FileOpen {
  kOk,
  kCannotOpen,  // missing, no access, or a FIFO without a writer or reader
  kNotRegular,  // a FIFO, a device, a directory, a socket
  kTooLarge,    // larger than the caller's bound
  kReadError,
};

// Opens `path` with the open(2) `flags` (O_NONBLOCK is added, and cleared again once the file
// is known to be regular) and checks it with fstat. Returns the descriptor, or -1 with the
// reason in `why`. A file larger than `maxBytes` is refused (0: no bound).
int OpenRegularFile(const std::string& path, int flags, FileOpen& why, size_t maxBytes = 0);

// Closes a descriptor as its scope ends, also when the thread is ended (cancelled) inside a
// read or write of it. -1: none.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : m_fd(fd) {}
  ~ClosingFd();
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;

 private:
  int m_fd;
};

// Reads a whole regular file of at most `maxBytes` bytes into `out`.
FileOpen ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);

// Reads the first `maxBytes` bytes of a regular file of any length (all of a shorter one).
FileOpen ReadRegularFileHead(const std::string& path, size_t maxBytes, std::string& out);

}  // namespace qlt::platform

/*
 * Opens a path only when it is a regular file and reads it whole or just its head, with a bound on
 * the bytes read. OpenRegularFile opens without blocking, refuses anything that is not a regular
 * file or is too large, and then makes the descriptor blocking again. Both readers open through
 * it, and ReadUpTo reads to the bound and closes the descriptor as it leaves.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qlt::platform {

int OpenRegularFile(const std::string& path, int flags, FileOpen& why, size_t maxBytes) {
  why = FileOpen::kCannotOpen;
  int fd;
  do {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of holding the
    // call.
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = FileOpen::kNotRegular;
    return -1;
  }
  if (maxBytes != 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    why = FileOpen::kTooLarge;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Later reads block as usual; if F_GETFL fails, the descriptor stays non-blocking.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  why = FileOpen::kOk;
  return fd;
}

ClosingFd::~ClosingFd() {
  if (m_fd >= 0) ::close(m_fd);
}

namespace {

// Reads `fd` to its end or to `maxBytes` bytes; kTooLarge when bytes are left after those.
FileOpen ReadUpTo(int fd, size_t maxBytes, std::string& out) {
  const ClosingFd closing(fd);
  char buffer[65536];
  FileOpen result = FileOpen::kOk;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = FileOpen::kReadError;
      break;
    }
    if (n == 0) break;
    // out never grows past maxBytes, so room never wraps: with maxBytes 10 and 16 bytes read, 10
    // are kept and the result is kTooLarge.
    const size_t room = maxBytes - out.size();
    out.append(buffer, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) {
      result = FileOpen::kTooLarge;
      break;
    }
  }
  return result;
}

}  // namespace

FileOpen ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
  out.clear();
  FileOpen why;
  const int fd = OpenRegularFile(path, O_RDONLY, why, maxBytes);
  if (fd < 0) return why;
  // The file may have grown since fstat: the bound holds for what is read.
  const FileOpen result = ReadUpTo(fd, maxBytes, out);
  if (result != FileOpen::kOk) out.clear();
  return result;
}

FileOpen ReadRegularFileHead(const std::string& path, size_t maxBytes, std::string& out) {
  out.clear();
  FileOpen why;
  const int fd = OpenRegularFile(path, O_RDONLY, why);
  if (fd < 0) return why;
  FileOpen result = ReadUpTo(fd, maxBytes, out);
  // Bytes past the bound are expected here, so only the first maxBytes bytes are kept.
  if (result == FileOpen::kTooLarge) result = FileOpen::kOk;
  if (result != FileOpen::kOk) out.clear();
  return result;
}

}  // namespace qlt::platform

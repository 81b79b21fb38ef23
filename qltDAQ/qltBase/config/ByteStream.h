#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The byte input under every text reader: one byte at a time, bytes pushed back for the
// next reader, a look-ahead end test and a sticky error flag. Pushed-back bytes live here,
// in the stream, because readers created one after another over the same stream continue
// exactly where the previous one stopped.
//
// A source that fails (a corrupt or truncated ZIP member, a file read error) sets the error
// flag and delivers nothing more, so a loop that tests AtEnd() also ends on an error.
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  // The next byte: pushed-back bytes first, then the source. False at the end or after an error.
  bool ReadByte(uint8_t& byte);
  // Returns `count` bytes so that the next reads deliver them again, in this order, before
  // anything else. Every byte is kept, zero bytes included.
  void PushBack(const uint8_t* bytes, size_t count);
  // Look-ahead end test: true when no further byte can be read (end of data, or an error).
  bool AtEnd();
  // True once the source reported a read error; never cleared.
  bool Failed() const { return m_failed; }
  // A text reader over this stream cut a line or word at its length bound; never cleared.
  // Kept here, with the stream, so it covers every reader created over it.
  void NoteTextCut() { m_textCut = true; }
  bool TextCut() const { return m_textCut; }
  // Keeps the bytes a source delivers together with its error: they are read first, and the
  // error shows (AtEnd(), Failed()) only after them, however the source's reads fall. A stored
  // ZIP member reports its CRC check with its last bytes. Without it they are dropped.
  void KeepBytesBeforeError() { m_keepBeforeError = true; }

 protected:
  // Reads up to `size` bytes from the source into `buffer`. Returns the number read; 0 means
  // the source has ended (call SetFailed() first when it ended with an error). Bytes returned
  // together with an error are discarded unless KeepBytesBeforeError() was called.
  virtual size_t ReadSource(uint8_t* buffer, size_t size) = 0;
  void SetFailed() { m_failed = true; }

 private:
  bool Fill();

  std::vector<uint8_t> m_pushedBack;  // next byte last
  uint8_t m_buffer[4096] = {};
  size_t m_pos = 0;
  size_t m_len = 0;
  bool m_sourceEnded = false;
  bool m_failed = false;
  bool m_errorAfterBuffer = false;  // the source failed after the bytes in the buffer
  bool m_keepBeforeError = false;
  bool m_textCut = false;
};

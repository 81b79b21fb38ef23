#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qlt {

// Copies UTF-8 text into a caller's buffer of `length` bytes: at most length - 1 bytes and a
// terminating zero. A cut never splits a multi-byte character. Null buffer or length < 1:
// nothing is copied.
void CopyTextOut(std::string_view text, char* buffer, long long length);

// Translation lookup through the UI library's catalogue; identity without one.
std::string Tr(const char* text);

// printf-style formatting in the C locale whatever the host has set.
std::string FormatC(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qlt

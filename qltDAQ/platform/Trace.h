#pragma once
#include <string>
#include <string_view>

namespace qlt::platform {

// The process-wide trace log. An empty path means tracing is off. Every traced operation
// appends one line (the text carries its own trailing "\n") by opening the file for append,
// writing and closing it; appends are serialised by one mutex, so reader threads may trace.
// Lines are written as UTF-8 text with LF line ends, never used as a format. Only a regular
// file takes them: a path naming a FIFO or a device is opened without blocking and left alone.
void SetTraceLogPath(const std::string& utf8Path);  // sets the path; does not touch the file
std::string TraceLogPath();
bool TraceEnabled();
void Trace(std::string_view line);
// Creates or empties the file at the current path (OpenQueltDevice with a path).
void TraceTruncate();

}  // namespace qlt::platform

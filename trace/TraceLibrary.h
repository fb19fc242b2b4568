// The maker's trace library: names the trace file once, then takes one narrow message per event.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
// Names the trace file (created in TESSALY_TRACE_DIR, else beside the registry database).
int set_trace_file_name_new(const char* fileName);
// Appends one line: UTC time with milliseconds, thread id, the text. Never blocks for long.
int save_trace_msg(const char* text, int length);
}

// Formats a message into a caller's narrow buffer and passes it on with its length, as the server's
// callers do. The result of the library is ignored.
inline void TraceMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void TraceMessage(const char* format, ...) {
  char buffer[256] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  save_trace_msg(buffer, static_cast<int>(std::strlen(buffer)));
}

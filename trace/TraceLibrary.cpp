// The exported C entry points of libTRCWCE_X86VS.so over one process-wide trace file.
#pragma GCC visibility push(default)
#include "trace/TraceLibrary.h"
#pragma GCC visibility pop

#include "trace/CTraceFile.h"

namespace {

// Never destroyed: threads may still trace while the process runs its exit handlers.
CTraceFile& TheTraceFile() {
  static CTraceFile* const file = new CTraceFile();
  return *file;
}

}  // namespace

extern "C" int set_trace_file_name_new(const char* fileName) { return TheTraceFile().SetFileName(fileName); }

extern "C" int save_trace_msg(const char* text, int length) { return TheTraceFile().Write(text, length); }

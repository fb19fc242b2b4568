// The trace file behind the trace library: one appended line per message, safe for many threads at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>

class CTraceFile {
 public:
  // The name used until set_trace_file_name_new is called, so early messages are kept too.
  static constexpr const char* kDefaultFileName = "WCETessaly35.tbl";
  // Past this size the file is renamed to NAME.1 (replacing an older one) and a new file begun, so a
  // line that fails every poll for months cannot fill the disk.
  static constexpr std::uint64_t kDefaultMaxBytes = 4u << 20;
  // Longer texts are cut; the server's messages are below 256 bytes.
  static constexpr int kMaxTextBytes = 4000;

  explicit CTraceFile(std::uint64_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;
  ~CTraceFile();

  // A relative name goes to TESSALY_TRACE_DIR, else to the registry database's directory; a
  // Windows-style directory part before the last backslash is dropped. 0 when the file is open.
  int SetFileName(const char* fileName) noexcept;
  // Appends "<UTC time> <thread id> <text>\n"; text ends at length bytes or the first NUL. 0 on success,
  // -1 when the arguments are bad or the line could not be written.
  int Write(const char* text, int length) noexcept;
  // The file written now (empty before the first use).
  std::string Path() const;

 private:
  // Both run with the exclusive lock held.
  void UseDefaultNameLocked();
  bool OpenLocked(bool force);
  void RotateIfLarge();

  mutable std::shared_mutex mutex_;  // shared while writing, exclusive to change the file
  std::string path_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point nextOpenAttempt_{};
  const std::uint64_t maxBytes_;
};

// The trace file: formats each message into one line and appends it with a single write(2).
#include "trace/CTraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/registry/RegistryPath.h"

namespace {

// After a failed open the next attempt waits this long, so a missing directory costs one system
// call per second rather than one per message.
constexpr auto kReopenInterval = std::chrono::seconds(1);

// "2026-12-16T05:30:51.123Z"; returns the characters written.
int FormatUtcNow(char* out, std::size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  const int written =
      std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                    parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000L);
  return written < 0 ? 0 : std::min(written, static_cast<int>(size) - 1);
}

std::string TraceDirectory() {
  if (const char* directory = std::getenv("TESSALY_TRACE_DIR"); directory != nullptr && *directory != '\0') {
    return directory;
  }
  return tessaly::DirectoryOfPath(tessaly::RegistryDatabasePathFromEnvironment());
}

std::string TracePath(const char* fileName) {
  std::string name(fileName);
  // "\Windows\x.tbl" names a place on the original device; only the file name means anything here.
  if (const auto backslash = name.find_last_of('\\'); backslash != std::string::npos) {
    name.erase(0, backslash + 1);
  }
  if (name.empty()) return {};
  if (name.front() == '/') return name;
  return TraceDirectory() + "/" + name;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t written = write(fd, data, size);
    if (written == static_cast<ssize_t>(size)) return true;
    if (written < 0 && errno == EINTR) continue;
    return false;  // a short write to a regular file means a full disk; the rest is dropped
  }
}

}  // namespace

CTraceFile::~CTraceFile() {
  if (fd_ >= 0) close(fd_);
}

std::string CTraceFile::Path() const {
  try {
    std::shared_lock lock(mutex_);
    return path_;
  } catch (...) {
    return {};
  }
}

void CTraceFile::UseDefaultNameLocked() {
  if (path_.empty()) path_ = TracePath(kDefaultFileName);
}

bool CTraceFile::OpenLocked(bool force) {
  if (fd_ >= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now < nextOpenAttempt_) return false;
  tessaly::MakeDirectories(tessaly::DirectoryOfPath(path_));
  fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) nextOpenAttempt_ = now + kReopenInterval;
  return fd_ >= 0;
}

int CTraceFile::SetFileName(const char* fileName) noexcept {
  if (fileName == nullptr) return -1;
  try {
    std::string path = TracePath(fileName);
    if (path.empty()) return -1;
    std::unique_lock lock(mutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_ = std::move(path);
    return OpenLocked(true) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int CTraceFile::Write(const char* text, int length) noexcept {
  if (text == nullptr || length < 0) return -1;
  char line[64 + kMaxTextBytes + 1];
  int used = FormatUtcNow(line, sizeof line);
  used += std::snprintf(line + used, sizeof line - used, " %d ", static_cast<int>(gettid()));
  const int textBytes = std::min(length, kMaxTextBytes);
  for (int index = 0; index < textBytes && text[index] != '\0'; ++index) {
    // A line break inside a message would split it into two lines of the file.
    const char byte = text[index];
    line[used++] = byte == '\n' || byte == '\r' ? ' ' : byte;
  }
  line[used++] = '\n';

  try {
    bool written = false;
    bool large = false;
    {
      std::shared_lock lock(mutex_);
      if (fd_ >= 0) {
        written = WriteAll(fd_, line, static_cast<std::size_t>(used));
        struct stat info {};
        large = written && maxBytes_ != 0 && fstat(fd_, &info) == 0 &&
                static_cast<std::uint64_t>(info.st_size) > maxBytes_;
      }
    }
    if (!written) {
      std::unique_lock lock(mutex_);
      UseDefaultNameLocked();
      if (!OpenLocked(false)) return -1;
      written = WriteAll(fd_, line, static_cast<std::size_t>(used));
    }
    if (large) RotateIfLarge();
    return written ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

void CTraceFile::RotateIfLarge() {
  std::unique_lock lock(mutex_);
  struct stat info {};
  // Another thread may have rotated while this one waited for the lock.
  if (fd_ < 0 || fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) <= maxBytes_) return;
  const std::string previous = path_ + ".1";
  std::rename(path_.c_str(), previous.c_str());
  close(fd_);
  fd_ = -1;
  OpenLocked(true);
}

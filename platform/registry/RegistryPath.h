// Where the registry database lives; header-only so the trace library shares the rule without linking the
// registry.
#pragma once
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tessaly {

// The user's home directory: $HOME, else the password database, else the current directory.
inline std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return ".";
}

// TESSALY_REGISTRY, else /var/lib/tessaly/registry.db for root, else under the XDG state directory.
inline std::string RegistryDatabasePathFromEnvironment() {
  if (const char* path = std::getenv("TESSALY_REGISTRY"); path != nullptr && *path != '\0') return path;
  if (geteuid() == 0) return "/var/lib/tessaly/registry.db";
  // The XDG rules ignore a relative XDG_STATE_HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::string(state) + "/tessaly/registry.db";
  }
  return HomeDirectory() + "/.local/state/tessaly/registry.db";
}

// The directory part of a path: "." for a bare name, "/" for a file in the root directory.
inline std::string DirectoryOfPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a directory and its missing parents (mode 0755 before the umask); 0 or an errno value.
inline int MakeDirectories(const std::string& directory) {
  struct stat info {};
  if (directory.empty() || stat(directory.c_str(), &info) == 0) {
    return directory.empty() || S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  }
  const std::string parent = DirectoryOfPath(directory);
  if (parent != directory && parent != ".") {
    if (const int error = MakeDirectories(parent); error != 0) return error;
  }
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace tessaly

// Linked into every program and library of the AddressSanitizer build: sends the reports of
// UndefinedBehaviorSanitizer to the file scripts/sanitized-run names.
//
// gcc links UndefinedBehaviorSanitizer as a runtime of its own beside AddressSanitizer's; that runtime
// takes halt_on_error and abort_on_error from UBSAN_OPTIONS but leaves its log_path unused, so its
// reports go to standard error, where nobody reads them for a server the bus started. Its own copy
// of __sanitizer_set_report_path (not AddressSanitizer's, which an ordinary call would reach) takes
// the path from TESSALY_UBSAN_LOG_PATH.
#include <dlfcn.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void SendUndefinedBehaviourReportsToTheLog() {
  const char* path = std::getenv("TESSALY_UBSAN_LOG_PATH");
  if (path == nullptr || *path == '\0') return;
  void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(dlsym(runtime, "__sanitizer_set_report_path"))) set(path);
  dlclose(runtime);
}

}  // namespace

// Test support: points the trace library at a file of this test process and reads what a test added.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/TraceLibrary.h"

class TraceCapture {
 public:
  TraceCapture() : start_(Contents().size()) {}

  // Text the trace file gained since this capture was made.
  std::string NewText() const {
    const std::string all = Contents();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

  static const std::string& Path() {
    static const TemporaryDirectory directory("/tmp/tessaly-trace-XXXXXX");
    static const std::string path = [] {
      std::string file = directory.path + "/test-trace.tbl";
      set_trace_file_name_new(file.c_str());
      return file;
    }();
    return path;
  }

  // A directory of this process, removed when the process ends.
  struct TemporaryDirectory {
    explicit TemporaryDirectory(const char* pattern) {
      std::string name = pattern;
      const char* created = ::mkdtemp(name.data());
      path = created != nullptr ? created : "/tmp";
      owned = created != nullptr;
    }
    ~TemporaryDirectory() {
      std::error_code ignored;
      if (owned) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool owned = false;
  };

 private:
  static std::string Contents() {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::size_t start_;
};

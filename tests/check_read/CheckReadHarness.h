// tessaly-check --read run as a plant engineer runs it, for the tests of tests/check_read/: a
// registry and trace directory of the test's own, serial lines mapped away from the machine's ports,
// and the printed item lines taken apart.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "server/serial/SerialDeviceNames.h"
#include "tests/config_load/ConfigText.h"

namespace checkread {

inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Seconds since 1970 of "2026-12-16T06:45:00.123Z"; -1 when the text has another form.
inline double ParseUtc(const std::string& text) {
  static const std::regex iso(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)");
  std::smatch m;
  if (!std::regex_match(text, m, iso)) return -1;
  struct tm broken {};
  broken.tm_year = std::stoi(m[1]) - 1900;
  broken.tm_mon = std::stoi(m[2]) - 1;
  broken.tm_mday = std::stoi(m[3]);
  broken.tm_hour = std::stoi(m[4]);
  broken.tm_min = std::stoi(m[5]);
  broken.tm_sec = std::stoi(m[6]);
  return static_cast<double>(timegm(&broken)) + std::stoi(m[7]) / 1000.0;
}

inline double NowUtc() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

struct Reading {
  std::string value;
  std::string quality;
  std::string time;
  unsigned QualityByte() const { return static_cast<unsigned>(std::stoul(quality, nullptr, 16)); }
};

struct ReadRun {
  int exitCode = -1;
  std::vector<std::string> out;
  std::string err;
  std::vector<std::string> order;        // item IDs as printed
  std::map<std::string, Reading> items;  // by item ID
  std::vector<std::string> malformed;    // item lines that are not four well-formed fields
  double started = 0, ended = 0;         // wall clock around the run
};

class CheckReadTest : public ::testing::Test {
 protected:
  // A registry and trace directory of the test's own; COM1: to COM4: are mapped to paths that do
  // not exist, so no test touches a serial port of the machine.
  void SetUp() override {
    char pattern[] = "/tmp/tessaly-check-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ::setenv("TESSALY_REGISTRY", (directory_ + "/registry.db").c_str(), 1);
    ::setenv("TESSALY_TRACE_DIR", directory_.c_str(), 1);
    for (int line = 1; line <= 4; ++line) MapPort(line, directory_ + "/missing-tty" + std::to_string(line));
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(directory_);  // a failed test leaves its files for a look
  }

  static void MapPort(int line, const std::string& path) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSerialCommKey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(key.Get(), "COM" + std::to_string(line) + ":", path), ERROR_SUCCESS);
  }

  std::string WriteConfiguration(const std::string& text) {
    const std::string path = directory_ + "/configuration" + std::to_string(files_++) + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs tessaly-check; a run that does not end within two minutes is killed and fails the test.
  ReadRun Run(const std::string& arguments) {
    const std::string out = directory_ + "/out", err = directory_ + "/err";
    const std::string command = "timeout 120 '" + std::string(TESSALY_BIN_DIR) + "/tessaly-check' " +
                                arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
    ReadRun run;
    run.started = NowUtc();
    const int status = std::system(command.c_str());
    run.ended = NowUtc();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_NE(run.exitCode, 124) << "tessaly-check did not end";
    run.out = Lines(configtext::ReadFile(out));
    run.err = configtext::ReadFile(err);
    static const std::regex quality("0x[0-9A-F]{2}");
    for (std::size_t i = 0; i + 1 < run.out.size(); ++i) {
      std::vector<std::string> fields = Split(run.out[i], '\t');
      if (fields.size() != 4 || !std::regex_match(fields[2], quality) || ParseUtc(fields[3]) < 0) {
        run.malformed.push_back(run.out[i]);
        continue;
      }
      run.order.push_back(fields[0]);
      run.items[fields[0]] = {fields[1], fields[2], fields[3]};
    }
    return run;
  }

  std::string directory_;
  int files_ = 0;
};

}  // namespace checkread

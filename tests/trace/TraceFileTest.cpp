// Tests of the trace file: line layout, message length rules, many threads at once, failures, size limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace/CTraceFile.h"

namespace {

// Exercises the trace writer by sending messages through CTraceFile and reading the resulting
// files back from disk, so the tests judge the bytes that really arrived. The fixture makes a
// fresh directory for each test and names it in TESSALY_TRACE_DIR; since the environment belongs
// to the whole process, it is cleared again afterwards. Lines splits a file and insists on a final
// newline, giving an empty list for a missing file, and kLine then takes a line apart into time
// fields, thread id (group 7) and text (group 8).
std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(content.empty() || content.back() == '\n') << "the file must end with a whole line";
  std::vector<std::string> lines;
  std::istringstream split(content);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

// "2026-12-16T05:30:51.123Z 4711 text"
const std::regex kLine(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z (\d+) (.*))");

// Tests set the environment first and create their CTraceFile afterwards, so a test that needs
// another directory changes the variable before it makes the object.
class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaly-trace-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // is copied to directory_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    setenv("TESSALY_TRACE_DIR", directory_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TESSALY_TRACE_DIR");
    // SetUp does not set this one; NamesAndDirectories does. Clearing it here works even when an
    // ASSERT leaves that test early.
    unsetenv("TESSALY_REGISTRY");
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot fail the test.
    std::filesystem::remove_all(directory_, ignored);
  }
  std::filesystem::path directory_;
};

TEST_F(TraceFileTest, OneLineWithUtcTimeThreadIdAndText) {
  // A local time zone far from UTC shows whether the time is really UTC.
  setenv("TZ", "JST-9", 1);
  // The C library takes up the changed TZ here. The POSIX sign is reversed: JST-9 lies nine hours
  // ahead of UTC, so a local time stamp would be 32400 seconds off, far beyond the 1800 allowed
  // below.
  tzset();
  CTraceFile trace;
  ASSERT_EQ(trace.SetFileName("WCETessaly35.tbl"), 0);
  EXPECT_EQ(trace.Path(), (directory_ / "WCETessaly35.tbl").string());
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(trace.Write("OPC Start", 9), 0);
  const auto lines = Lines(directory_ / "WCETessaly35.tbl");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kLine)) << lines[0];
  // The id in the line is the kernel's thread id, not the pthread handle.
  EXPECT_EQ(match[7].str(), std::to_string(gettid()));
  EXPECT_EQ(match[8].str(), "OPC Start");
  std::tm parts{};
  // tm counts years from 1900 and months from 0, so 2026-12 becomes tm_year 126 and tm_mon 11.
  parts.tm_year = std::stoi(match[1]) - 1900;
  parts.tm_mon = std::stoi(match[2]) - 1;
  parts.tm_mday = std::stoi(match[3]);
  parts.tm_hour = std::stoi(match[4]);
  parts.tm_min = std::stoi(match[5]);
  parts.tm_sec = std::stoi(match[6]);
  // timegm reads the fields as UTC. mktime would apply the TZ set above and shift the result by
  // nine hours.
  const std::time_t written = timegm(&parts);
  // Generous: only a time-zone error (hours) must show, never a slow machine.
  EXPECT_LT(std::abs(written - before), 1800) << lines[0];
  unsetenv("TZ");
  tzset();
}

// Each accepted case leaves one line, even with length 0, where the text is empty. Line breaks
// inside a text become blanks, so one message cannot spread over two lines.
TEST_F(TraceFileTest, TextEndsAtTheLengthOrTheFirstNul) {
  struct Case {
    const char* text;
    int length;
    int result;
    const char* written;  // nullptr: no line
  };
  // The length 5 given for this array reaches past the NUL at index 2, so the case shows that the
  // NUL wins over the length.
  const char withNul[] = "ab\0cd";
  const std::vector<Case> cases = {
      {"abcdef", 3, 0, "abc"},
      {withNul, 5, 0, "ab"},
      {"x", 0, 0, ""},
      {"two\nlines\r", 10, 0, "two lines "},
      {"negative", -1, -1, nullptr},
      {nullptr, 4, -1, nullptr},
  };
  CTraceFile trace;
  ASSERT_EQ(trace.SetFileName("cases.tbl"), 0);
  std::vector<std::string> expected;
  for (const auto& entry : cases) {
    EXPECT_EQ(trace.Write(entry.text, entry.length), entry.result) << entry.length;
    // Refused calls add nothing to the expected list, so the line count below also proves that
    // they wrote nothing.
    if (entry.written != nullptr) expected.push_back(entry.written);
  }
  const auto lines = Lines(directory_ / "cases.tbl");
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[index], match, kLine)) << lines[index];
    EXPECT_EQ(match[8].str(), expected[index]);
  }
  const std::string huge(100000, 'h');
  EXPECT_EQ(trace.Write(huge.c_str(), static_cast<int>(huge.size())), 0);
  // An overlong text is cut and still reported as written. The last line's size less its text
  // ("two lines ", 10 bytes) is the width of time and thread id, which is the same for both lines;
  // kMaxTextBytes is then added for the cut text.
  EXPECT_EQ(Lines(directory_ / "cases.tbl").back().size(),
            lines.back().size() + CTraceFile::kMaxTextBytes - expected.back().size());
}

TEST_F(TraceFileTest, EightThreadsLeaveEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 1000;
  CTraceFile trace;
  ASSERT_EQ(trace.SetFileName("threads.tbl"), 0);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    // The thread number is captured by value because the loop goes on changing it; trace can be
    // captured by reference because the threads are joined before it is destroyed.
    threads.emplace_back([&trace, thread] {
      for (int index = 0; index < kLinesPerThread; ++index) {
        char text[80];
        // The longest text, "COM7: recv error 999 padding-padding-padding", has 44 characters and
        // fits the buffer, so the returned length is the length really stored.
        const int length =
            std::snprintf(text, sizeof text, "COM%d: recv error %d padding-padding-padding", thread, index);
        trace.Write(text, length);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines(directory_ / "threads.tbl");
  // Write's result is not looked at in the threads; a lost line shows here as a count below 8000.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::set<std::string> texts;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    texts.insert(match[8].str());
  }
  // Thread number and index together make each text unique, so a set as large as the line list
  // rules out duplicates.
  EXPECT_EQ(texts.size(), lines.size()) << "each message appears once";
}

TEST_F(TraceFileTest, NamesAndDirectories) {
  {
    // Before any name is set the server's own name is used, so nothing is lost.
    CTraceFile trace;
    ASSERT_EQ(trace.Write("early", 5), 0);
    EXPECT_EQ(Lines(directory_ / CTraceFile::kDefaultFileName).size(), 1u);
  }
  {
    // A Windows directory part is dropped.
    CTraceFile trace;
    ASSERT_EQ(trace.SetFileName("\\Windows\\other.tbl"), 0);
    EXPECT_EQ(trace.Path(), (directory_ / "other.tbl").string());
    EXPECT_EQ(trace.SetFileName(nullptr), -1);
    EXPECT_EQ(trace.SetFileName(""), -1);
    // A refused name must leave the earlier one in force.
    EXPECT_EQ(trace.Path(), (directory_ / "other.tbl").string());
  }
  {
    // Without TESSALY_TRACE_DIR the file goes beside the registry database; missing directories are made.
    unsetenv("TESSALY_TRACE_DIR");
    // The "state" directory does not exist yet, so the write below succeeds only if it gets
    // created.
    setenv("TESSALY_REGISTRY", (directory_ / "state" / "registry.db").c_str(), 1);
    CTraceFile trace;
    ASSERT_EQ(trace.SetFileName("beside.tbl"), 0);
    ASSERT_EQ(trace.Write("x", 1), 0);
    EXPECT_TRUE(std::filesystem::exists(directory_ / "state" / "beside.tbl"));
  }
}

TEST_F(TraceFileTest, AnUnwritableTraceOnlyReportsFailure) {
  // A regular file where the directory should be: fails for root too.
  std::ofstream(directory_ / "blocker") << "x";
  setenv("TESSALY_TRACE_DIR", (directory_ / "blocker" / "sub").c_str(), 1);
  CTraceFile trace;
  EXPECT_EQ(trace.SetFileName("t.tbl"), -1);
  // Repeating the call shows that a failure is reported every time, not just at the first attempt.
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(trace.Write("lost", 4), -1);
  CTraceFile unnamed;
  EXPECT_EQ(unnamed.Write("lost", 4), -1);
}

// With a four-digit thread id a line takes 40 to 42 bytes, so 200 messages make about 8300 bytes,
// several times the limit of 2000, and renaming must happen more than once.
TEST_F(TraceFileTest, TheFileIsRenamedPastItsSizeLimit) {
  CTraceFile trace(2000);
  ASSERT_EQ(trace.SetFileName("small.tbl"), 0);
  for (int index = 0; index < 200; ++index) {
    const std::string text = "message " + std::to_string(index);
    ASSERT_EQ(trace.Write(text.c_str(), static_cast<int>(text.size())), 0);
  }
  const auto current = Lines(directory_ / "small.tbl");
  const auto previous = Lines(directory_ / "small.tbl.1");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(previous.empty());
  // The margin of 100 bytes leaves room for a line that crosses the limit.
  EXPECT_LE(std::filesystem::file_size(directory_ / "small.tbl"), 2100u);
  // "message 199" has 11 characters; the newest message must be in the current file, not in the
  // renamed one.
  EXPECT_EQ(current.back().substr(current.back().size() - 11), "message 199");
  for (const auto* lines : {&current, &previous}) {
    for (const auto& line : *lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
}

}  // namespace

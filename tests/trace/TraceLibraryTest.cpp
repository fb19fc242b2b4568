// Tests of libTRCWCE_X86VS.so as the server loads it: the two exported C functions and nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "trace/TraceLibrary.h"

namespace {

// Looks at the built trace library from the outside. The first test lists its dynamic symbols with
// nm, and the second calls it as a client would and reads the file it wrote.
TEST(TraceLibrary, ExportsOnlyTheTwoFunctions) {
  // -D lists the dynamic symbols, and --defined-only leaves out those the library merely imports.
  const std::string command = std::string("nm -D --defined-only ") + TESSALY_LIB_DIR + "/libTRCWCE_X86VS.so";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 1024> buffer{};
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), count);
  // pclose returns nm's exit status, so a library that cannot be read fails here and not as a
  // missing symbol.
  ASSERT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find(" T save_trace_msg\n"), std::string::npos) << output;
  EXPECT_NE(output.find(" T set_trace_file_name_new\n"), std::string::npos) << output;
  std::size_t symbols = 0;
  // nm prints one line per symbol, so counting newlines catches any extra export that the two
  // searches above would miss.
  for (const char character : output) symbols += character == '\n';
  EXPECT_EQ(symbols, 2u) << output;
}

TEST(TraceLibrary, TheServersCallsWriteItsStartLine) {
  char pattern[] = "/tmp/tessaly-trace-lib-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path directory = pattern;
  // The directory must be in the environment before the file is named and written.
  setenv("TESSALY_TRACE_DIR", pattern, 1);
  set_trace_file_name_new("WCETessaly35.tbl");
  TraceMessage("OPC Start");
  TraceMessage("%s LRC error code=%02X %02X", "COM2:", 0x1A, 0x2B);
  EXPECT_NE(save_trace_msg(nullptr, 3), 0);
  std::ifstream stream(directory / "WCETessaly35.tbl");
  const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // The leading blank and the newline pin down the whole text, not just a part of it.
  EXPECT_NE(content.find(" OPC Start\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" COM2: LRC error code=1A 2B\n"), std::string::npos) << content;
  unsetenv("TESSALY_TRACE_DIR");
  std::filesystem::remove_all(directory);
}

}  // namespace

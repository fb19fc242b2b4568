// Command-line scanning of TessalyRun.
#include <gtest/gtest.h>

#include "server/app/CommandLine.h"

namespace {

struct SwitchCase {
  const char* commandLine;
  ServerAction expected;
};

TEST(CommandLine, FindsTheFirstRecognisedSwitchWordAfterDashOrSlash) {
  const SwitchCase cases[] = {
      {"/RegServer", ServerAction::RegServer},
      {"/regserver", ServerAction::RegServer},
      {"-regserver", ServerAction::RegServer},
      {"-UNREGSERVER", ServerAction::UnregServer},
      {"-RegServer\t-Embedding", ServerAction::RegServer},
      {"/regserverx", ServerAction::Run},  // the word must end at a blank, a tab or the end
      {"-RegServer2 now", ServerAction::Run},
      {"RegServer", ServerAction::Run},   // no switch character
      {"-Embedding", ServerAction::Run},  // unknown switch runs the server
      {"", ServerAction::Run},
      {"-UnregServer /RegServer", ServerAction::UnregServer},  // only the first one counts
      {"/RegServer -UnregServer", ServerAction::RegServer},
      {"--regserver", ServerAction::RegServer},  // the second dash starts a switch of its own
      {"--system -RegServer", ServerAction::RegServer},
      {"-Reg Server", ServerAction::Run},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindServerAction(c.commandLine), c.expected) << '"' << c.commandLine << '"';
  }
}

TEST(CommandLine, JoinsArgumentsAndTakesTheSystemBusOption) {
  const char* argv[] = {"TessalyRun", "--system", "/UnregServer"};
  CommandLineOptions options = ParseCommandLine(3, argv);
  EXPECT_EQ(options.action, ServerAction::UnregServer);
  EXPECT_TRUE(options.systemBus);

  const char* plain[] = {"TessalyRun", "-regserverx"};
  options = ParseCommandLine(2, plain);
  EXPECT_EQ(options.action, ServerAction::Run);
  EXPECT_FALSE(options.systemBus);
}

}  // namespace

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
      {"RegServer", ServerAction::Run},   // no switch character: other text is ignored
      {"-Embedding", ServerAction::Run},  // what COM passes to a server it starts
      {"", ServerAction::Run},
      {"-UnregServer /RegServer", ServerAction::UnregServer},  // only the first one counts
      {"/RegServer -UnregServer", ServerAction::RegServer},
      {"--regserver", ServerAction::RegServer},
      {"--system -RegServer", ServerAction::RegServer},
      {"--help", ServerAction::Help},
      {"-RegServer /?", ServerAction::Help},
      {"-h", ServerAction::Help},
      // The word must end at a blank, a tab or the end; anything else is an unknown switch.
      {"/regserverx", ServerAction::Invalid},
      {"-RegServer2 now", ServerAction::Invalid},
      {"-Reg Server", ServerAction::Invalid},
      {"--bogus", ServerAction::Invalid},
      {"-RegServer --bogus", ServerAction::Invalid},
      {"--help --bogus", ServerAction::Invalid},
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

  const char* plain[] = {"TessalyRun"};
  options = ParseCommandLine(1, plain);
  EXPECT_EQ(options.action, ServerAction::Run);
  EXPECT_FALSE(options.systemBus);

  const char* unknown[] = {"TessalyRun", "-regserverx"};
  options = ParseCommandLine(2, unknown);
  EXPECT_EQ(options.action, ServerAction::Invalid);
  EXPECT_EQ(options.error, "unknown option \"-regserverx\"");
}

}  // namespace

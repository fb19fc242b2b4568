// Tests of the tessaly-reg program: commands, prompts, export and import, and its use by parallel scripts.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "platform/registry/Registry.h"
#include "tests/registry/RegistryTestSupport.h"
#include "tools/tessaly-reg/RegCommands.h"

namespace {

// Tool fills out and err separately. Program merges both streams into out and leaves err empty, so
// checks on its error messages must look in out.
struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

// Tests use Tool for speed of set-up and separate streams, and Program where a real process
// matters: shell quoting, standard input at its end, or another process reading the same database.
class RegToolTest : public RegistryTest {
 protected:
  // Runs the tool in this process; input answers its questions.
  static ToolRun Tool(std::vector<std::string> arguments, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    // With the default empty input the stream is at its end at once, so a question from the tool
    // finds no answer. Tests that expect a question to pass must supply input or /f.
    const int exitCode = regtool::RunRegTool(arguments, in, out, err);
    return {exitCode, out.str(), err.str()};
  }

  // Runs the real program through the shell, standard input from /dev/null.
  static ToolRun Program(const std::string& arguments) {
    // The arguments reach the shell unescaped, so callers quote for it. Inside single quotes a
    // backslash stays as it is; unquoted it must be doubled, which makes four in a C++ literal:
    // HKLM\\\\Q arrives as HKLM\Q.
    const std::string command =
        std::string(TESSALY_BIN_DIR) + "/tessaly-reg " + arguments + " </dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer{};
    // Reads until the program closes its output. Closing the pipe earlier could stop a program
    // that still has text to write.
    while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), count);
    // pclose gives a wait status, not an exit code. A program ended by a signal has no exit code
    // and is reported as -1, which matches neither 0 nor 1 in the tests.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, ""};
  }
};

// The spaces make shell quotes necessary. The round trip cuts off the five characters of "HKLM\"
// with substr(5), so the short root name must stay in front.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";

TEST_F(RegToolTest, RoundTripThroughAddQueryExportDeleteImport) {
  const std::string fileName(259, 'f');
  ASSERT_EQ(Program(std::string("add '") + kKey + "' /v ScanRate /t REG_DWORD /d 0x2a /f").exitCode, 0);
  // Command and switches are given in the other case and with "-". Without /t the value becomes
  // REG_SZ, and without /f no question comes because the value is new.
  ASSERT_EQ(Program(std::string("ADD '") + kKey + "\\Configuration' -V FileName -D " + fileName).exitCode, 0);
  ASSERT_EQ(Program(std::string("add '") + kKey + "' /v Home /t reg_expand_sz /d '%HOME%\\x' /f").exitCode,
            0);
  // No /s is given, so the two characters "\0" in the text separate the strings. The query below
  // shows them joined the same way, with nothing after the last.
  ASSERT_EQ(
      Program(std::string("add '") + kKey + "' /v Ports /t REG_MULTI_SZ /d 'COM1:\\0COM2:' /f").exitCode, 0);

  // The whole output is kept, because the query after the import must print exactly the same text.
  const ToolRun query = Program(std::string("query '") + kKey + "' /s");
  ASSERT_EQ(query.exitCode, 0) << query.out;
  EXPECT_NE(query.out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\n"),
            std::string::npos)
      << query.out;
  EXPECT_NE(query.out.find("    ScanRate    REG_DWORD    0x2a\n"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("    FileName    REG_SZ    " + fileName + "\n"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("    Home    REG_EXPAND_SZ    %HOME%\\x\n"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("    Ports    REG_MULTI_SZ    COM1:\\0COM2:\n"), std::string::npos) << query.out;

  const auto exported = directory_ / "export.reg";
  ASSERT_EQ(Program("export 'HKLM\\SOFTWARE\\Dalmoret' " + exported.string()).exitCode, 0);
  const std::string text = ReadFile(exported);
  // The export begins with the named key itself and spells out the root, although the command said
  // HKLM.
  EXPECT_EQ(
      text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dalmoret]\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"ScanRate\"=dword:0000002a\n"), std::string::npos) << text;

  // Deleting the parent must take the subkeys along. The failed query after it proves that what
  // the import brings back comes from the file and not from leftovers.
  ASSERT_EQ(Program("delete 'HKLM\\SOFTWARE\\Dalmoret' /f").exitCode, 0);
  const ToolRun missing = Program(std::string("query '") + kKey + "'");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("ERROR: The system was unable to find the specified registry key or value."),
            std::string::npos);

  ASSERT_EQ(Program("import " + exported.string()).exitCode, 0);
  EXPECT_EQ(Program(std::string("query '") + kKey + "' /s").out, query.out);
  CRegKey key;
  // Reads the long value through the registry functions, past the tool's own output, so a fault
  // shared by query and export could not hide a shortened text.
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, std::string(kKey).substr(5) + "\\Configuration"), ERROR_SUCCESS);
  std::string value;
  ASSERT_EQ(RegQueryString(key.Get(), "FileName", value), ERROR_SUCCESS);
  EXPECT_EQ(value, fileName);
}

TEST_F(RegToolTest, QueryForms) {
  ASSERT_EQ(Tool({"add", "HKLM\\A", "/ve", "/d", "top"}).exitCode, 0);
  ASSERT_EQ(Tool({"add", "HKLM\\A\\Sub", "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff"}).exitCode, 0);
  ASSERT_EQ(Tool({"add", "HKLM/A/Other"}).exitCode, 0);  // "/" separates too

  // Without /s the key's own values come first, then its direct subkeys by name: Other stands
  // before Sub although it was added later.
  EXPECT_EQ(Tool({"query", "HKLM\\A"}).out,
            "\nHKEY_LOCAL_MACHINE\\A\n    (Default)    REG_SZ    top\n\nHKEY_LOCAL_MACHINE\\A\\Other\n"
            "HKEY_LOCAL_MACHINE\\A\\Sub\n\n");
  // The lookup ignores case. The root is printed in full, but the rest of the path as typed, so
  // "hklm\a" gives a small "a".
  EXPECT_EQ(Tool({"query", "hklm\\a", "/ve"}).out,
            "\nHKEY_LOCAL_MACHINE\\a\n    (Default)    REG_SZ    top\n\n");
  // /s carries the search for one value name down the tree. The name is printed as typed, "bin",
  // though it was stored as "Bin", and A itself adds no match.
  const ToolRun search = Tool({"query", "HKLM\\A", "/v", "bin", "/s"});
  EXPECT_EQ(search.exitCode, 0);
  EXPECT_NE(search.out.find("HKEY_LOCAL_MACHINE\\A\\Sub\n    bin    REG_BINARY    00FF\n"), std::string::npos)
      << search.out;
  EXPECT_NE(search.out.find("End of search: 1 match(es) found."), std::string::npos);
  EXPECT_EQ(Tool({"query", "HKLM\\A", "/v", "nothing"}).exitCode, 1);
}

TEST_F(RegToolTest, QuestionsWithoutAnAnswerChangeNothing) {
  ASSERT_EQ(Tool({"add", "HKLM\\Q", "/v", "x", "/d", "old"}).exitCode, 0);

  ToolRun run = Tool({"add", "HKLM\\Q", "/v", "x", "/d", "new"});
  EXPECT_EQ(run.exitCode, 1);
  // At the end of the input the tool closes the line of its question itself. After a typed "no"
  // below, the output ends right behind the question, since the answer's newline belongs to the
  // input.
  EXPECT_EQ(run.out, "Value x exists, overwrite(Yes/No)? \n");
  run = Tool({"delete", "HKLM\\Q", "/v", "x"}, "no\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Permanently delete the registry value x (Yes/No)? ");
  EXPECT_EQ(Tool({"delete", "HKLM\\Q"}).exitCode, 1);
  EXPECT_EQ(Tool({"delete", "HKLM\\Q", "/va"}).exitCode, 1);
  // The old text must have survived four refusals: the add, and the deletions of the value, the
  // key and /va.
  EXPECT_NE(Tool({"query", "HKLM\\Q", "/v", "x"}).out.find("REG_SZ    old"), std::string::npos);

  // The real program with standard input at its end, as in a script.
  EXPECT_EQ(Program("add HKLM\\\\Q /v x /d new").exitCode, 1);
  EXPECT_NE(Tool({"query", "HKLM\\Q", "/v", "x"}).out.find("REG_SZ    old"), std::string::npos);

  EXPECT_EQ(Tool({"add", "HKLM\\Q", "/v", "x", "/d", "new"}, "Yes\n").exitCode, 0);
  EXPECT_NE(Tool({"query", "HKLM\\Q", "/v", "x"}).out.find("REG_SZ    new"), std::string::npos);
  EXPECT_EQ(Tool({"delete", "HKLM\\Q", "/ve"}).exitCode, 1);  // no default value
  EXPECT_EQ(Tool({"delete", "HKLM\\Q", "/va"}, "y\n").exitCode, 0);
  EXPECT_EQ(Tool({"query", "HKLM\\Q", "/v", "x"}).exitCode, 1);
  EXPECT_EQ(Tool({"query", "HKLM\\Q"}).exitCode, 0);  // /va keeps the key
  // A root key cannot be deleted, and /f does not change that: it replaces the answer to a
  // question, not the rule.
  EXPECT_EQ(Tool({"delete", "HKLM", "/f"}).exitCode, 1);
}

TEST_F(RegToolTest, ImportIsAllOrNothing) {
  ASSERT_EQ(Tool({"add", "HKLM\\Keep", "/v", "k", "/t", "REG_DWORD", "/d", "1"}).exitCode, 0);
  const auto file = directory_ / "bad.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[-HKEY_LOCAL_MACHINE\\Keep]\n"
            "[HKEY_LOCAL_MACHINE\\New]\n"
            "\"a\"=dword:00000001\n"
            "\"b\"=\"text\"\n"
            "\"c\"=dword:1000000000\n");
  const ToolRun run = Tool({"import", file.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind("ERROR: Line 7: ", 0), 0u) << run.err;
  EXPECT_EQ(Tool({"query", "HKLM\\New"}).exitCode, 1);
  EXPECT_EQ(Tool({"query", "HKLM\\Keep", "/v", "k"}).exitCode, 0);

  // A failure while applying also rolls everything back: here a key line that is too long.
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Keep]\n[HKEY_LOCAL_MACHINE\\" +
                std::string(300, 'k') + "]\n");
  const ToolRun applying = Tool({"import", file.string()});
  EXPECT_EQ(applying.exitCode, 1);
  EXPECT_EQ(applying.err.rfind("ERROR: Line 4: ", 0), 0u) << applying.err;
  EXPECT_EQ(Tool({"query", "HKLM\\Keep", "/v", "k"}).exitCode, 0);

  // Deleting a value that does not exist is no error, and the key line above it still creates New.
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Keep]\n[HKLM\\New]\n\"a\"=-\n");
  EXPECT_EQ(Tool({"import", file.string()}).exitCode, 0);
  EXPECT_EQ(Tool({"query", "HKLM\\Keep"}).exitCode, 1);
  EXPECT_EQ(Tool({"query", "HKLM\\New"}).exitCode, 0);
  EXPECT_EQ(Tool({"import", (directory_ / "missing.reg").string()}).exitCode, 1);
}

TEST_F(RegToolTest, ExportAsksBeforeReplacingAFile) {
  ASSERT_EQ(Tool({"add", "HKLM\\E", "/v", "x", "/d", "1"}).exitCode, 0);
  const auto file = directory_ / "e.reg";
  WriteFile(file, "precious");
  // Without input the question about replacing the file stays unanswered, which counts as a
  // refusal: exit code 1 and the old content intact.
  EXPECT_EQ(Tool({"export", "HKLM\\E", file.string()}).exitCode, 1);
  EXPECT_EQ(ReadFile(file), "precious");
  EXPECT_EQ(Tool({"export", "HKLM\\E", file.string(), "/Y"}).exitCode, 0);
  // The add had no /t, so "1" is a string and is exported in quotes, not as a dword.
  EXPECT_NE(ReadFile(file).find("\"x\"=\"1\""), std::string::npos);
  EXPECT_EQ(Tool({"export", "HKLM\\Missing", (directory_ / "m.reg").string()}).exitCode, 1);
  // The export of a missing key must fail without leaving an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(directory_ / "m.reg"));
}

TEST_F(RegToolTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> arguments;
    // Start of the expected error text, compared with rfind at position 0, which matches at the
    // beginning or not at all.
    const char* message;
  };
  // "/f" and "-F" count as the same switch, hence "given twice". 4294967296 is one more than a
  // DWORD holds. The last entry shows that HKU is not among the accepted root names.
  const std::vector<Case> cases = {
      {{}, "ERROR: Invalid syntax"},
      {{"frobnicate"}, "ERROR: Invalid syntax: unknown command"},
      {{"query"}, "ERROR: Invalid syntax: too few"},
      {{"query", "HKLM\\x", "extra"}, "ERROR: Invalid syntax: unexpected argument \"extra\""},
      {{"query", "HKLM\\x", "/v"}, "ERROR: Invalid syntax: /v needs a value"},
      {{"delete", "HKLM\\x", "/v", "a", "/va"}, "ERROR: Invalid syntax: use only one"},
      {{"add", "HKLM\\x", "/f", "-F"}, "ERROR: Invalid syntax: /f is given twice"},
      {{"add", "HKLM\\x", "/d", "1"}, "ERROR: Invalid syntax: /t, /d and /s need"},
      {{"add", "HKLM\\x", "/v", "a", "/t", "REG_QWORD"}, "ERROR: Invalid type \"REG_QWORD\""},
      {{"add", "HKLM\\x", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"}, "ERROR: The REG_DWORD data"},
      {{"add", "HKLM\\x", "/v", "a", "/t", "REG_MULTI_SZ", "/s", "ab"},
       "ERROR: Invalid syntax: the separator"},
      {{"query", "HKU\\x"}, "ERROR: Invalid key name"},
  };
  for (const auto& entry : cases) {
    const ToolRun run = Tool(entry.arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind(entry.message, 0), 0u) << run.err;
  }
  // Several of the failed commands were adds. They must be turned down before the database is
  // created, so a mistyped command leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(database_));
  EXPECT_EQ(Tool({"/?"}).exitCode, 0);
  EXPECT_NE(Tool({"--help"}).out.find("tessaly-reg query"), std::string::npos);
  // A data text that looks like a switch is data.
  ASSERT_EQ(Tool({"add", "HKLM\\x", "/v", "COM2:", "/d", "/dev/ttyUSB0"}).exitCode, 0);
  EXPECT_NE(Tool({"query", "HKLM\\x"}).out.find("COM2:    REG_SZ    /dev/ttyUSB0"), std::string::npos);
}

TEST_F(RegToolTest, MissingOrDamagedDatabase) {
  ToolRun run = Program("query HKLM\\\\SOFTWARE");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("unable to find"), std::string::npos) << run.out;
  EXPECT_EQ(Program("export HKLM " + (directory_ / "x.reg").string()).exitCode, 1);
  EXPECT_EQ(Program("delete HKLM\\\\SOFTWARE /f").exitCode, 1);
  // Checks two folder levels above the database file: query, export and delete on a missing
  // database must not create its folders either.
  EXPECT_FALSE(std::filesystem::exists(database_.parent_path().parent_path()));

  // The folders do not exist yet, as the check above proves, so the test makes them before it can
  // place a damaged file there.
  std::filesystem::create_directories(database_.parent_path());
  const std::string garbage(2048, '\x5a');
  WriteFile(database_, garbage);
  // One command reads and one writes. /f keeps the add from stopping at a question, so its failure
  // comes from the database.
  for (const char* arguments : {"query HKLM", "add HKLM\\\\x /v a /d b /f"}) {
    run = Program(arguments);
    EXPECT_EQ(run.exitCode, 1) << arguments;
    EXPECT_NE(run.out.find("ERROR: The registry database " + database_.string() +
                           " is corrupt or is not a registry database."),
              std::string::npos)
        << run.out;
  }
  // The add must not replace a damaged database with a new one; the file keeps its bytes.
  EXPECT_EQ(ReadFile(database_), garbage);
}

// A service user reads the settings that root wrote, in a directory where it may not create files.
TEST_F(RegToolTest, AnotherUserReadsButCannotWrite) {
  // Changing to another user needs root, so the test is skipped for ordinary users instead of
  // failing.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // Replaces the directory's mode with 0755: others may enter and read, but not create files.
  std::filesystem::permissions(directory_,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  ASSERT_EQ(Tool({"add", "HKLM\\Shared", "/v", "ScanRate", "/t", "REG_DWORD", "/d", "50"}).exitCode, 0);
  // With a foreign user, a foreign group and no extra groups, the permissions for others decide
  // what this process may do.
  const std::string asNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                               std::string(TESSALY_BIN_DIR) + "/tessaly-reg ";
  const auto run = [&asNobody](const std::string& arguments) {
    FILE* pipe = popen((asNobody + arguments + " </dev/null 2>&1").c_str(), "r");
    std::string output;
    std::array<char, 1024> buffer{};
    while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), count);
    const int status = pclose(pipe);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, ""};
  };
  const ToolRun read = run("query 'HKLM\\Shared'");
  // Reading must succeed although this user cannot create a file next to the database. 50 is
  // stored, and 0x32 is shown.
  EXPECT_EQ(read.exitCode, 0) << read.out;
  EXPECT_NE(read.out.find("ScanRate    REG_DWORD    0x32"), std::string::npos) << read.out;
  // /f rules out an unanswered question as the cause of exit code 1, which leaves the refused
  // write.
  const ToolRun write = run("add 'HKLM\\Shared' /v ScanRate /t REG_DWORD /d 1 /f");
  EXPECT_EQ(write.exitCode, 1);
  EXPECT_NE(write.out.find("ERROR: Access is denied"), std::string::npos) << write.out;
}

TEST_F(RegToolTest, TwoScriptsAddingAtOnceLoseNothing) {
  const std::string program = std::string(TESSALY_BIN_DIR) + "/tessaly-reg";
  // Starts two background loops of 200 adds, 400 processes in total, which write a1 to a200 and b1
  // to b200 under one key. The key does not exist at first, so its creation is contested too. A
  // failed add prints FAIL, and the final wait keeps the script alive until both loops end.
  const std::string script = "for p in a b; do (for i in $(seq 1 200); do \"" + program +
                             "\" add 'HKLM\\SOFTWARE\\Parallel' /v \"$p$i\" /t REG_DWORD /d $i /f >/dev/null "
                             "|| echo FAIL; done) & done; "
                             "wait";
  // Running the script from a file avoids a second layer of shell quoting around its own quotes
  // and dollar signs.
  const std::string scriptFile = (directory_ / "parallel.sh").string();
  WriteFile(scriptFile, script);
  FILE* pipe = popen(("bash " + scriptFile + " 2>&1").c_str(), "r");
  std::string output;
  std::array<char, 256> buffer{};
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), count);
  EXPECT_EQ(pclose(pipe), 0);
  // A plain wait returns 0 whatever the loops did, so the exit code would not reveal a failed add.
  // The output does: it would hold FAIL or an error text.
  EXPECT_EQ(output, "");

  CRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parallel"), ERROR_SUCCESS);
  for (const char* prefix : {"a", "b"}) {
    for (int index = 1; index <= 200; ++index) {
      DWORD value = 0;
      // A lost update would show here as a missing name, even if the add that wrote it had
      // reported success.
      ASSERT_EQ(RegQueryDword(key.Get(), prefix + std::to_string(index), value), ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(index));
    }
  }
}

}  // namespace

// A tree thousands of levels deep and a key with thousands of subkeys export and list whole; the
// walk reads each key once, so this stays well inside the test time-out.
TEST_F(RegToolTest, DeepAndWideTreesExportAndQueryWhole) {
  // 3000 is bb8 in hexadecimal, the value written to the deepest key, so a change here must also
  // change the "Level" texts in this test.
  constexpr int kCount = 3000;
  std::string deepest = "HKEY_LOCAL_MACHINE\\Deep";
  // Two characters are added per level, so the key line grows beyond 6000 characters. Unlike the
  // single 300-character name in ImportIsAllOrNothing, this length must be accepted, since the
  // names in it are short.
  for (int level = 0; level < kCount; ++level) deepest += "\\k";
  std::string file = "Windows Registry Editor Version 5.00\n\n[" + deepest + "]\n\"Level\"=dword:00000bb8\n";
  for (int sibling = 0; sibling < kCount; ++sibling) {
    // Adding 100000 gives names of equal length, s100000 to s102999, so name order and number
    // order agree for the check at the end.
    file += "\n[HKEY_LOCAL_MACHINE\\Wide\\s" + std::to_string(100000 + sibling) + "]\n\"Level\"=\"x\"\n";
  }
  const auto source = directory_ / "tree.reg";
  WriteFile(source, file);
  // The file names just the deepest key and the siblings, so the import has to create the levels
  // in between and Wide itself.
  ASSERT_EQ(Tool({"import", source.string()}).exitCode, 0);

  // The deep tree has one value, at its bottom; the wide one has a value in each of its 3000
  // subkeys and none at the top.
  const struct {
    const char* key;
    std::size_t values;
  } kTrees[] = {{"HKLM\\Deep", 1}, {"HKLM\\Wide", kCount}};
  for (const auto& tree : kTrees) {
    const auto exported = directory_ / "exported.reg";
    // The second tree is written over the file of the first, so /y is needed to get past the
    // question.
    ASSERT_EQ(Tool({"export", tree.key, exported.string(), "/y"}).exitCode, 0) << tree.key;
    const std::string text = ReadFile(exported);
    std::size_t sections = 0;
    std::size_t values = 0;
    // The leading newline ties the match to the start of a line, and ++at steps past it, or the
    // same place would be found again.
    for (std::size_t at = 0; (at = text.find("\n[HKEY_LOCAL_MACHINE\\", at)) != std::string::npos; ++at)
      ++sections;
    for (std::size_t at = 0; (at = text.find("\n\"Level\"=", at)) != std::string::npos; ++at) ++values;
    // The top key adds one to the 3000 below it. Keys without values get a section as well,
    // otherwise the deep export would have just one.
    EXPECT_EQ(sections, kCount + 1u) << tree.key;
    EXPECT_EQ(values, tree.values) << tree.key;

    const ToolRun search = Tool({"query", tree.key, "/v", "LEVEL", "/s"});
    EXPECT_NE(search.out.find("End of search: " + std::to_string(tree.values) + " match(es) found."),
              std::string::npos)
        << tree.key;
  }
  // Depth first, in name order: the deepest key comes last in the listing of the deep tree.
  const ToolRun deep = Tool({"query", "HKLM\\Deep", "/s"});
  ASSERT_EQ(deep.exitCode, 0);
  const std::string last = "\n" + deepest + "\n    Level    REG_DWORD    0xbb8\n\n";
  // Comparing the position of the last match with the remaining length tests that the listing ends
  // with this text.
  EXPECT_EQ(deep.out.rfind(last), deep.out.size() - last.size());
  const ToolRun wide = Tool({"query", "HKLM\\Wide"});
  EXPECT_NE(wide.out.find("\nHKEY_LOCAL_MACHINE\\Wide\\s100000\nHKEY_LOCAL_MACHINE\\Wide\\s100001\n"),
            std::string::npos);
}

// A failure whose cause is in the file system says what is in the way.
TEST_F(RegToolTest, FailuresNameTheirCauseInTheFileSystem) {
  std::filesystem::create_directories(database_);  // a directory where the database should be
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"add", "HKLM\\X", "/v", "a", "/d", "b", "/f"}, {"query", "HKLM\\X"}}) {
    // Both commands must fail with the same message, so the obstacle is named for a writing and a
    // reading command alike.
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(database_.string() + " cannot be read: it is a directory, not a database file."),
              std::string::npos)
        << run.err;
  }
  // The directory is empty, so remove succeeds. A working database is needed next, or import and
  // export could fail on it before they reach their own file.
  std::filesystem::remove(database_);
  ASSERT_EQ(Tool({"add", "HKLM\\X", "/v", "a", "/d", "b", "/f"}).exitCode, 0);

  const ToolRun import = Tool({"import", directory_.string()});
  EXPECT_EQ(import.err, "ERROR: Unable to read the file " + directory_.string() + ": it is a directory.\n");
  // /y answers the question about replacing an existing path, so the test gets to the write
  // itself.
  const ToolRun exported = Tool({"export", "HKLM\\X", directory_.string(), "/y"});
  EXPECT_EQ(exported.err,
            "ERROR: Unable to write the file " + directory_.string() + ": it is a directory.\n");

  // A folder that takes no new files: the database cannot be made there.
  const auto folder = directory_ / "locked";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const std::string lockedDatabase = (folder / "registry.db").string();
  // env sets the database path for the child alone; this process keeps its own. It also works
  // behind the setpriv prefix added below, because setpriv simply runs env.
  std::string command = "env TESSALY_REGISTRY=" + lockedDatabase + " " + std::string(TESSALY_BIN_DIR) +
                        "/tessaly-reg add 'HKLM\\X' /v a /d b /f </dev/null 2>&1";
  // Root is not held back by missing write permission, so the command must run as another user for
  // the folder to refuse it.
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv writes anywhere";
    command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    // The other user has to pass through directory_ to reach the locked folder. The add option
    // sets this one bit and keeps the rest of the mode.
    std::filesystem::permissions(directory_, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 1024> buffer{};
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), count);
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 1);
  // The message must name the folder and the system's reason, because the database file itself
  // does not exist and could not explain the failure.
  EXPECT_NE(output.find("the folder " + folder.string() + " cannot be written: Permission denied."),
            std::string::npos)
      << output;
}

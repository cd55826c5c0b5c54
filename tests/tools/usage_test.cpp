// qelctl's command line: every malformed call exits 2 with a message that names the command and its
// usage; every command has its help, and the overall help lists exactly the commands that exist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_memory.h"
#include "qelctl_runner.h"
#include "support/text.h"

namespace {

using namespace tooltest;

// Every command qelctl has, as written after "qelctl".
const std::vector<std::wstring> kCommands = {
    L"heap list", L"heap publish", L"heap cat",   L"heap follow", L"heap stat", L"lock",
    L"locks",     L"admin serve",  L"admin list", L"admin cat",   L"stat",      L"os",
};

std::vector<std::wstring> Words(const std::wstring &command) {
  std::vector<std::wstring> words;
  size_t start = 0;
  while (start <= command.size()) {
    size_t end = command.find(L' ', start);
    if (end == std::wstring::npos) end = command.size();
    words.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Tests that bad command lines never run anything: exit code 2 and a message saying what is wrong.
TEST(QelctlUsage, BadCommandLinesExitTwoWithAMessage) {
  const std::wstring long_heap(64, L'h'), long_lock(40, L'l'), long_block(100, L'b');
  struct Case {
    std::vector<std::wstring> args;
    const char *message;
  };
  const Case cases[] = {
      {{}, "missing a command"},
      {{L"bogus"}, "no command \"bogus\""},
      {{L"heap"}, "its family has"},
      {{L"heap", L"bogus"}, "no command \"heap bogus\""},
      {{L"help", L"bogus"}, "no command \"bogus\""},
      {{L"heap", L"cat"}, "missing arguments"},
      {{L"heap", L"cat", L"a", L"b"}, "too many arguments"},
      {{L"heap", L"cat", L"back\\slash"}, "is no heap name"},
      {{L"heap", L"stat", long_heap}, "is no heap name"},
      {{L"heap", L"follow", L""}, "is no heap name"},
      {{L"heap", L"publish", L"x"}, "missing arguments"},
      {{L"heap", L"publish", L"x", L"f", L"--for", L"soon"}, "--for takes a number of seconds"},
      {{L"heap", L"publish", L"x", L"f", L"--for", L"86401"}, "--for takes a number of seconds"},
      {{L"heap", L"publish", L"x", L"f", L"--for", L"1.2345"}, "--for takes a number of seconds"},
      {{L"heap", L"publish", L"x", L"f", L"--for"}, "option --for needs a value"},
      {{L"heap", L"publish", L"x", L"f", L"--stop-event="}, "--stop-event needs an event name"},
      {{L"heap", L"follow", L"x", L"--count", L"0"}, "--count takes"},
      {{L"heap", L"follow", L"x", L"--interval", L"5"}, "--interval takes"},
      {{L"heap", L"list", L"--global", L"--session"}, "exclude each other"},
      {{L"heap", L"list", L"--bogus"}, "unknown option --bogus"},
      {{L"heap", L"list", L"--json=yes"}, "option --json takes no value"},
      {{L"lock"}, "missing the element's name"},
      {{L"lock", L"x"}, "give one of --shared and --exclusive"},
      {{L"lock", L"x", L"--shared", L"--exclusive"}, "give one of --shared and --exclusive"},
      {{L"lock", long_lock, L"--shared"}, "1 to 39 UTF-16 units"},
      {{L"locks", L"--table", L"a\\b"}, "--table takes a table name"},
      {{L"locks", L"--global", L"--session"}, "exclude each other"},
      {{L"stat"}, "missing the path of a file"},
      {{L"os", L"extra"}, "os takes no arguments"},
      {{L"admin", L"serve", L"extra"}, "takes its commands through --run and --script"},
      {{L"admin", L"serve", L"--run", L"mallo x"}, "unknown command \"mallo\""},
      {{L"admin", L"serve", L"--run", L"malloc x"}, "usage: malloc NAME SIZE"},
      {{L"admin", L"serve", L"--run", L"malloc x big"}, "SIZE is a number of bytes"},
      {{L"admin", L"serve", L"--run", L"malloc x 4294967296"}, "SIZE is a number of bytes"},
      {{L"admin", L"serve", L"--run", L"validate x y"}, "NUMBER is a staging number"},
      {{L"admin", L"serve", L"--run", L"sleep forever"}, "SECONDS is a number of seconds"},
      {{L"admin", L"serve", L"--check-every", L"5"}, "--check-every takes"},
      {{L"admin", L"cat"}, "missing the block's name"},
      {{L"admin", L"cat", long_block}, "1 to 99 bytes"},
      {{L"admin", L"list", L"extra"}, "list takes no arguments"},
  };
  for (const auto &c : cases) {
    std::wstring shown;
    for (const auto &arg : c.args) shown += L" [" + arg + L"]";
    SCOPED_TRACE(Narrow(shown));
    const Output output = Qelctl(c.args);
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_NE(output.err.find(c.message), std::string::npos) << output.err;
    EXPECT_EQ(output.out, "");
  }
}

// Tests that an error of a command's own names the command and shows its usage line and where the
// help is.
TEST(QelctlUsage, CommandErrorsShowTheUsageLine) {
  const Output output = Qelctl({L"heap", L"publish", L"x"});
  EXPECT_EQ(output.exit_code, 2);
  EXPECT_EQ(output.err.rfind("qelctl heap publish: missing arguments\n", 0), 0u) << output.err;
  EXPECT_NE(output.err.find("usage: qelctl heap publish NAME FILE|-"), std::string::npos)
      << output.err;
  EXPECT_NE(output.err.find("'qelctl heap publish --help' tells more"), std::string::npos)
      << output.err;
}

// Tests that every command answers --help, -h and "qelctl help ..." with its usage, its options and
// the exit codes, and that the overall help lists exactly the commands that exist.
TEST(QelctlUsage, EveryCommandHasHelpAndTheOverallHelpListsThemAll) {
  const Output overall = Qelctl({L"--help"});
  ASSERT_EQ(overall.exit_code, 0);
  EXPECT_NE(overall.out.find("Exit codes:\n  0  done\n  1  "), std::string::npos) << overall.out;
  for (const auto &command : kCommands) {
    SCOPED_TRACE(Narrow(command));
    const std::string usage = "usage: qelctl " + Narrow(command) + " ";
    EXPECT_NE(overall.out.find("\n  " + Narrow(command) + "  "), std::string::npos) << overall.out;
    std::vector<std::wstring> args = Words(command);
    for (const wchar_t *help : {L"--help", L"-h"}) {
      args.push_back(help);
      const Output output = Qelctl(args);
      args.pop_back();
      EXPECT_EQ(output.exit_code, 0) << output.err;
      EXPECT_EQ(output.out.rfind(usage, 0), 0u) << output.out;
      EXPECT_NE(output.out.find("Exit codes:"), std::string::npos);
    }
    args.insert(args.begin(), L"help");
    const Output via_help = Qelctl(args);
    EXPECT_EQ(via_help.exit_code, 0);
    EXPECT_EQ(via_help.out.rfind(usage, 0), 0u) << via_help.out;
  }
  // Lines of the command list: two spaces, the command, two or more spaces, its summary.
  size_t commands_listed = 0;
  const size_t begin = overall.out.find("Commands:\n"), end = overall.out.find("\n\n", begin);
  ASSERT_NE(begin, std::string::npos);
  for (size_t at = overall.out.find('\n', begin); at < end; at = overall.out.find('\n', at + 1))
    ++commands_listed;
  EXPECT_EQ(commands_listed, kCommands.size()) << overall.out;
}

// Tests that --version names the library's interface version.
TEST(QelctlUsage, VersionNamesTheInterfaceVersion) {
  const Output output = Qelctl({L"--version"});
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_NE(output.out.find("interface version " + std::to_string(GetAllocVersion())),
            std::string::npos)
      << output.out;
}

// Tests that an empty script is no error: the administration starts, serves and finalizes.
TEST(QelctlUsage, AnEmptyScriptServesNothing) {
  const Output output = Qelctl({L"admin", L"serve", L"--script", L"-", L"--for", L"0"});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "serving for 0 s (Ctrl+C ends it sooner)\nadministration finalized\n");
}

}  // namespace

// The command line: options parsed into the option map, look-ups, the usage text and the argument vector for a restart.
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/startup.h"
#include "core/datapaths.h"
#include "support/testsupport.h"

namespace {

// Checks the command-line functions through tables of parameters with their expected results. One
// table goes through parseCommandLine and compares the whole OptionMap; a second goes through
// unknownOptions; a third parses its parameters first and hands the map to restartArgv. The
// look-up test reads the same kind of map, where an option sits under the character after its
// dash, plain arguments under "-1", "-2" and so on, and their number under "ARGS".
struct OptionCase {
  std::string label;
  std::vector<std::string> params;
  OptionMap expected;
};

class ParseCommandLine : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseCommandLine, FillsTheOptionMap) {
  OptionMap map;
  EXPECT_EQ(parseCommandLine(map, GetParam().params), 0);
  // The whole map is compared, so a surplus key fails as well as a missing one. "ARGS" has to be
  // there even when no parameter was given.
  EXPECT_EQ(map, GetParam().expected);
}

// An option takes the rest of its own word as its value, else the next parameter unless that
// starts with a dash, else "1". In {"-l", "a", "-lb"} the "a" is stored under "l" and then
// replaced by "b"; it was used up as a value, so "ARGS" stays "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(
        OptionCase{"none", {}, {{"ARGS", "0"}}},
        OptionCase{"logLast", {"-l"}, {{"l", "1"}, {"ARGS", "0"}}},
        OptionCase{"logJoined", {"-l/tmp/a.log"}, {{"l", "/tmp/a.log"}, {"ARGS", "0"}}},
        OptionCase{"logSeparate", {"-l", "/tmp/a.log"}, {{"l", "/tmp/a.log"}, {"ARGS", "0"}}},
        OptionCase{"minimisedTakesPath", {"-m", "inv.vnxo"}, {{"m", "inv.vnxo"}, {"ARGS", "0"}}},
        OptionCase{"twoFlags", {"-d", "-m"}, {{"d", "1"}, {"m", "1"}, {"ARGS", "0"}}},
        OptionCase{"twoPlain", {"a.vnxo", "b.vnxo"}, {{"-1", "a.vnxo"}, {"-2", "b.vnxo"}, {"ARGS", "2"}}},
        OptionCase{"longWord", {"-verbose"}, {{"v", "erbose"}, {"ARGS", "0"}}},
        OptionCase{"doubleDash", {"--debug"}, {{"-", "debug"}, {"ARGS", "0"}}},
        OptionCase{"laterWins", {"-l", "a", "-lb"}, {{"l", "b"}, {"ARGS", "0"}}},
        OptionCase{"caseMatters", {"-d", "-D"}, {{"d", "1"}, {"D", "1"}, {"ARGS", "0"}}},
        OptionCase{"valueThenPlain", {"-l", "x.log", "inv.vnx"}, {{"l", "x.log"}, {"-1", "inv.vnx"}, {"ARGS", "1"}}},
        OptionCase{"loneDash", {"-", "x"}, {{"", "x"}, {"ARGS", "0"}}}),
    [](const auto& info) { return info.param.label; });

TEST(CommandLine, LookUps) {
  OptionMap map;
  // "-v" stands before another option, so it gets "1" and not a path. The log path is used up by
  // "-l", which leaves "a" and "b" as the plain arguments.
  ASSERT_EQ(parseCommandLine(map, {"-v", "-l", "/tmp/x y.log", "a", "b"}), 0);
  EXPECT_EQ(argCount(map), 2);
  EXPECT_EQ(positionalArg(map, 1), "a");
  EXPECT_EQ(positionalArg(map, 2), "b");
  EXPECT_EQ(positionalArg(map, 3), "");
  EXPECT_TRUE(optionSet(map, "v"));
  // "l" is in the map, but with a path as its value, and optionSet reports false for it. Whether a
  // log was asked for has to be read through optionValue.
  EXPECT_FALSE(optionSet(map, "l"));
  EXPECT_EQ(optionValue(map, "l"), "/tmp/x y.log");
  EXPECT_EQ(argCount(OptionMap{}), 0);
}

TEST(CommandLine, UsageTextListsEveryOption) {
  std::string text = usageText("  ");
  // With a start position of 0, rfind can match only at the very beginning, so this also proves
  // that nothing precedes the program line.
  EXPECT_EQ(text.rfind(programInfo().exeName + " - Vantoro " + programInfo().appVersionArch + ": ", 0), 0u)
      << "a blank message adds no line";
  // Where the boxes are and how to stop it, before the options.
  EXPECT_LT(text.find("boxRoot in " + defaultDataFolder() + "vantoro.ini"), text.find("Usage:"));
  // If "Ctrl-C" were missing, find would give npos, the largest value, and the comparison would
  // fail too.
  EXPECT_LT(text.find("Ctrl-C"), text.find("Usage:"));
  EXPECT_EQ(text.find("Manager"), std::string::npos);
  for (const char* line : {"    -d Delay checking if another instance is already running by 1 second.\n",
                           "    -h This output.\n", "    -m Start minimized (eg autostart).\n",
                           "warnings and errors\n", "error.log.txt.\n",
                           "       Requires -l.\n", " <OPTIONS> [INVITATION]\n",
                           "    An invitation file (*.vnxo or *.vnx) to offer to the user; the desktop\n",
                           "It is absolutely needed in case of spaces or other special chars.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(usageText("Bad option").rfind("Bad option\n", 0), 0u);
  // Not offered while diagnostics mode is unavailable, and no false promise
  // that nothing is logged without -l.
  EXPECT_EQ(text.find("    -D "), std::string::npos);
  EXPECT_EQ(text.find("No logging will be"), std::string::npos);
}

// Words come back whole and in the order given. A value such as "/tmp/a.log" is skipped, but
// "--debug" after "-l" starts with a dash, so it counts as an option of its own and is reported.
TEST(CommandLine, UnknownOptionsAreNamedInOrder) {
  struct Case {
    std::vector<std::string> params;
    std::vector<std::string> unknown;
  } cases[] = {
      {{}, {}},
      {{"-d", "-D", "-h", "-l", "/tmp/a.log", "-m", "-v", "-l/tmp/b"}, {}},
      {{"-verbose", "inv.vnxo"}, {}},  // the second character decides: this is -v with a value
      {{"--two", "-x", "-"}, {"--two", "-x", "-"}},
      {{"-l", "--debug"}, {"--debug"}},
      {{"-V", "plain-with-dash"}, {"-V"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownOptions(c.params), c.unknown) << ::testing::PrintToString(c.params);
}

struct RestartCase {
  std::string label;
  std::vector<std::string> params;
  // One string of arguments separated by blanks; it is split and put behind the log options taken
  // from the map.
  std::string restartArgs;
  std::vector<std::string> argv;
};

class RestartArgv : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartArgv, IsAnArgumentVector) {
  OptionMap map;
  ASSERT_EQ(parseCommandLine(map, GetParam().params), 0);
  EXPECT_EQ(restartArgv(map, GetParam().restartArgs), GetParam().argv);
}

// "-v" comes out before "-l" whatever the input order, and is dropped when there is no log. The
// blank in "/tmp/my logs/x.log" must not split the path, while the one in "-d -m" does separate
// two arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartArgv,
    ::testing::Values(
        RestartCase{"plain", {}, "-d", {"-d"}},
        RestartCase{"minimised", {"-m"}, "-d -m", {"-d", "-m"}},
        RestartCase{"verboseLog", {"-l", "/tmp/x.log", "-v"}, "-d", {"-v", "-l", "/tmp/x.log", "-d"}},
        RestartCase{"logWithBlank", {"-l", "/tmp/my logs/x.log"}, "-d -m", {"-l", "/tmp/my logs/x.log", "-d", "-m"}},
        RestartCase{"verboseWithoutLog", {"-v"}, "-d", {"-d"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace

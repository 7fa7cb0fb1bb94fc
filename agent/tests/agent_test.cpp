/*
 * Checks the user agent string and the command line parser: which spellings of the options are
 * accepted, where parsing ends, and the exit status and usage text that a refusal carries.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The version is written out here, so raising it means editing this line too.
TEST(UserAgent, IsNameSlashVersion) { EXPECT_EQ(UserAgent(), "mavlen-agent/2.2.6"); }

TEST(ParseCommandLine, Table) {
  // `want` names just the fields that differ from a default Options. `-config-file` takes the next
  // argument whatever it looks like, so "--config-file -debug" yields the file "-debug" and leaves
  // debug off. A lone "-" ends parsing like any other non-option.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Options want;
  } cases[] = {
      {{"a"}, true, {}},
      {{"a", "-debug"}, true, {.Debug = true}},
      {{"a", "--debug"}, true, {.Debug = true}},
      {{"a", "--debug=false"}, true, {}},
      {{"a", "-debug=true", "-test"}, true, {.Debug = true, .Test = true}},
      {{"a", "-version"}, true, {.Version = true}},
      {{"a", "--version=true"}, true, {.Version = true}},
      {{"a", "-config-file", "/x.yml"}, true, {.ConfigFile = "/x.yml"}},
      {{"a", "--config-file=/y.yml"}, true, {.ConfigFile = "/y.yml"}},
      {{"a", "-config-file="}, true, {}},
      {{"a", "--config-file", "-debug"}, true, {.ConfigFile = "-debug"}},
      {{"a", "stop", "-debug"}, true, {}},  // parsing ends at the first non-option
      {{"a", "-test", "--", "-debug"}, true, {.Test = true}},
      {{"a", "-", "-debug"}, true, {}},
      {{"a", "-unknown"}, false, {}},
      {{"a", "--config-file"}, false, {}},
      {{"a", "-debug=yes"}, false, {}},
      {{"a", "-h"}, false, {}},
      {{"a", "--help"}, false, {}},
      {{"a", "---debug"}, false, {}},
      {{"a", "-=x"}, false, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ParsedCommandLine got = ParseCommandLine(c.args);
    // Has to be an ASSERT: the checks below dereference `options`, which is empty after a refusal.
    ASSERT_EQ(got.options.has_value(), c.ok) << joined;
    if (c.ok) {
      EXPECT_EQ(got.options->Debug, c.want.Debug) << joined;
      EXPECT_EQ(got.options->Version, c.want.Version) << joined;
      EXPECT_EQ(got.options->Test, c.want.Test) << joined;
      EXPECT_EQ(got.options->ConfigFile, c.want.ConfigFile) << joined;
    } else {
      // Asking for help counts as a refusal too: `-h` and `--help` end with status 2 and the usage
      // text.
      EXPECT_EQ(got.exit_status, 2) << joined;
      EXPECT_THAT(got.message, HasSubstr("Usage of a:\n")) << joined;
    }
  }
}

TEST(ParseCommandLine, UsageListsTheOptionsWithTheirHelp) {
  // The program name in the usage line is the first argument exactly as given, path included.
  ParsedCommandLine got = ParseCommandLine({"/usr/bin/mavlen-agent", "-nope"});
  EXPECT_THAT(got.message, StartsWith("flag provided but not defined: -nope\n"
                                      "Usage of /usr/bin/mavlen-agent:\n"));
  for (const char* text :
       {"-config-file string", "Use this option to explicitly pass a configuration file", "-debug",
        "Enable debug mode", "-test",
        "Test config and exit, return non zero exit code if there is an error in the config",
        "-version", "Show version and exit"}) {
    EXPECT_THAT(got.message, HasSubstr(text));
  }
  // Help was asked for, so no error line comes before the usage, unlike the missing argument
  // below.
  EXPECT_THAT(ParseCommandLine({"a", "-help"}).message, StartsWith("Usage of a:\n"));
  EXPECT_THAT(ParseCommandLine({"a", "-config-file"}).message,
              StartsWith("flag needs an argument: -config-file\n"));
}

}  // namespace
}  // namespace agent

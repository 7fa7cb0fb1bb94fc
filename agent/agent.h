#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Build constants.
inline constexpr std::string_view kVersion = MAVLEN_AGENT_VERSION;
// When this build was configured (RFC 3339, UTC). Defined in a generated source file of its own,
// so that a reconfigure recompiles one file instead of every object that includes this header.
extern const std::string_view kBuildDate;

// "mavlen-agent/<version>": User-Agent of the management API client and name of every proxy.
const std::string& UserAgent();

// The command-line options. Each is written with one or two dashes; a switch may be followed by
// "=true" or "=false"; config-file takes its value after "=" or from the next argument. Parsing
// stops at the first argument that is not an option (or after "--").
struct Options {
  bool Debug = false;
  bool Version = false;
  bool Test = false;
  std::string ConfigFile{};
};

struct ParsedCommandLine {
  std::optional<Options> options;  // absent: exit with `exit_status` after printing `message`
  int exit_status = 0;
  std::string message;  // for standard error: the error (if any) and the usage text
};

// `args[0]` is the program path. Unknown options, a missing value, a bad switch value and the
// help options -h / -help give no options, the usage text and exit status 2.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Runs the whole agent process: command line, configuration, listeners, services, signal wait
// and shutdown. Returns the process exit status.
int Main(int argc, char** argv);

}  // namespace agent

// mavlen-rules: checks, traces and measures a project's rules offline, from files, with the same
// engine the agent runs and no agent or management API. Meant for operators and deployment
// pipelines.
//
//   mavlen-rules check rules.json --config router_config.json
//   mavlen-rules trace rules.json 'https://example.org/products/blue_shoe' --json
//   mavlen-rules impact rules.json changes.json

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "action/action.h"
#include "api/rule_json.h"
#include "http/request.h"
#include "json/json_writer.h"
#include "json/reader.h"
#include "mavlen/mavlen.h"
#include "router/impact.h"
#include "router/router.h"
#include "tools/mavlen-rules/json_position.h"
#include "tools/mavlen-rules/rules_check.h"
#include "tools/mavlen-rules/trace_text.h"

namespace {

namespace api = mavlen::api;
namespace router = mavlen::router;
using tools::rules::json_syntax_error;

constexpr int kOk = 0;
constexpr int kFound = 1;  // check: unusable rules; impact: a must_match example not matched
// Also the exit status for command-line errors and for exceptions that reach main().
constexpr int kBadInput = 2;

constexpr std::string_view kUsage =
    R"(Usage: mavlen-rules check RULES.json [--config ROUTER_CONFIG.json]
       mavlen-rules trace RULES.json URL [options]
       mavlen-rules impact RULES.json CHANGES.json [--config ROUTER_CONFIG.json] [--json]
       mavlen-rules COMMAND --help

Works from files with the agent's own engine; needs no running agent and no API.

  check    lists every rule that cannot be used as written, and counts the usable ones
  trace    shows which rules a request matches and every decision that led there
  impact   shows, for example requests, what a change set of rules would change

Exit status: 0 when all is well, 1 when check finds an unusable rule or impact finds a
must_match example that the changed rules do not match, 2 for a command-line error or a file
that cannot be read or does not parse.
)";

// The command texts must keep the word "Usage:". ExpectPositional() appends them to its error, and
// main() looks for that word to decide whether the general usage still has to be printed.
constexpr std::string_view kCheckUsage =
    R"(Usage: mavlen-rules check RULES.json [--config ROUTER_CONFIG.json]

Reads the rules message RULES.json (rules under "hydra:member") as the agent does and compiles
every rule with the router configuration (default: the agent's default configuration). Prints
one line per problem, "rule ID: ...":
  - a host, path or header pattern that does not compile, with the reason;
  - a header condition that is dropped (unknown condition, missing value, match_regex
    without marker);
  - a marker that never occurs in the rule's source.
Then prints "N of M rules usable".

Exit status: 0 when every rule is usable, 1 when some are not, 2 when a file cannot be read
or does not parse (the message gives the line and column, or the key, of the error).
)";

constexpr std::string_view kTraceUsage = R"(Usage: mavlen-rules trace RULES.json URL [options]

Traces the request for URL through the router built from RULES.json and prints the action,
the rules it was built from, and one line per decision of the router:
  [x] compared and matched (the branch was entered)
  [ ] compared, no match
  [-] not compared (no branch exists for the request's value)
each with the number of rules behind it, indented under the decision it belongs to.

  --config F        router configuration JSON (default: the agent's default)
  --method M        request method (default: none, which rules treat as GET)
  --host H          request host (default: the URL's host, if it has one)
  --scheme S        request scheme (default: the URL's scheme, if it has one)
  --header 'N: V'   request header; may be given several times, kept in order
  --json            print the engine's trace JSON instead
  --help            show this text

URL is a path with an optional query (/a/b?c=d) or an absolute URL (https://host/a/b?c=d).
Exit status: 0, or 2 for a command-line error or a file that cannot be read or does not parse.
)";

constexpr std::string_view kImpactUsage =
    R"(Usage: mavlen-rules impact RULES.json CHANGES.json [--config F] [--json]

CHANGES.json holds the change set and the example requests:
  {"change_set": {"new": [rules], "update": [rules], "delete": ["rule id", ...]},
   "examples": [{"url": "https://example.org/a", "method": "GET",
                 "headers": [{"name": "Accept-Language", "value": "fr"}],
                 "response_status_code": null, "must_match": true}]}
For each example, prints the outcome with the current rules (before), with the change set
applied (after), and whether it changed. Examples that are not valid HTTP requests are skipped.
An example marked must_match fails when the new and updated rules alone do not match it.

  --config F   router configuration JSON (default: the agent's default)
  --json       print the engine's impact result JSON instead
  --help       show this text

Exit status: 0, 1 when a must_match example fails, 2 for a command-line error or a file that
cannot be read or does not parse.
)";

// Engine log records (patterns that do not compile, ...) go to standard error as they come.
void PrintEngineRecord(char* text, void*, std::int16_t) {
  std::fprintf(stderr, "%s\n", text);
  // The record belongs to this callback once it is called, so it is released here and text must
  // not be used afterwards.
  std::free(text);
}

// Thrown for mistakes on the command line. It does not derive from std::exception, so main() needs
// a separate catch clause for it; the message may hold a command's whole usage text after the
// reason.
class UsageError {
 public:
  explicit UsageError(std::string message) : message(std::move(message)) {}
  std::string message;
};

// The command line after the command word. An unset optional means the option was not given:
// config then falls back to a default RouterConfig, host and scheme to the parts of the URL, and
// method stays unset in the request.
struct Options {
  std::vector<std::string> positional;
  std::optional<std::string> config;
  std::optional<std::string> method;
  std::optional<std::string> host;
  std::optional<std::string> scheme;
  std::vector<std::string> headers;
  bool json = false;
  bool help = false;
};

// Options allowed per command: trace takes all, the others --config and (impact) --json.
Options ParseOptions(const std::vector<std::string>& args, std::string_view command) {
  Options options;
  const bool trace = command == "trace";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the following argument and advances i past it, so the loop does not treat it as an
    // option or a positional. Whatever follows is accepted, even with a leading dash: "--config
    // --json" makes "--json" the path of the configuration.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    // Parsing goes on after --help, so an unknown option further along still raises a UsageError
    // instead of showing the help.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--config") {
      options.config = value();
    } else if (arg == "--json" && command != "check") {
      options.json = true;
    } else if (trace && arg == "--method") {
      options.method = value();
    } else if (trace && arg == "--host") {
      options.host = value();
    } else if (trace && arg == "--scheme") {
      options.scheme = value();
    } else if (trace && arg == "--header") {
      options.headers.push_back(value());
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      throw UsageError("unknown option " + arg);
    } else {
      // A lone "-" and an empty argument end up here too, because the option test above asks for
      // more than one character.
      options.positional.push_back(arg);
    }
  }
  return options;
}

// A file's whole content, or an error message.
std::optional<std::string> ReadFile(const std::string& path, std::string& error) {
  // Binary mode leaves line endings untouched, so the byte offsets that ParseError() prints fit
  // the file on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream content;
  // An empty file inserts nothing, which sets the fail bit of content but not of in. The result is
  // then an empty string, and it is left to the parser to judge it.
  content << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  return content.str();
}

// "FILE: line L, column C: reason" for a text that is not JSON, "FILE: reason" (the reason names
// the key) for JSON that is not the expected record.
std::string ParseError(const std::string& path, std::string_view text, const std::string& reason) {
  // The text is scanned a second time here, after the parser has refused it, just to find the
  // place. The engine's depth constant replaces the scanner's default of 1024 so that nesting is
  // measured by the engine's limit. When the scan finds no error, the text is JSON with the wrong
  // content and the reason has to stand alone.
  if (auto at = json_syntax_error(text, mavlen::json::kMaxDepth)) {
    return fmt::format("{}: line {}, column {} (byte {}): {}", path, at->line, at->column,
                       at->offset, reason);
  }
  return fmt::format("{}: {}", path, reason);
}

// Reads and parses a file with `parse`; prints the error and returns nothing on failure.
template <class T, class Parse>
std::optional<T> Load(const std::string& path, Parse parse) {
  // Both kinds of failure, reading and parsing, print their message here and give nullopt, so a
  // caller just returns kBadInput. The parse result must test true on success and offer value(),
  // and error().text() on failure.
  std::string error;
  std::optional<std::string> text = ReadFile(path, error);
  if (!text) {
    std::cerr << "mavlen-rules: " << error << "\n";
    return std::nullopt;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    std::cerr << "mavlen-rules: " << ParseError(path, *text, parsed.error().text()) << "\n";
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// nullopt means that a named file could not be loaded. Without --config the result is a
// default-constructed configuration, which is a success.
std::optional<api::RouterConfig> LoadConfig(const Options& options) {
  if (!options.config) return api::RouterConfig{};
  return Load<api::RouterConfig>(*options.config, api::parse_router_config);
}

// The rules are taken by value because each one is moved into its route, so a caller that is done
// with them can move them in. The router and route_from_rule() must get the same configuration, or
// routes would be compiled under other settings than the router that holds them.
std::unique_ptr<router::Router> BuildRouter(api::RulesMessage rules,
                                            const api::RouterConfig& config) {
  auto built = std::make_unique<router::Router>(config);
  for (api::Rule& rule : rules.rules)
    built->insert(router::route_from_rule(std::move(rule), config));
  return built;
}

// Each command calls this first, because it then indexes positional without further checks. A
// wrong count of 1 expected argument reads "expected 1 argument", followed by an empty line and
// the command's usage.
void ExpectPositional(const Options& options, std::size_t count, std::string_view usage) {
  if (options.positional.size() != count) {
    throw UsageError(
        fmt::format("expected {} argument{}\n\n{}", count, count == 1 ? "" : "s", usage));
  }
}

int Check(const Options& options) {
  ExpectPositional(options, 1, kCheckUsage);
  auto rules = Load<api::RulesMessage>(options.positional[0], api::parse_rules_message);
  if (!rules) return kBadInput;
  auto config = LoadConfig(options);
  if (!config) return kBadInput;
  std::size_t usable = 0;
  for (const api::Rule& rule : rules->rules) {
    const auto problems = tools::rules::check_rule(rule, *config);
    // A rule counts as usable when it has no problem at all. One with three problems prints three
    // lines but lowers the count by one.
    if (problems.empty()) ++usable;
    for (const auto& problem : problems) {
      std::cout << "rule " << problem.rule_id << ": " << problem.message << "\n";
    }
  }
  std::cout << usable << " of " << rules->rules.size() << " rules usable\n";
  // A message without rules prints "0 of 0 rules usable" and succeeds.
  return usable == rules->rules.size() ? kOk : kFound;
}

// The view refers to the characters inside text, so the optional has to outlive it. Trace()
// therefore keeps the chosen host and scheme in local variables while the request is built.
std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// The action the trace arrives at: the last step's, or the action of no rule.
mavlen::action::Action FinalAction(const router::RouterTrace& trace) {
  // No steps means that no rule contributed, and back() must not be called on an empty vector.
  if (trace.action_traces.empty()) return mavlen::action::Action{};
  return trace.action_traces.back().action;
}

int Trace(const Options& options) {
  ExpectPositional(options, 2, kTraceUsage);
  // The URL and the headers are checked before a file is opened, so a mistake on the command line
  // is reported first even when the files are bad too.
  auto parts = mavlen::http::split_url(options.positional[1]);
  if (!parts)
    throw UsageError("invalid URL " + options.positional[1] + ": " + parts.error().text());
  std::vector<mavlen::http::Header> headers;
  for (const std::string& header : options.headers) {
    const auto colon = header.find(':');
    if (colon == std::string::npos || colon == 0) {
      throw UsageError("--header wants 'Name: value', got '" + header + "'");
    }
    std::string_view value = std::string_view(header).substr(colon + 1);
    // Leading blanks and tabs are dropped, while trailing ones stay part of the value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers.push_back({header.substr(0, colon), std::string(value)});
  }
  auto rules = Load<api::RulesMessage>(options.positional[0], api::parse_rules_message);
  if (!rules) return kBadInput;
  auto config = LoadConfig(options);
  if (!config) return kBadInput;

  auto built = BuildRouter(std::move(*rules), *config);
  // The options win over the URL. If neither names a host or scheme, the request is built without
  // it.
  const auto host = options.host ? options.host : parts->host;
  const auto scheme = options.scheme ? options.scheme : parts->scheme;
  const mavlen::http::Request request = mavlen::http::Request::from_parts(
      parts->path_and_query, View(host), View(scheme), View(options.method), headers);
  const router::RouterTrace trace = built->trace(request);
  // The JSON form replaces the text form altogether, so nothing else may be written to standard
  // output before this point.
  if (options.json) {
    std::cout << mavlen::json::to_json(trace) << "\n";
    return kOk;
  }
  const mavlen::action::Action action = FinalAction(trace);
  std::cout << "action: " << mavlen::action::to_json(action) << "\n";
  std::cout << "rules:";
  if (trace.action_traces.empty()) std::cout << " none";
  for (const auto& step : trace.action_traces) std::cout << " " << step.rule.id;
  std::cout << "\n" << tools::rules::trace_tree(trace.match_traces);
  return kOk;
}

// "no rule" or "rules a, b: status 301" for the action a trace arrives at.
std::string Outcome(const router::RouterTrace& trace) {
  if (trace.action_traces.empty()) return "no rule";
  std::string out = "rules";
  for (std::size_t i = 0; i < trace.action_traces.size(); ++i) {
    out += (i == 0 ? " " : ", ") + trace.action_traces[i].rule.id;
  }
  const mavlen::action::Action action = FinalAction(trace);
  if (action.status_code_update) {
    out += fmt::format(": status {}", action.status_code_update->status_code);
  }
  for (const auto& filter : action.header_filters) {
    // The header name is compared exactly, so other spellings such as "location" are not shown.
    if (filter.filter.header == "Location") out += ", Location " + filter.filter.value;
  }
  return out;
}

// A URL as printed: as it is, or JSON-quoted when it holds control characters.
std::string Shown(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes of a UTF-8 sequence would be negative there,
    // count as below 0x20 and cause the URL to be quoted. Raw control characters such as a newline
    // would break the one-line layout of the report.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::string quoted;
      mavlen::json::append_quoted(quoted, url);
      return quoted;
    }
  }
  return std::string(url);
}

// Replays the example requests and reports each outcome before and after the change set. The exit
// status is gathered in the same loop that prints, so the loop has to run in JSON mode as well.
int Impact(const Options& options) {
  ExpectPositional(options, 2, kImpactUsage);
  auto rules = Load<api::RulesMessage>(options.positional[0], api::parse_rules_message);
  if (!rules) return kBadInput;
  auto question = Load<router::Impact>(options.positional[1], router::parse_impact);
  if (!question) return kBadInput;
  auto config = LoadConfig(options);
  if (!config) return kBadInput;

  auto built = BuildRouter(std::move(*rules), *config);
  const std::vector<router::ImpactResultItem> items = router::impact(*built, *question);
  // Results keep the examples' order and leave out the skipped ones.
  int status = kOk;
  std::size_t next = 0;
  for (std::size_t i = 0; i < question->examples.size(); ++i) {
    const router::ImpactExample& example = question->examples[i];
    // Pairs an example with the next unused result, and next moves on only when they are equal.
    // With examples A, B, C and results A, C, example B is compared with C and skipped; C then
    // meets the same result and takes it.
    const bool built_ok = next < items.size() && items[next].example == example;
    if (!built_ok) {
      if (!options.json) {
        std::cout << fmt::format("example {}: {}: skipped, not a valid HTTP request\n", i + 1,
                                 Shown(example.url));
      }
      continue;
    }
    const router::ImpactResultItem& item = items[next++];
    // trace_unique decides here, not the trace after the update. An existing rule that matches the
    // example therefore does not satisfy must_match.
    const bool failed = example.must_match && item.trace_unique.action_traces.empty();
    if (failed) status = kFound;
    // This has to come after next and status are updated, since JSON mode still needs both.
    if (options.json) continue;
    // Changed means that the two final actions serialise to different JSON. The lists of matching
    // rules are not compared themselves, so the before and after lines can name different rules
    // while this says "no".
    const bool changed = mavlen::action::to_json(FinalAction(item.trace_before_update)) !=
                         mavlen::action::to_json(FinalAction(item.trace_after_update));
    std::cout << fmt::format("example {}: {} {}\n", i + 1, example.method.value_or("GET"),
                             Shown(example.url));
    std::cout << "  before:  " << Outcome(item.trace_before_update) << "\n";
    std::cout << "  after:   " << Outcome(item.trace_after_update) << "\n";
    std::cout << "  changed: " << (changed ? "yes" : "no") << "\n";
    if (example.must_match) {
      std::cout << (failed ? "  must_match: FAILED, no new or updated rule matches it\n"
                           : "  must_match: ok\n");
    }
  }
  // Written from the results and not from the examples, so skipped examples leave no trace in the
  // JSON output.
  if (options.json) std::cout << mavlen::json::to_json(items) << "\n";
  return status;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("missing command");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return kOk;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string_view usage;
  // usage and run are set together in each branch and the last branch throws, so run is not null
  // when it is called.
  int (*run)(const Options&) = nullptr;
  if (command == "check") {
    usage = kCheckUsage;
    run = &Check;
  } else if (command == "trace") {
    usage = kTraceUsage;
    run = &Trace;
  } else if (command == "impact") {
    usage = kImpactUsage;
    run = &Impact;
  } else {
    throw UsageError("unknown command " + command);
  }
  const Options options = ParseOptions(rest, command);
  // Help is answered before the command counts its arguments, which lets "check --help" work
  // without a file.
  if (options.help) {
    std::cout << usage;
    return kOk;
  }
  return run(options);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine passes records on only while it holds non-null user data.
  static int engine_records = 0;
  // Registered before any rule is compiled, so records from building the router are not missed.
  // The static variable serves for its address, which stays valid until the process ends.
  mavlen_set_log_callback(&PrintEngineRecord, &engine_records);
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "mavlen-rules: " << e.message << "\n";
    // Messages from ExpectPositional() already carry the usage of their command. Others, such as
    // an unknown option, get the general text appended.
    if (e.message.find("Usage:") == std::string::npos) std::cerr << "\n" << kUsage;
    return kBadInput;
  } catch (const std::exception& e) {
    std::cerr << "mavlen-rules: " << e.what() << "\n";
    return kBadInput;
  }
}

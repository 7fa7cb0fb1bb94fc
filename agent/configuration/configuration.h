#pragma once

// Configuration loading.
//
// New finds and reads the YAML file (or the one named on the command line), expands environment
// variables in it, checks the logging sections, decodes the settings over the defaults into a
// Config, derives the instance name, builds the logger, checks the data directory and produces
// the configuration string reported to the management API.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/configuration/settings.h"
#include "agent/logger/logger.h"
#include "agent/result.h"
#include "agent/router/persist.h"

namespace agent::configuration {

// Default base URL of the management API. Operators point `host` at their own API.
// A local management API (mavlen-api-local listens here by default). Deployments set `host`
// to their own API; defaulting to a remote address would send project keys to a host the
// operator never chose.
inline constexpr std::string_view kDefaultHost = "http://127.0.0.1:10302";

// The longest configuration file read, before and after environment variables are expanded.
// A configuration is a few kilobytes; the bound keeps a wrong path (a device, a log file) from
// exhausting memory, and the YAML parser's own cost (a few hundred bytes of memory per byte of
// the densest input) within reason. The parsed document is bounded further by YamlLimits.
inline constexpr std::size_t kMaxConfigFileSize = 256 * 1024;

struct ProxyConfig {
  std::string Listen{};
  std::string Forward{};
  std::string ProjectKey{};
  std::string CertFile{};  // tls_cert_file
  std::string KeyFile{};   // tls_key_file
  bool PreserveHost = false;
  bool AddRuleIdsHeader = false;
};

// Settings only: the listeners opened for `Listen`, `MetricsServer` and each proxy's `Listen`
// belong to the services that serve on them (agent/listener.h, Listeners).
struct Config {
  std::string InstanceName;  // never empty after New
  std::string Host;
  std::optional<bool> Logging;
  std::optional<bool> TestMode;
  bool Misconfigured = false;  // the instance name had to be derived from the host name
  std::string Listen;
  std::string Datadir;
  bool Debug = false;
  bool Persist = true;  // switched off when the data directory is unusable
  uint64_t Cache = 1000;
  // Most agents created for project keys that only module frames name.
  uint64_t MaxUnconfiguredProjects = 1000;
  logger::Logger Logger;  // carries the field instance_name
  std::vector<ProxyConfig> Proxies;
  std::vector<std::string> ProjectKeys;
  std::string MetricsServer;
  // AES-256 key of the persisted rules: exactly 32 bytes. Never logged, never reported.
  std::string PersistKey = std::string(router::kBuiltinPersistKey);
};

struct Loaded {
  configuration::Config Config;
  // Compact JSON of all effective settings (defaults merged with the file, keys lower case and
  // sorted, values as written), without persist_key. Empty if the settings cannot be written as
  // JSON.
  std::string ConfigString;
  int Problems = 0;  // 0, 1 or 2: unusable data directory, missing instance name
};

// The files searched when no path is given, in order: /etc/mavlen/agent.yml, agent.yaml, then
// $HOME/.mavlen/agent.yml, agent.yaml.
std::vector<std::string> DefaultSearchPaths();

// Loads the configuration. `path` is the config-file option (may be empty: search
// `search_paths`, first existing file wins; none: defaults only). `debug` is the debug switch.
// Errors end loading: unreadable or too long file, invalid YAML or a document past the YamlLimits
// ("While parsing config: ..."), the logging section checks, a value that does not convert, a bad
// persist_key, an unreadable host name.
Result<Loaded> New(const std::string& path, bool debug);
Result<Loaded> New(const std::string& path, bool debug,
                   const std::vector<std::string>& search_paths);

// The settings store: defaults plus the file. Exposed for tests.
Result<Value> Load(const std::string& path, const std::vector<std::string>& search_paths);

// Replaces $NAME, ${NAME} and the one-character special names ($*, $#, $$, $@, $!, $?, $-, $0..$9)
// by the values of environment variables (unset: empty). "${}" and an unclosed "${" are removed;
// a dollar sign before anything else, or at the end, stays.
std::string ExpandEnv(std::string_view text);

// Makes sure `dir` exists (created with 0700, one level) and a file can be written in it. The
// error texts end in a line feed.
Status CreateDatadir(const std::string& dir);

}  // namespace agent::configuration

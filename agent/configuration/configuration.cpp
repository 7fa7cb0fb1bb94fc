/*
 * Builds the agent's settings from built-in defaults and one YAML file. Load picks the file,
 * expands environment variables in its raw text, parses it and merges the result over the
 * defaults; Decode then turns the merged tree into typed fields. New runs both, settles the
 * instance name and only then creates the logger, which needs that name. Failures before the
 * logger exists end loading, while later ones are logged, counted in Problems and worked around.
 */
#include "agent/configuration/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace agent::configuration {

namespace {

bool IsSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsAlnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a dollar sign and how many bytes it takes. An empty name with a width means
// bad syntax to be eaten; an empty name with width 0 means the dollar sign stays.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // `s` holds at least one byte here: ExpandEnv calls this only when something follows the dollar
  // sign.
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};  // "${}"
        // For "{HOME}/x" the closing brace is at i = 4 + 1 = 5, giving the name "HOME" and a width
        // of 6. Whatever stands between the braces is the name, not only letters and digits.
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {"", 1};  // "${" without a closing brace
  }
  // Only one character is taken, so "$12" is the variable "1" followed by the text "2".
  if (IsSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string Getenv(std::string_view name) {
  // The copy supplies the terminating zero byte that getenv needs and a view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Any stat failure counts as absence, including a dangling symbolic link or a directory that may
// not be searched.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads at most `limit` bytes; a longer file (or an endless one such as /dev/zero) is an error.
Result<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    // Checked before the append, so `out` never exceeds `limit`; a file of exactly `limit` bytes
    // is accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Error(
          fmt::format("read {}: the file is longer than {} bytes, the limit of a "
                      "configuration file",
                      path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Keys must be lower case, as the parser lowers those of the file and Merge matches them exactly.
// Settings without an entry here, such as max_unconfigured_projects and persist_key, fall back to
// the initial values in Config and appear in the reported settings only when the file has them.
Value Defaults() {
  std::map<std::string, Value> d;
  d["instance_name"] = Value::Text("");
  d["host"] = Value::Text(std::string(kDefaultHost));
  d["listen"] = Value::Text("127.0.0.1:10301");
  d["datadir"] = Value::Text("/var/lib/mavlen");
  d["persist"] = Value::Bool(true);
  d["cache"] = Value::Int(1000);
  d["project_keys"] = Value::List({});
  d["proxies"] = Value::List({});
  d["metrics_server"] = Value::Text("");
  return Value::Map(std::move(d));
}

// Checks of the logging sections; only run when a file was read.
Status CheckLogSections(const Value& settings) {
  const Value* log = settings.Find("log");
  if (log == nullptr) return Status::Ok();
  // A missing or null section means that this output is not configured, which is no error.
  if (const Value* syslog = log->Find("syslog"); syslog != nullptr && !syslog->IsNull()) {
    if (syslog->kind != Value::Kind::kMap) {
      return Error("the log.syslog configuration directive must be a mapping");
    }
    // These three must be present but may be empty texts, unlike the keys of log.file below.
    for (const char* key : {"network", "address", "level"}) {
      const Value* v = syslog->Find(key);
      if (v == nullptr || v->IsNull()) {
        return Error(
            "the log.syslog configuration directive requires correct \"network\", \"address\" "
            "and \"level\" subkeys to be set");
      }
    }
    // The tag is optional, so it is checked only for its type. A number is refused too: `level: 3`
    // fails here, while the quoted "3" passes.
    for (const char* key : {"network", "address", "level", "tag"}) {
      const Value* v = syslog->Find(key);
      if (v != nullptr && !v->IsNull() && v->kind != Value::Kind::kText) {
        return Error(
            fmt::format("the \"{}\" configuration directive in log.syslog must be a text", key));
      }
    }
  }
  if (const Value* file = log->Find("file"); file != nullptr && !file->IsNull()) {
    if (file->kind != Value::Kind::kMap) {
      return Error("the log.file configuration directive must be a mapping");
    }
    for (const char* key : {"level", "path"}) {
      const Value* v = file->Find(key);
      if (v == nullptr || v->IsNull() || (v->kind == Value::Kind::kText && v->text.empty())) {
        return Error(
            fmt::format("the \"{}\" configuration directive is required in log.file", key));
      }
      if (v->kind != Value::Kind::kText) {
        return Error(
            fmt::format("the \"{}\" configuration directive in log.file must be a text", key));
      }
    }
  }
  return Status::Ok();
}

// Relies on CheckLogSections having accepted the file: the keys read here are then texts, null or
// absent, and the last two become empty strings.
logger::LogSettings LogSettingsOf(const Value& settings) {
  logger::LogSettings out;
  const Value* log = settings.Find("log");
  if (log == nullptr) return out;
  auto text = [](const Value* section, const char* key) {
    const Value* v = section->Find(key);
    return v == nullptr || v->IsNull() ? std::string() : v->text;
  };
  if (const Value* f = log->Find("file"); f != nullptr && f->kind == Value::Kind::kMap) {
    out.File = logger::FileSettings{text(f, "level"), text(f, "path")};
  }
  if (const Value* s = log->Find("syslog"); s != nullptr && s->kind == Value::Kind::kMap) {
    out.Syslog = logger::SyslogSettings{text(s, "network"), text(s, "address"), text(s, "level"),
                                        text(s, "tag")};
  }
  return out;
}

// Gives a missing key the same shared null value as an explicit null, so the decoders need no
// separate case. The reference otherwise points into `map` and lives no longer than its entry.
const Value& Get(const Value& map, const char* key) {
  static const Value kNull;
  const Value* v = map.Find(key);
  return v ? *v : kNull;
}

// Evaluates `expr` once and, on failure, returns its error from the enclosing function. The
// do-while makes it a single statement, which the if without braces in Decode depends on.
#define ASSIGN_OR_RETURN(lhs, expr) \
  do {                              \
    auto r_ = (expr);               \
    if (!r_) return r_.error();     \
    lhs = std::move(*r_);           \
  } while (0)

Result<ProxyConfig> DecodeProxy(const Value& v, size_t index) {
  // Prefixes error texts with the position counted from zero, so a bad listen value in the second
  // entry is reported for 'proxies[1].listen'.
  std::string where = fmt::format("proxies[{}]", index);
  if (v.kind != Value::Kind::kMap) {
    return Error(fmt::format("'{}' expected a mapping", where));
  }
  ProxyConfig p;
  ASSIGN_OR_RETURN(p.Listen, ToText(Get(v, "listen"), where + ".listen"));
  ASSIGN_OR_RETURN(p.Forward, ToText(Get(v, "forward"), where + ".forward"));
  ASSIGN_OR_RETURN(p.ProjectKey, ToText(Get(v, "project_key"), where + ".project_key"));
  ASSIGN_OR_RETURN(p.CertFile, ToText(Get(v, "tls_cert_file"), where + ".tls_cert_file"));
  ASSIGN_OR_RETURN(p.KeyFile, ToText(Get(v, "tls_key_file"), where + ".tls_key_file"));
  ASSIGN_OR_RETURN(p.PreserveHost, ToBool(Get(v, "preserve_host"), where + ".preserve_host"));
  ASSIGN_OR_RETURN(p.AddRuleIdsHeader,
                   ToBool(Get(v, "add_rule_ids_header"), where + ".add_rule_ids_header"));
  return p;
}

// The boolean forms have to be caught before ToUint64, which would read true as 1 and refuse the
// quoted "true".
Result<uint64_t> DecodeCache(const Value& v) {
  // A boolean stands for a size: true 10000, false 0 (also written as text).
  if (v.kind == Value::Kind::kBool) return uint64_t{v.boolean ? 10000u : 0u};
  if (v.kind == Value::Kind::kText && v.text == "true") return uint64_t{10000};
  if (v.kind == Value::Kind::kText && v.text == "false") return uint64_t{0};
  return ToUint64(v, "cache");
}

Result<Config> Decode(const Value& s) {
  Config c;
  ASSIGN_OR_RETURN(c.InstanceName, ToText(Get(s, "instance_name"), "instance_name"));
  ASSIGN_OR_RETURN(c.Host, ToText(Get(s, "host"), "host"));
  // Both fields stay unset when the key is missing or null, which keeps "not configured" apart
  // from false.
  for (auto [key, field] : {std::pair{"logging", &c.Logging}, {"test_mode", &c.TestMode}}) {
    const Value& v = Get(s, key);
    if (!v.IsNull()) ASSIGN_OR_RETURN(*field, ToBool(v, key));
  }
  ASSIGN_OR_RETURN(c.Listen, ToText(Get(s, "listen"), "listen"));
  ASSIGN_OR_RETURN(c.Datadir, ToText(Get(s, "datadir"), "datadir"));
  ASSIGN_OR_RETURN(c.Persist, ToBool(Get(s, "persist"), "persist"));
  ASSIGN_OR_RETURN(c.Cache, DecodeCache(Get(s, "cache")));
  // Null is skipped because ToUint64 would turn it into 0 and overwrite the field's initial value.
  if (const Value& v = Get(s, "max_unconfigured_projects"); !v.IsNull()) {
    ASSIGN_OR_RETURN(c.MaxUnconfiguredProjects, ToUint64(v, "max_unconfigured_projects"));
  }
  const Value& proxies = Get(s, "proxies");
  if (!proxies.IsNull()) {
    if (proxies.kind != Value::Kind::kList) {
      return Error("'proxies' expected a list of proxy entries");
    }
    for (size_t i = 0; i < proxies.list.size(); ++i) {
      ProxyConfig p;
      ASSIGN_OR_RETURN(p, DecodeProxy(proxies.list[i], i));
      c.Proxies.push_back(std::move(p));
    }
  }
  ASSIGN_OR_RETURN(c.ProjectKeys, ToTextList(Get(s, "project_keys"), "project_keys"));
  ASSIGN_OR_RETURN(c.MetricsServer, ToText(Get(s, "metrics_server"), "metrics_server"));
  // A null key keeps the field's initial value, but an explicit empty text goes on to the length
  // check and fails. A key made of 32 digits works: ToText returns the characters as written, not
  // the number parsed from them.
  if (const Value* key = s.Find("persist_key"); key != nullptr && !key->IsNull()) {
    ASSIGN_OR_RETURN(c.PersistKey, ToText(*key, "persist_key"));
    if (c.PersistKey.size() != 32) {
      // The key itself is a secret: only its length is reported.
      return Error(fmt::format("'persist_key' must be exactly 32 bytes long, got {} bytes",
                               c.PersistKey.size()));
    }
  }
  return c;
}

#undef ASSIGN_OR_RETURN

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    // For "x${A}y" the dollar sign is at j = 1 and ShellName returns "A" with width 3. So j moves
    // to 4, the closing brace, and copying resumes at i = 5, the "y". Inserted values are not
    // scanned again.
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: the dollar sign and the braces go.
    } else if (name.empty()) {
      out += '$';
    } else {
      out += Getenv(name);
    }
    j += width;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::vector<std::string> DefaultSearchPaths() {
  // With HOME unset this is empty, and the last two paths then start at the root directory.
  std::string home = Getenv("HOME");
  return {"/etc/mavlen/agent.yml", "/etc/mavlen/agent.yaml", home + "/.mavlen/agent.yml",
          home + "/.mavlen/agent.yaml"};
}

Result<Value> Load(const std::string& path, const std::vector<std::string>& search_paths) {
  Value settings = Defaults();
  std::string file = path;
  // Only the search tests for existence. A path named by the caller is kept as it is, so a missing
  // file is an open error there instead of a silent fall back to the defaults.
  if (file.empty()) {
    for (const auto& candidate : search_paths) {
      if (Exists(candidate)) {
        file = candidate;
        break;
      }
    }
  }
  if (file.empty()) return settings;

  auto text = ReadBounded(file, kMaxConfigFileSize);
  if (!text) return text.error();
  // Expansion comes before parsing, so it also applies inside quotes and comments, and YAML
  // decides the type afterwards: with SIZE=500, `cache: $SIZE` becomes a number.
  std::string expanded = ExpandEnv(*text);
  // A short name can stand for a long value, so the bound on the text read does not cover the
  // expanded one.
  if (expanded.size() > kMaxConfigFileSize) {
    return Error(fmt::format("{}: longer than {} bytes once environment variables are expanded",
                             file, kMaxConfigFileSize));
  }
  auto parsed = ParseYaml(expanded);
  if (!parsed) return Error("While parsing config: " + parsed.error().text());
  if (Status st = CheckLogSections(*parsed); !st) return st.error();
  Merge(settings, *parsed);
  return settings;
}

Status CreateDatadir(const std::string& dir) {
  if (!Exists(dir) && ::mkdir(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("Could not create datadir {}. Error: mkdir {}: {}\n", dir, dir,
                             std::strerror(errno)));
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Creating a real file also detects what permission bits do not show, such as a read-only file
  // system. The time in nanoseconds makes a clash unlikely with an existing file, which the open
  // would empty and the unlink remove.
  std::string probe = fmt::format("{}/{}", dir, nanos);
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(fmt::format("Could not write into datadir {}. Error: open {}: {}\n", dir, probe,
                             std::strerror(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Status::Ok();
}

Result<Loaded> New(const std::string& path, bool debug) {
  return New(path, debug, DefaultSearchPaths());
}

Result<Loaded> New(const std::string& path, bool debug,
                   const std::vector<std::string>& search_paths) {
  auto settings = Load(path, search_paths);
  if (!settings) return settings.error();
  auto decoded = Decode(*settings);
  if (!decoded) return decoded.error();

  Loaded out;
  Config& c = out.Config;
  c = std::move(*decoded);
  c.Misconfigured = false;
  c.Debug = debug;
  if (c.InstanceName.empty()) {
    // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
    // even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      return Error("could not retrieve current hostname");
    }
    c.InstanceName = host;
    // Only noted for now; the message has to wait until the logger exists.
    c.Misconfigured = true;
  }

  // Placed after the name is settled and before the data directory check, which reports through
  // this logger.
  c.Logger = logger::Create(c.InstanceName, LogSettingsOf(*settings), debug);

  if (c.Persist) {
    if (Status st = CreateDatadir(c.Datadir); !st) {
      c.Logger.Errorf(
          "[server] The agent cannot use the data directory ({}), persisting rules is "
          "deactivated: {}",
          c.Datadir, st.error().text());
      c.Persist = false;
      ++out.Problems;
    }
  }
  if (c.Misconfigured) {
    c.Logger.Error("[server] The agent is Misconfigured: The 'instance_name' is not defined.");
    ++out.Problems;
  }

  // Copied from the settings tree, not from Config, so a derived instance name or a switched-off
  // `Persist` does not show in the report.
  Value reported = *settings;
  // One erase covers every spelling of the key, since the parser has lowered it.
  reported.map.erase("persist_key");
  auto json = ToJson(reported);
  // Fails for a number without a JSON form, such as .inf anywhere in the file; ConfigString then
  // stays empty and start-up continues.
  if (json) {
    out.ConfigString = std::move(json).value();
  } else {
    c.Logger.Errorf(
        "[server] The configuration cannot be reported to the API, an empty one is sent instead: "
        "{}",
        json.error().text());
    ++out.Problems;
  }
  // Start-up problems are on the outputs before the caller goes on (or the tests read them).
  c.Logger.Flush();
  return out;
}

}  // namespace agent::configuration

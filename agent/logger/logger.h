#pragma once

// The agent's structured logger.
//
// One logger is built at start-up (Create) and shared by every component. Components receive a
// copy (copies are cheap and share the outputs) and never change its outputs. Each entry has a
// time, a level, a message and fields; every entry of the agent carries the field
// `instance_name`.
//
// Usage:
//
//   agent::logger::Logger log = config.Logger.Component("client");
//   log.Info("Instance update started");                       // msg="[client] Instance update
//   started" log.Errorf("Impossible to open {}: {}", path, err.text());  // {fmt} format syntax
//   log.WithField("project", key).Debug("rules swapped");
//   log.Infoln("rules:", count, "bytes:", size);               // arguments joined with blanks
//
// Thread safety: all methods may be called from any thread at the same time. Each entry is written
// to each output as one unit; lines of different threads never interleave.
//
// Delivery: the agent's logger (Create, CreateQueued) formats an entry on the caller's thread and
// puts it into a bounded queue; one writer thread hands the entries to the outputs in order, so
// logging never waits for a file, a syslog socket or another thread's write. When the queue is
// full, entries are dropped and counted, and a warning with the count is logged when room
// returns. Entries still queued at process exit are written before it ends. A logger from
// Logger::Create writes on the caller's thread instead (tests and tools).
//
// Layout: when standard error is not a terminal, one line of key=value pairs:
//   time="2021-08-05T15:25:14+02:00" level=info msg="[server] started" instance_name=web-1
// time (local, RFC 3339), level (warn is written "warning"), msg (left out when empty), then the
// fields sorted by key. A value is quoted, with escapes, when it holds anything but letters,
// digits and - . _ / @ ^ +. When standard error is a terminal a coloured layout for people is used
// instead. The choice is made once per process and holds for every output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace agent::logger {

// Severity levels, most severe first; the numeric value is the level's order number.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Parses a level name in any letter case: panic, fatal, error, warn or warning, info, debug,
// trace. Returns nothing for any other text.
std::optional<Level> ParseLevel(std::string_view name);

// The lower-case name used in the layout ("warning" for kWarn).
std::string_view LevelName(Level level);

// Fields of an entry, sorted by key.
using Fields = std::map<std::string, std::string>;

// One destination of log lines (standard error, a file, syslog). Write receives every entry that
// passed the logger's level, already formatted as one line ending in a line feed; the output
// applies its own extra filter if it has one. Called by one thread at a time (the writer thread
// of a queued logger), so an implementation needs no lock of its own but must not log through the
// same logger.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(Level level, std::string_view line) = 0;
};

// Formats one entry. `terminal` selects the coloured layout. Exposed for tests and for outputs
// that need the same layout.
std::string FormatEntry(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, const Fields& fields, bool terminal);

// Quotes a value as the key=value layout does: returned as it is when it consists only of
// letters, digits and - . _ / @ ^ + (or is empty); otherwise in double quotes with escapes.
std::string QuoteValue(std::string_view value);

// Whether standard error is a terminal; computed once per process.
bool StderrIsTerminal();

// Settings of the optional outputs, as read from the configuration's `log` section.
struct FileSettings {
  std::string Level;  // level name; entries of that level and more severe reach the file
  std::string Path;
};
struct SyslogSettings {
  std::string Network;  // "unixgram", "unix", "udp", "tcp" (also tcp4/tcp6/udp4/udp6) or empty
  std::string Address;  // empty with an empty network: the local daemon
  std::string Level;    // default severity of the connection
  std::string Tag;      // empty: the program's name
};
struct LogSettings {
  std::optional<FileSettings> File;
  std::optional<SyslogSettings> Syslog;
};

class Logger {
 public:
  // A logger that drops every entry (for components built without one, and tests).
  Logger();

  // A logger at `threshold` writing to `outputs` in the layout chosen by `terminal`. Entries less
  // severe than `threshold` are dropped before any output sees them.
  static Logger Create(Level threshold, std::vector<std::shared_ptr<Output>> outputs,
                       bool terminal);

  // As Create, but entries reach the outputs through a queue of `capacity` entries drained by a
  // writer thread of the logger's own (see Delivery above). The notice of dropped entries carries
  // `notice_fields`. The writer thread inherits the caller's signal mask.
  static Logger CreateQueued(Level threshold, std::vector<std::shared_ptr<Output>> outputs,
                             bool terminal, std::size_t capacity, Fields notice_fields);

  // Derived loggers share the outputs and add fields or a message prefix.
  Logger WithField(std::string key, std::string value) const;
  Logger WithFields(const Fields& fields) const;
  // Every message of the derived logger starts with "[<name>] ".
  Logger Component(std::string_view name) const;

  // Adds an output to the shared logger (used while the logger is being built).
  void AddOutput(std::shared_ptr<Output> output) const;

  bool Enabled(Level level) const;
  Level Threshold() const;
  const Fields& fields() const { return *fields_; }

  void Log(Level level, std::string_view message) const;

  // Returns once every entry logged before the call has reached the outputs (at once for a
  // logger from Logger::Create).
  void Flush() const;

  // Entries dropped because the queue was full, since the logger was made.
  std::uint64_t Dropped() const;

  void Panic(std::string_view m) const { Log(Level::kPanic, m); }
  void Fatal(std::string_view m) const { Log(Level::kFatal, m); }
  void Error(std::string_view m) const { Log(Level::kError, m); }
  void Warn(std::string_view m) const { Log(Level::kWarn, m); }
  void Info(std::string_view m) const { Log(Level::kInfo, m); }
  void Debug(std::string_view m) const { Log(Level::kDebug, m); }
  void Trace(std::string_view m) const { Log(Level::kTrace, m); }

  // Formatted forms ({fmt} syntax). The arguments are only formatted when the level is enabled.
  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }

  // Forms that join their arguments with blanks.
  template <typename... A>
  void Logln(Level level, const A&... args) const {
    if (!Enabled(level)) return;
    std::string out;
    bool first = true;
    auto add = [&](const auto& arg) {
      if (!first) out += ' ';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", arg);
    };
    (add(args), ...);
    Log(level, out);
  }
  template <typename... A>
  void Errorln(const A&... a) const {
    Logln(Level::kError, a...);
  }
  template <typename... A>
  void Warnln(const A&... a) const {
    Logln(Level::kWarn, a...);
  }
  template <typename... A>
  void Infoln(const A&... a) const {
    Logln(Level::kInfo, a...);
  }
  template <typename... A>
  void Debugln(const A&... a) const {
    Logln(Level::kDebug, a...);
  }

  struct Core;  // shared outputs and lock; defined in logger.cpp

 private:
  Logger(std::shared_ptr<Core> core, std::shared_ptr<const Fields> fields, std::string prefix);

  std::shared_ptr<Core> core_;
  std::shared_ptr<const Fields> fields_;
  std::string prefix_;
};

// Builds the agent's logger: standard error at level info (debug when `debug` is set), plus the
// file output and the syslog output when `settings` asks for them, and the field `instance_name`.
// A bad level name or an unreachable syslog daemon disables only that output and is logged at
// error level; Create itself cannot fail. The logger is queued (see Delivery above).
Logger Create(const std::string& instance_name, const LogSettings& settings, bool debug);

}  // namespace agent::logger

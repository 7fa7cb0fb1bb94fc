/*
 * Turns log calls into text lines and hands them to a set of outputs. Log filters by threshold,
 * formats on the caller's thread with FormatEntry and passes the line to the shared Core, which
 * either pushes it to a LogQueue, whose writer thread runs the outputs, or runs them directly.
 * Derived loggers share the Core, and with it outputs, threshold and queue, but carry their own
 * fields and prefix. Create assembles the agent's logger, starting with standard error so that
 * problems with the file or syslog settings can be reported.
 */
#include "agent/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "agent/logger/file_output.h"
#include "agent/logger/log_queue.h"
#include "agent/logger/syslog_plugin.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::logger {

struct Logger::Core {
  // The outputs are given here, before the core is shared: later changes take the lock.
  explicit Core(std::vector<std::shared_ptr<Output>> initial = {}) : outputs(std::move(initial)) {}

  // Hands a formatted entry to every output, on the calling thread.
  void WriteOutputs(Level level, std::string_view line) {
    // Held while the outputs run, so callers without a queue take turns and AddOutput cannot
    // change the list during the loop.
    base::MutexLock lock(mutex);
    for (const auto& output : outputs) output->Write(level, line);
  }

  // Queued when there is a queue, written on the caller's thread otherwise.
  void Write(Level level, std::string line) {
    if (queue) {
      queue->Push(level, std::move(line));
    } else {
      WriteOutputs(level, line);
    }
  }

  base::Mutex mutex;
  // Threshold and layout are read without the lock, so they must be set before the core is shared
  // or its queue starts.
  Level threshold = Level::kInfo;
  bool terminal = false;
  std::vector<std::shared_ptr<Output>> outputs GUARDED_BY(mutex);
  // Fields of the notice that reports entries dropped by a full queue.
  Fields notice_fields;
  // Declared last, so that it is stopped (and its entries written) before the outputs go.
  std::unique_ptr<LogQueue> queue;
};

namespace {

// Entries waiting for the writer thread of the agent's logger; about a megabyte of typical lines.
constexpr std::size_t kQueueCapacity = 8192;

// Reference point of the "seconds since start" column of the terminal layout.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

class StderrOutput : public Output {
 public:
  void Write(Level, std::string_view line) override {
    // One write per entry so that a line is never split by another process's output.
    const char* p = line.data();
    size_t left = line.size();
    // A short write continues with the remaining bytes; an error gives up on the rest of the
    // entry.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

// Bytes that may stand unquoted in a key=value line. Blank, '=', ':' and '"' are not among them,
// nor is any byte from 0x80 up, so non-ASCII text is quoted.
bool PlainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, so two-byte
  // sequences need no range check further down.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x02, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would decode to 0), values past the end of Unicode (F4 90 80
  // 80 gives 0x110000) and surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds becomes "-03:30", and 19800 becomes "+05:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarn:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

}  // namespace

// Ignores ASCII case only and needs the whole name to match, so blanks around it give no level.
// Every name that LevelName returns for a level is accepted, "warning" included.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

// Returns a plain value as it is, and an empty one too, so it appears as "key=" with nothing after
// it. Other values are put in double quotes with escapes, which keeps an entry on one line: a line
// feed becomes a backslash and an 'n'.
std::string QuoteValue(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) {
    if (!PlainChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);

  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Each escape case continues the outer loop; only bytes without a short escape get past the
    // switch.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    // The remaining control bytes become hex, so an escape byte in a value shows as \x1b and
    // cannot start a terminal sequence.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    size_t n = Utf8Length(value, i);
    if (n == 0) {
      // Bytes that are not UTF-8 are shown, not passed through, so the line stays valid text.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // A valid sequence is copied whole and skipped by its full length, since its continuation
    // bytes alone would count as invalid.
    out.append(value.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatEntry(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, const Fields& fields, bool terminal) {
  std::string out;
  if (terminal) {
    std::string name(LevelName(level));
    // The shift works only because level names are all lower-case letters. Cutting to four gives
    // "WARN" for "warning" and "ERRO" for "error"; no name is shorter, so nothing is padded.
    for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
    name.resize(4);
    // This layout shows whole seconds since start from the steady clock, which clock changes do
    // not affect, and ignores `time`.
    auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  kProcessStart)
                     .count();
    int colour = LevelColour(level);
    out += fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44}", colour, name, since, message);
    for (const auto& [key, value] : fields) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, key, QuoteValue(value));
    }
    out += '\n';
    return out;
  }
  std::string stamp;
  AppendTime(stamp, time);
  out += "time=";
  // The colons in the stamp are not plain characters, so it comes out in quotes.
  out += QuoteValue(stamp);
  out += " level=";
  out += LevelName(level);
  if (!message.empty()) {
    out += " msg=";
    out += QuoteValue(message);
  }
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    out += QuoteValue(value);
  }
  out += '\n';
  return out;
}

bool StderrIsTerminal() {
  // Asked once per process; redirecting standard error later does not change the answer.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

// Has a core of its own with no outputs and no queue, so entries go nowhere until AddOutput is
// called.
Logger::Logger() : Logger(std::make_shared<Core>(), std::make_shared<const Fields>(), "") {}

Logger::Logger(std::shared_ptr<Core> core, std::shared_ptr<const Fields> fields, std::string prefix)
    : core_(std::move(core)), fields_(std::move(fields)), prefix_(std::move(prefix)) {}

Logger Logger::Create(Level threshold, std::vector<std::shared_ptr<Output>> outputs,
                      bool terminal) {
  auto core = std::make_shared<Core>(std::move(outputs));
  core->threshold = threshold;
  core->terminal = terminal;
  return Logger(std::move(core), std::make_shared<const Fields>(), "");
}

Logger Logger::CreateQueued(Level threshold, std::vector<std::shared_ptr<Output>> outputs,
                            bool terminal, std::size_t capacity, Fields notice_fields) {
  auto core = std::make_shared<Core>(std::move(outputs));
  core->threshold = threshold;
  core->terminal = terminal;
  // Everything the callbacks read is set before the queue is made, because its constructor starts
  // the writer thread.
  core->notice_fields = std::move(notice_fields);
  Core* raw = core.get();  // the queue is the core's member: it never outlives it
  // The callbacks hold a raw pointer because a shared one would form a cycle, core to queue to
  // core, and neither would be freed. The notice callback runs under the queue's lock, so it must
  // not log through this logger.
  core->queue = std::make_unique<LogQueue>(
      capacity, [raw](Level level, std::string_view line) { raw->WriteOutputs(level, line); },
      [raw](std::uint64_t dropped) {
        return FormatEntry(
            std::chrono::system_clock::now(), Level::kWarn,
            fmt::format("[logger] {} log entries dropped: the log queue was full", dropped),
            raw->notice_fields, raw->terminal);
      });
  return Logger(std::move(core), std::make_shared<const Fields>(), "");
}

Logger Logger::WithField(std::string key, std::string value) const {
  // The map is copied before the change, so this logger and others sharing its fields keep theirs.
  // An existing key gets the new value.
  auto fields = std::make_shared<Fields>(*fields_);
  (*fields)[std::move(key)] = std::move(value);
  return Logger(core_, std::move(fields), prefix_);
}

Logger Logger::WithFields(const Fields& more) const {
  auto fields = std::make_shared<Fields>(*fields_);
  for (const auto& [k, v] : more) (*fields)[k] = v;
  return Logger(core_, std::move(fields), prefix_);
}

Logger Logger::Component(std::string_view name) const {
  // Replaces the prefix instead of extending it: Component("a").Component("b") writes "[b] ".
  return Logger(core_, fields_, fmt::format("[{}] ", name));
}

// Const because it changes the shared core, not this handle: every logger on that core gains the
// output. Entries still queued reach it too, since the list is read when they are written.
void Logger::AddOutput(std::shared_ptr<Output> output) const {
  base::MutexLock lock(core_->mutex);
  core_->outputs.push_back(std::move(output));
}

bool Logger::Enabled(Level level) const {
  // The threshold is fixed once the logger is built.
  return static_cast<int>(level) <= static_cast<int>(core_->threshold);
}

Level Logger::Threshold() const { return core_->threshold; }

void Logger::Log(Level level, std::string_view message) const {
  // Lower numbers are more severe. Checking first spares dropped entries the cost of formatting.
  if (static_cast<int>(level) > static_cast<int>(core_->threshold)) return;
  std::string text = prefix_.empty() ? std::string(message) : prefix_ + std::string(message);
  // The time is taken here, so it tells when the entry was logged, not when the writer got to it.
  core_->Write(
      level, FormatEntry(std::chrono::system_clock::now(), level, text, *fields_, core_->terminal));
}

void Logger::Flush() const {
  // Without a queue there is nothing to wait for: Log has already run the outputs when it returns.
  if (core_->queue) core_->queue->Flush();
}

std::uint64_t Logger::Dropped() const { return core_->queue ? core_->queue->Dropped() : 0; }

Logger Create(const std::string& instance_name, const LogSettings& settings, bool debug) {
  std::vector<std::shared_ptr<Output>> outputs{std::make_shared<StderrOutput>()};
  // The instance name is given twice: drop notices are formatted in the core and never see the
  // fields of `log`.
  Logger base = Logger::CreateQueued(debug ? Level::kDebug : Level::kInfo, std::move(outputs),
                                     StderrIsTerminal(), kQueueCapacity,
                                     Fields{{"instance_name", instance_name}});
  Logger log = base.WithField("instance_name", instance_name);

  if (settings.File) {
    auto level = ParseLevel(settings.File->Level);
    if (!level) {
      log.Errorf(
          "[logger] the log.file level \"{}\" is not a valid level name, nothing is written to {}",
          settings.File->Level, settings.File->Path);
    } else {
      // The output goes in through `base` but serves `log` as well, as both share one core. Its
      // level can only narrow the logger's threshold: a file level of "trace" without `debug`
      // still gets nothing below info.
      base.AddOutput(std::make_shared<FileOutput>(settings.File->Path, *level));
    }
  }

  // A file output added above is already in place, so the errors reported here can reach the file
  // as well as standard error. None of them stops start-up; the logger just goes without syslog.
  if (settings.Syslog) {
    auto severity = SyslogSeverity(settings.Syslog->Level);
    if (!severity) {
      log.Errorf("[logger] the log.syslog level \"{}\" is not a valid level name",
                 settings.Syslog->Level);
    } else {
      auto out = SyslogOutput::Connect(*settings.Syslog, *severity);
      if (!out) {
        log.Error("[logger] unable to connect to local syslog daemon");
      } else {
        base.AddOutput(std::move(*out));
      }
    }
  }
  return log;
}

}  // namespace agent::logger

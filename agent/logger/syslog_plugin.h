#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/logger/logger.h"
#include "agent/result.h"

namespace agent::logger {

// Syslog severity for a configured level name, any letter case: panic 0, fatal 2, error 3,
// warn and warning 4, info 6, debug 7. Trace and other texts have none.
std::optional<int> SyslogSeverity(std::string_view level);

// Severity under which an entry of `level` is sent: panic and fatal 2, error 3, warn 4, info 6,
// debug and trace 7.
int SeverityOf(Level level);

// Sends every entry it receives to a syslog daemon, one message per entry, with the severity of
// the entry's own level and facility 0.
//
// Transports: network "unixgram" or "unix" (datagram or stream Unix socket at `address`), "udp",
// "udp4", "udp6", "tcp", "tcp4", "tcp6" (host:port in `address`), or an empty network for the
// local daemon (/dev/log, /var/run/syslog, /var/run/log; datagram first, then stream). Unix and
// local messages read "<pri>Mmm dd hh:mm:ss tag[pid]: line"; network messages carry an RFC 3339
// time and the host name: "<pri>time host tag[pid]: line".
//
// A failed send is retried once over a new connection; if that fails too the entry is lost.
// Writes never raise SIGPIPE. Not thread-safe on its own: the logger serialises Write calls.
class SyslogOutput : public Output {
 public:
  // Connects once; the error says why the daemon could not be reached.
  static Result<std::shared_ptr<SyslogOutput>> Connect(const SyslogSettings& settings,
                                                       int default_severity);
  ~SyslogOutput() override;
  SyslogOutput(const SyslogOutput&) = delete;
  SyslogOutput& operator=(const SyslogOutput&) = delete;

  void Write(Level level, std::string_view line) override;

 private:
  SyslogOutput(const SyslogSettings& settings, int default_severity);
  Status Dial();
  bool Send(int severity, std::string_view line);

  const std::string network_;
  const std::string address_;
  const std::string tag_;
  [[maybe_unused]] const int
      defaultSeverity_;  // facility 0, so this is the connection's whole default priority
  std::string hostname_;
  int fd_ = -1;
};

}  // namespace agent::logger

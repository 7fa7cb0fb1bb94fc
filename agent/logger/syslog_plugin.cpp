/*
 * Delivers formatted log lines to a syslog daemon over a Unix, UDP or TCP socket. Connect builds
 * the object and dials once, so the caller gets either a connected output or an error. Write maps
 * the entry's level to a severity and passes the line to Send, which adds the header; if that
 * fails, Dial replaces the descriptor and Send runs once more. The network name fixed at
 * construction decides both how Dial connects and which header Send writes. No lock guards the
 * shared descriptor, so calls to Write must not overlap.
 */
#include "agent/logger/syslog_plugin.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "agent/host_port.h"

namespace agent::logger {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Errno(int err) { return std::strerror(err); }

// Connects a Unix socket of `type` to `path`; returns the descriptor or an error.
Result<int> DialUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= so that a path filling sun_path exactly is refused too: one byte must
  // stay zero as the terminator, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + Errno(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved first.
    int err = errno;
    ::close(fd);
    return Error(fmt::format("dial {}: {}", path, Errno(err)));
  }
  return fd;
}

Result<int> DialInet(const std::string& network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error().Wrap("dial " + network);
  addrinfo hints{};
  // The prefix of the name picks the socket type and its last digit the address family: "tcp6"
  // means a stream over IPv6, "udp" datagrams over either family.
  hints.ai_socktype = network.rfind("tcp", 0) == 0 ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_family = network.ends_with('4')   ? AF_INET
                    : network.ends_with('6') ? AF_INET6
                                             : AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string host = hp->Host.empty() ? "localhost" : hp->Host;
  int rc = ::getaddrinfo(host.c_str(), hp->Port.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("dial {} {}: {}", network, address, gai_strerror(rc)));
  // Addresses are tried in resolver order and the first that connects wins; otherwise the error
  // reports the last failure. For UDP, connect only sets the peer, so success does not prove that
  // a daemon is listening.
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errno(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = Errno(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error(fmt::format("dial {} {}: {}", network, address, last));
}

std::string ProgramName() { return program_invocation_short_name; }

}  // namespace

// Differs from SeverityOf at both ends: panic gives 0 here but 2 there, and trace gives nothing
// here but 7 there.
std::optional<int> SyslogSeverity(std::string_view level) {
  std::string l = Lower(level);
  if (l == "panic") return 0;
  if (l == "fatal") return 2;
  if (l == "error") return 3;
  if (l == "warn" || l == "warning") return 4;
  if (l == "info") return 6;
  if (l == "debug") return 7;
  return std::nullopt;
}

int SeverityOf(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
    case Level::kTrace:
      return 7;
  }
  return 7;
}

SyslogOutput::SyslogOutput(const SyslogSettings& settings, int default_severity)
    : network_(settings.Network),
      address_(settings.Address),
      tag_(settings.Tag.empty() ? ProgramName() : settings.Tag),
      defaultSeverity_(default_severity) {
  // The zeroed buffer and the byte held back from gethostname keep a truncated name terminated. If
  // the call fails, hostname_ stays empty.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) hostname_ = host;
}

SyslogOutput::~SyslogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<SyslogOutput>> SyslogOutput::Connect(const SyslogSettings& settings,
                                                            int default_severity) {
  std::shared_ptr<SyslogOutput> out(new SyslogOutput(settings, default_severity));
  Status st = out->Dial();
  if (!st) return st.error();
  return out;
}

Status SyslogOutput::Dial() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Reset before dialling: if the new attempt fails, Send must see that there is no connection,
    // and the destructor must not close the old descriptor again.
    fd_ = -1;
  }
  Result<int> fd = Error("");
  if (network_.empty()) {
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        fd = DialUnix(type, path);
        if (fd) break;
      }
      if (fd) break;
    }
    if (!fd) return Error("Unix syslog delivery error");
  } else if (network_ == "unixgram") {
    fd = DialUnix(SOCK_DGRAM, address_);
  } else if (network_ == "unix") {
    fd = DialUnix(SOCK_STREAM, address_);
  } else if (network_ == "tcp" || network_ == "tcp4" || network_ == "tcp6" || network_ == "udp" ||
             network_ == "udp4" || network_ == "udp6") {
    fd = DialInet(network_, address_);
  } else {
    return Error("dial " + network_ + ": unknown network " + network_);
  }
  if (!fd) return fd.error();
  fd_ = *fd;
  return Status::Ok();
}

bool SyslogOutput::Send(int severity, std::string_view line) {
  if (fd_ < 0) return false;
  // Facility 0: the priority is the severity alone.
  std::string msg;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  bool local = network_.empty() || network_ == "unix" || network_ == "unixgram";
  if (local) {
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    msg = fmt::format("<{}>{} {}[{}]: {}", severity, stamp, tag_, ::getpid(), line);
  } else {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = stamp;
    // %z gives +hhmm; the RFC 3339 form wants +hh:mm, or Z for UTC.
    if (s.ends_with("+0000")) {
      s.replace(s.size() - 5, 5, "Z");
    } else {
      // The colon goes before the last two digits: "+0200" becomes "+02:00".
      s.insert(s.size() - 2, ":");
    }
    msg = fmt::format("<{}>{} {} {}[{}]: {}", severity, s, hostname_, tag_, ::getpid(), line);
  }
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  std::string_view rest = msg;
  // A stream socket may accept only part of the message, so the loop sends what is left. An
  // interrupted call is repeated; other errors end the attempt.
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyslogOutput::Write(Level level, std::string_view line) {
  int severity = SeverityOf(level);
  if (Send(severity, line)) return;
  // One new connection, one more try; then the entry is lost.
  if (!Dial()) return;
  // The message is built anew, so it carries the time of this second attempt.
  Send(severity, line);
}

}  // namespace agent::logger

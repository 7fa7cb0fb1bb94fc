/*
 * Tests the syslog output against sockets that the tests open themselves. FakeDaemon binds a Unix
 * or loopback socket, SyslogOutput::Connect is given its address, and Receive reads back what
 * Write sent. The daemon has to be bound before Connect, because a missing socket makes Connect
 * fail. The final tests go through Create, to see the output behind a complete logger and to see
 * what remains when syslog cannot be used.
 */
#include "agent/logger/syslog_plugin.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/tests/support/temp_dir.h"

namespace agent::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A syslog daemon stand-in: a socket the output connects to. Receives block for at most a few
// seconds so that a broken output fails the test instead of hanging it.
class FakeDaemon {
 public:
  ~FakeDaemon() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Closing a Unix socket leaves its file behind, and bind fails on an existing path. Unlinking
  // first lets a second daemon take over the path of an earlier one.
  void BindUnix(int type, const std::string& path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, type, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A datagram socket can receive as soon as it is bound; a stream socket must listen before
    // anyone can connect.
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd_, 4), 0);
    }
    SetTimeout(fd_);
  }

  // Binds 127.0.0.1 on a free port and returns "127.0.0.1:<port>".
  std::string BindInet(int type) {
    fd_ = ::socket(AF_INET, type, 0);
    // The port stays zero from the initializer, which asks the kernel to pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used because ASSERT returns without a value, which a function returning a string
    // does not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // The length passes in the size of the address; getsockname then overwrites the address, which
    // now holds the port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    SetTimeout(fd_);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  // Datagram: one message. Stream: accepts a connection when none is open, then reads a line.
  std::string Receive(bool stream) {
    char buf[4096];
    if (!stream) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The connection is kept between calls, so successive lines come from the same peer until
    // DropConnection. A timeout in accept gives an empty string.
    if (conn_ < 0) {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return "";
      SetTimeout(conn_);
    }
    std::string line;
    char c;
    // Reading one byte at a time leaves whatever follows the line feed in the socket for the next
    // call. On a timeout or a closed peer the part read so far is returned.
    while (::recv(conn_, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  // Needs a connection that Receive has accepted. The listening socket stays open, and the reset
  // to -1 makes the next Receive accept a new connection.
  void DropConnection() {
    ::close(conn_);
    conn_ = -1;
  }

  int fd() const { return fd_; }

 private:
  static void SetTimeout(int fd) {
    // Five seconds. Set on a listening socket, the receive timeout limits accept as well as recv.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_ = -1;
  int conn_ = -1;
};

// Case does not matter, but "trace" is refused here although ParseLevel takes it.
TEST(SyslogSeverity, ConfiguredLevels) {
  struct Case {
    const char* level;
    std::optional<int> want;
  } cases[] = {{"panic", 0},
               {"Fatal", 2},
               {"ERROR", 3},
               {"warn", 4},
               {"Warning", 4},
               {"info", 6},
               {"debug", 7},
               {"trace", std::nullopt},
               {"Trace", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(SyslogSeverity(c.level), c.want) << c.level;
}

TEST(SyslogOutput, UnixgramMessagesCarryTheEntrySeverityAndTag) {
  agent::testing::TempDir dir;
  FakeDaemon daemon;
  daemon.BindUnix(SOCK_DGRAM, dir / "log.sock");
  auto out = SyslogOutput::Connect({"unixgram", dir / "log.sock", "error", "mytag"}, 3);
  ASSERT_TRUE(out.ok()) << out.error().text();

  // The output was connected with "error" and 3, yet the number in angle brackets follows each
  // entry. Panic goes out as 2, not as the 0 that SyslogSeverity gives for the name, and trace
  // shares 7 with debug.
  struct Case {
    Level level;
    int pri;
  } cases[] = {{Level::kPanic, 2}, {Level::kFatal, 2}, {Level::kError, 3}, {Level::kWarn, 4},
               {Level::kInfo, 6},  {Level::kDebug, 7}, {Level::kTrace, 7}};
  for (const auto& c : cases) {
    (*out)->Write(c.level, "time=x level=y msg=hello\n");
    std::string got = daemon.Receive(false);
    EXPECT_THAT(got, StartsWith("<" + std::to_string(c.pri) + ">"));
    // On a local socket the header has a month-name time and the tag with a number in brackets,
    // but no host name; the UDP test below expects one.
    EXPECT_THAT(got, MatchesRegex("<[0-9]>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} mytag\\[[0-9]+\\]: "
                                  "time=x level=y msg=hello\n"));
  }
}

TEST(SyslogOutput, UdpMessagesCarryTimeAndHostName) {
  FakeDaemon daemon;
  std::string addr = daemon.BindInet(SOCK_DGRAM);
  auto out = SyslogOutput::Connect({"udp", addr, "info", ""}, 6);
  ASSERT_TRUE(out.ok()) << out.error().text();
  (*out)->Write(Level::kWarn, "line\n");
  // Zero-filled and passed with one byte less than its size, so the name ends in a NUL even if it
  // is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string got = daemon.Receive(false);
  // The tag was left empty, so the pattern accepts any name without spaces before the bracketed
  // number.
  EXPECT_THAT(got, MatchesRegex("<4>[0-9-]{10}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2}) .* "
                                "[^ ]+\\[[0-9]+\\]: line\n"));
  EXPECT_THAT(got, HasSubstr(std::string(" ") + host + " "));
}

TEST(SyslogOutput, TcpStreamReconnectsOnceAfterTheDaemonDropsTheConnection) {
  FakeDaemon daemon;
  std::string addr = daemon.BindInet(SOCK_STREAM);
  auto out = SyslogOutput::Connect({"tcp", addr, "info", "t"}, 6);
  ASSERT_TRUE(out.ok()) << out.error().text();
  (*out)->Write(Level::kInfo, "one\n");
  // This Receive also accepts the connection, which must happen before DropConnection has
  // something to close.
  EXPECT_THAT(daemon.Receive(true), HasSubstr("t["));
  daemon.DropConnection();
  // The first writes after the peer closed may still be accepted by the kernel; the write that
  // fails must open a new connection and deliver the entry there.
  bool reconnected = false;
  // At most 50 rounds of 100 ms, so about five seconds pass before the test gives up.
  for (int i = 0; i < 50 && !reconnected; ++i) {
    (*out)->Write(Level::kInfo, "after-drop\n");
    // A listening socket becomes readable when a connection is waiting to be accepted, so poll
    // shows the reconnect without accepting it.
    pollfd p{daemon.fd(), POLLIN, 0};
    reconnected = ::poll(&p, 1, 100) == 1;
  }
  ASSERT_TRUE(reconnected);
  std::string got = daemon.Receive(true);
  EXPECT_THAT(got, HasSubstr("after-drop"));
}

TEST(SyslogOutput, UnixgramReconnectsWhenTheDaemonRestarts) {
  agent::testing::TempDir dir;
  auto daemon = std::make_unique<FakeDaemon>();
  daemon->BindUnix(SOCK_DGRAM, dir / "log.sock");
  auto out = SyslogOutput::Connect({"unixgram", dir / "log.sock", "info", "t"}, 6);
  ASSERT_TRUE(out.ok());
  (*out)->Write(Level::kInfo, "before\n");
  EXPECT_THAT(daemon->Receive(false), HasSubstr("before"));

  daemon = std::make_unique<FakeDaemon>();  // new socket at the same path
  // The path now leads to the new socket, but the output is still connected to the closed one. Its
  // next send fails, and it has to connect again to deliver the entry.
  daemon->BindUnix(SOCK_DGRAM, dir / "log.sock");
  (*out)->Write(Level::kInfo, "after\n");
  EXPECT_THAT(daemon->Receive(false), HasSubstr("after"));
}

TEST(SyslogOutput, ConnectFailures) {
  agent::testing::TempDir dir;
  FakeDaemon closed;
  std::string addr = closed.BindInet(SOCK_STREAM);
  ::close(closed.fd());  // nobody listens there any more
  FakeDaemon keep;       // keeps the port from being reused by the kernel right away
  // Covers a missing path for both Unix socket types, a port where nobody listens, an address
  // without a port and an unknown network name. All must come back as a failed result.
  struct Case {
    SyslogSettings s;
  } cases[] = {
      {{"unixgram", dir / "missing.sock", "info", ""}},
      {{"unix", dir / "missing.sock", "info", ""}},
      {{"tcp", addr, "info", ""}},
      {{"tcp", "no-port", "info", ""}},
      {{"carrier-pigeon", "x", "info", ""}},
  };
  for (const auto& c : cases) {
    auto out = SyslogOutput::Connect(c.s, 6);
    EXPECT_FALSE(out.ok()) << c.s.Network << " " << c.s.Address;
  }
}

TEST(Create, SyslogOutputReceivesEveryEntryThatPassesTheLogger) {
  agent::testing::TempDir dir;
  FakeDaemon daemon;
  daemon.BindUnix(SOCK_DGRAM, dir / "log.sock");
  LogSettings settings;
  settings.Syslog = SyslogSettings{"unixgram", dir / "log.sock", "error", "agent"};
  ::testing::internal::CaptureStderr();
  Logger log = Create("inst", settings, false);
  log.Info("[server] info-entry");    // the configured level does not filter
  log.Debug("[server] debug-entry");  // dropped by the logger before any output
  log.Error("[server] error-entry");
  log.Flush();
  ::testing::internal::GetCapturedStderr();
  // Had the debug entry been sent, it would arrive as the second datagram and fail the "<3>" check
  // below.
  std::string first = daemon.Receive(false);
  EXPECT_THAT(first, StartsWith("<6>"));
  EXPECT_THAT(first, HasSubstr("msg=\"[server] info-entry\" instance_name=inst\n"));
  std::string second = daemon.Receive(false);
  EXPECT_THAT(second, StartsWith("<3>"));
  EXPECT_THAT(second, HasSubstr("error-entry"));
}

TEST(Create, SyslogProblemsAreLoggedAndOnlyDisableSyslog) {
  agent::testing::TempDir dir;
  FakeDaemon daemon;
  daemon.BindUnix(SOCK_DGRAM, dir / "log.sock");
  // In the first case the daemon is reachable, so the level name alone is at fault; in the second
  // the level is fine and the socket is missing.
  struct Case {
    SyslogSettings s;
    // The backslashes are part of the expected text, because the message is logged in quotes and
    // its inner quotes are escaped.
    std::string want;
  } cases[] = {
      {{"unixgram", dir / "log.sock", "Trace", ""}, "\\\"Trace\\\" is not a valid level name"},
      {{"unix", dir / "nobody.sock", "info", ""},
       "[logger] unable to connect to local syslog daemon"},
  };
  for (const auto& c : cases) {
    LogSettings settings;
    settings.Syslog = c.s;
    ::testing::internal::CaptureStderr();
    Logger log = Create("inst", settings, false);
    log.Info("after");
    log.Flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("level=error"));
    EXPECT_THAT(err, HasSubstr(c.want));
    EXPECT_THAT(err, HasSubstr("msg=after"));
  }
  // Nothing reached the daemon.
  char buf[16];
  // MSG_DONTWAIT makes recv fail at once on an empty socket instead of waiting out the five-second
  // timeout.
  EXPECT_LT(::recv(daemon.fd(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace agent::logger

/*
 * Exercises opening listeners on real sockets, with real files and TLS handshakes. An address
 * string becomes a listener or an error text; the layer above it logs the error, can take over an
 * inherited listener and adds TLS from certificate files; the topmost one fills the slots of a
 * configuration and counts those that failed. Listeners that should succeed on TCP bind port 0 and
 * Unix sockets live in temporary directories, so runs do not collide. Tests that need a busy
 * address hold a listener of their own open for as long as the address must stay taken.
 */
#include "agent/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "agent/configuration/configuration.h"
#include "agent/tests/support/certificate.h"
#include "agent/tests/support/temp_dir.h"

namespace agent {
namespace {

using agent::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace asio = boost::asio;

// Connects a Unix stream socket to `path`; true on success.
bool CanConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the copied path stays null-terminated
  // even when it is cut short.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // A Unix stream connect succeeds as soon as the connection is queued in the backlog, so the
  // tests need nobody to call accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Listen, UnixSocketFormsReplaceAnOldFileAndAreWorldWritable) {
  TempDir dir;
  for (std::string prefix : {"unix://", ""}) {
    std::string path = dir / "a.sock";
    dir.Write("a.sock", "stale file in the way");
    // Under this umask bind alone would create the socket with 0777 & ~022 = 0755, so the 0777
    // expected below shows that the umask does not limit the result. The umask belongs to the
    // whole process, hence the restore right after the call.
    mode_t old = ::umask(022);
    auto l = Listen(prefix + path);
    ::umask(old);
    ASSERT_TRUE(l.ok()) << prefix << ": " << l.error().text();
    EXPECT_EQ((*l)->family(), Listener::Family::kUnix);
    EXPECT_EQ((*l)->LocalAddress(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(CanConnectUnix(path));
  }
}

TEST(Listen, LiveUnixSocketIsAnAddressInUseAndOnlyAStaleOneIsReplaced) {
  TempDir dir;
  const std::string path = dir / "agent.sock";
  auto live = Listen(path);
  ASSERT_TRUE(live.ok()) << live.error().text();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // A second listener at the path (another agent, or -test on the running agent's
  // configuration) must neither take the path nor cut the live listener off.
  auto second = Listen("unix://" + path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen unix " + path + ": bind: Address already in use");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode means the socket file was not removed and created again under the same
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(CanConnectUnix(path));

  // Once its listener is gone the file is stale and is replaced.
  live->reset();
  // The refused connection confirms that reset() closed the listening socket, so the next Listen
  // meets a path nobody serves.
  EXPECT_FALSE(CanConnectUnix(path));
  auto replacement = Listen(path);
  ASSERT_TRUE(replacement.ok()) << replacement.error().text();
  EXPECT_TRUE(CanConnectUnix(path));
}

TEST(Listen, LiveUnixSocketWithAFullBacklogIsInUseWithoutWaiting) {
  TempDir dir;
  const std::string path = dir / "busy.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Even with a backlog of 0 the kernel queues some connections, so the loop below finds the limit
  // by trying.
  ASSERT_EQ(::listen(server, 0), 0);
  // Nothing accepts: fill the backlog until a further connection would have to wait.
  std::vector<int> clients;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    // A blocking socket would hang in connect once the backlog is full, since nothing accepts. A
    // non-blocking one fails with EAGAIN instead, which is the sign the loop waits for; the bound
    // of 64 keeps it finite.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    full = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EAGAIN;
    clients.push_back(c);
  }
  // Without a full backlog the rest would only repeat the plain live-socket case.
  ASSERT_TRUE(full);

  auto l = Listen(path);
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().text(), HasSubstr("bind: Address already in use"));
  for (int c : clients) ::close(c);
  ::close(server);
}

TEST(Listen, TcpForms) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->family(), Listener::Family::kTcp);
  // Port 0 lets the kernel choose, and LocalAddress has to report the chosen port, as other tests
  // connect to it or reuse it as a busy address.
  EXPECT_THAT((*l)->LocalAddress(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));

  auto any = Listen(":0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  EXPECT_THAT((*any)->LocalAddress(), MatchesRegex("(\\[::\\]|0\\.0\\.0\\.0):[0-9]+"));

  auto v6 = Listen("[::1]:0");
  // Hosts without an IPv6 loopback cannot bind this address, so a failure here is accepted.
  if (v6.ok()) {
    EXPECT_THAT((*v6)->LocalAddress(), MatchesRegex("\\[::1\\]:[0-9]+"));
  }
}

TEST(Listen, Failures) {
  // Stays in scope for the whole test, which keeps its port busy for the first case.
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {(*taken)->LocalAddress(), "bind: Address already in use"},
      {"unix://relative/a.sock", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"1.2.3.4.5.6:80", "lookup"},
      {"/nonexistent-dir/x/a.sock", "listen unix /nonexistent-dir/x/a.sock: bind:"},
      {"/" + std::string(200, 'x'), "File name too long"},
      // The resolver would wrap these (99999 is 34463, 65536 is 0: any free port).
      {"127.0.0.1:99999",
       "listen tcp 127.0.0.1:99999: invalid port 99999: a port number is at most 65535"},
      {":65536", "listen tcp :65536: invalid port 65536"},
      {"[::1]:70000", "invalid port 70000"},
      {"127.0.0.1:4294967377", "invalid port 4294967377"},
      {"127.0.0.1:-1", "invalid port -1: a port is a number from 0 to 65535 or a service name"},
      {"127.0.0.1:+80", "invalid port +80"},
      {"127.0.0.1: 80", "invalid port  80"},
  };
  for (const auto& c : cases) {
    auto l = Listen(c.address);
    ASSERT_FALSE(l.ok()) << c.address;
    // Only a substring is compared, because parts of the text, such as the resolver's own message,
    // vary between hosts.
    EXPECT_THAT(l.error().text(), HasSubstr(c.want)) << c.address;
  }
}

TEST(CreateListener, LogsFailuresAndFallsBackToPlainOnBadTlsFiles) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  logger::Logger log = logger::Create("t", {}, false);
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  // The null second argument means there is no inherited listener, so the busy address is really
  // tried; the failure is logged and comes back as a null pointer.
  EXPECT_EQ(CreateListener(log, nullptr, (*taken)->LocalAddress(), "", ""), nullptr);

  auto plain = CreateListener(log, nullptr, "127.0.0.1:0", dir / "missing.pem", dir / "key.pem");
  // Both entries must have reached stderr before the capture ends.
  log.Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(plain, nullptr);
  // Unreadable TLS files cost only the TLS: the listener is still returned and serves plain
  // connections.
  EXPECT_EQ(plain->tls(), nullptr);
  EXPECT_THAT(err, HasSubstr("level=error msg=\"Cannot create listener:  listen tcp "));
  EXPECT_THAT(err, HasSubstr("level=error msg=\"tls: load certificate " + (dir / "missing.pem")));

  // Certificate without a key name: no TLS, no error.
  auto half = CreateListener(log, nullptr, "127.0.0.1:0", dir / "c.pem", "");
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->tls(), nullptr);
}

TEST(CreateListener, InheritedListenerIsUsedAndCanGetTls) {
  TempDir dir;
  ASSERT_TRUE(agent::testing::WriteSelfSignedCertificate(dir / "c.pem", dir / "k.pem"));
  auto inherited = Listen("127.0.0.1:0");
  ASSERT_TRUE(inherited.ok());
  // "ignored" has no port and could not be listened on, so a non-null result shows that the
  // address is not used when a listener is inherited.
  auto l = CreateListener(logger::Logger(), *inherited, "ignored", dir / "c.pem", dir / "k.pem");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Fd(), (*inherited)->Fd());
  EXPECT_NE(l->tls(), nullptr);
  EXPECT_EQ((*inherited)->tls(), nullptr);  // the plain slot sharing the socket stays plain
}

TEST(MakeTlsContext, MismatchedKeyIsAnError) {
  TempDir dir;
  ASSERT_TRUE(agent::testing::WriteSelfSignedCertificate(dir / "c1.pem", dir / "k1.pem"));
  ASSERT_TRUE(agent::testing::WriteSelfSignedCertificate(dir / "c2.pem", dir / "k2.pem"));
  // Both files are valid on their own and only the pairing is wrong. The last check, c1 with its
  // own key, rules out bad test files as the cause.
  auto ctx = MakeTlsContext(dir / "c1.pem", dir / "k2.pem");
  EXPECT_FALSE(ctx.ok());
  dir.Write("garbage.pem", "not a certificate");
  EXPECT_FALSE(MakeTlsContext(dir / "garbage.pem", dir / "k1.pem").ok());
  EXPECT_TRUE(MakeTlsContext(dir / "c1.pem", dir / "k1.pem").ok());
}

// Accepts one connection on the listener, runs the TLS server handshake with the listener's
// context, and returns the protocol the client negotiated.
std::string Handshake(const Listener& listener, const std::vector<std::string>& client_protocols) {
  std::string server_error;
  // Both handshakes block until the other side answers, so the server side needs its own thread.
  std::thread server([&] {
    asio::io_context io;
    int fd = ::accept(listener.Fd(), nullptr, nullptr);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, *listener.tls());
    // The stream takes ownership of the accepted descriptor and closes it when the thread ends.
    // The fixed v4 means that only listeners on an IPv4 address can be passed in.
    stream.next_layer().assign(asio::ip::tcp::v4(), fd);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) server_error = ec.message();
  });
  asio::io_context io;
  // A client context does not verify the peer by default, so the self-signed certificate is
  // accepted.
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> client(io, client_ctx);
  std::string wire;
  // ALPN wants each name preceded by its length in one byte: {"http/1.1", "h2"} becomes 8,
  // "http/1.1", 2, "h2", 12 bytes in all. An empty list gives length 0, and the client then offers
  // no protocols.
  for (const auto& p : client_protocols) wire += static_cast<char>(p.size()) + p;
  SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  std::string addr = listener.LocalAddress();
  auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  client.handshake(asio::ssl::stream_base::client, ec);
  // The thread writes server_error, so it may be read only after the join.
  server.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(server_error, "");
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // When nothing was agreed the length is 0 and the function returns an empty string.
  SSL_get0_alpn_selected(client.native_handle(), &proto, &len);
  return std::string(reinterpret_cast<const char*>(proto), len);
}

TEST(TlsListener, NegotiatesH2ThenHttp11InTheServersOrder) {
  TempDir dir;
  ASSERT_TRUE(agent::testing::WriteSelfSignedCertificate(dir / "c.pem", dir / "k.pem"));
  auto l = CreateListener(logger::Logger(), nullptr, "127.0.0.1:0", dir / "c.pem", dir / "k.pem");
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->tls(), nullptr);
  EXPECT_NE(SSL_CTX_get_options(l->tls()->native_handle()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);

  struct Case {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},  // the server's order wins
      {{"h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3"}, ""},  // nothing in common: no protocol, the handshake still succeeds
      {{}, ""},
  };
  // Each case opens a new connection to the same listener, so one TLS context serves all of them
  // in turn.
  for (const auto& c : cases) EXPECT_EQ(Handshake(*l, c.offered), c.want);
}

TEST(MapListeners, CountsFailuresOfEachSlot) {
  TempDir dir;
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string busy = (*taken)->LocalAddress();
  auto taken_unix = Listen(dir / "live.sock");
  ASSERT_TRUE(taken_unix.ok());
  const std::string busy_unix = dir / "live.sock";
  auto unusable = [&](const std::string& a) {
    return a == busy || a == busy_unix || a == "unix://" + busy_unix || a == "127.0.0.1:65536";
  };

  // Failures count slots, not distinct addresses: the same busy address in all three places gives
  // 3. An empty metrics address leaves that slot null without counting as a failure.
  struct Case {
    std::string listen, metrics;
    std::vector<std::string> proxies;
    int want;
  } cases[] = {
      {"127.0.0.1:0", "", {}, 0},
      {busy, "", {}, 1},
      {"127.0.0.1:0", busy, {}, 1},
      {"127.0.0.1:0", "127.0.0.1:0", {busy, "127.0.0.1:0", "unix://rel"}, 2},
      {busy, busy, {busy}, 3},
      {busy_unix, "", {}, 1},
      {"unix://" + busy_unix, "", {}, 1},
      {"127.0.0.1:65536", "127.0.0.1:65536", {"127.0.0.1:65536", "127.0.0.1:0"}, 3},
  };
  for (const auto& c : cases) {
    configuration::Config config;
    config.Listen = c.listen;
    config.MetricsServer = c.metrics;
    for (const auto& p : c.proxies) config.Proxies.push_back({.Listen = p});
    Listeners got = MapListeners(config);
    EXPECT_EQ(got.Failures, c.want);
    EXPECT_EQ(got.Module != nullptr, !unusable(c.listen)) << c.listen;
    EXPECT_EQ(got.Metrics != nullptr, !c.metrics.empty() && !unusable(c.metrics));
    // A failed proxy keeps its place as a null entry, so index i still refers to the i-th
    // configured proxy.
    ASSERT_EQ(got.Proxies.size(), c.proxies.size());
    for (std::size_t i = 0; i < c.proxies.size(); ++i) {
      EXPECT_EQ(got.Proxies[i] != nullptr, !unusable(c.proxies[i]) && c.proxies[i] != "unix://rel")
          << c.proxies[i];
    }
  }
  // The cases above tried this path twice, and the live listener must have survived both attempts.
  EXPECT_TRUE(CanConnectUnix(busy_unix));
}

}  // namespace
}  // namespace agent

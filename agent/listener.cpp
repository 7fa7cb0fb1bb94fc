#include "agent/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "agent/configuration/configuration.h"
#include "agent/host_port.h"

namespace agent {

namespace ssl = boost::asio::ssl;

struct Listener::Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;
};

Listener::Listener(int fd, Family family) : Listener(std::make_shared<Socket>(fd), family, {}) {}

Listener::Listener(std::shared_ptr<Socket> socket, Family family, std::shared_ptr<ssl::context> tls)
    : socket_(std::move(socket)), family_(family), tls_(std::move(tls)) {}

int Listener::Fd() const { return socket_->fd; }

Result<int> Listener::TakeFd() const {
  int fd = ::fcntl(socket_->fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error(fmt::format("dup listener: {}", std::strerror(errno)));
  return fd;
}

std::shared_ptr<Listener> Listener::WithTls(std::shared_ptr<ssl::context> tls) const {
  return std::shared_ptr<Listener>(new Listener(socket_, family_, std::move(tls)));
}

std::string Listener::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    case AF_INET6: {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
      }
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE + 1] = {};
        host += '%';
        host += ::if_indextoname(a->sin6_scope_id, name) ? name : std::to_string(a->sin6_scope_id);
      }
      return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    case AF_UNIX: {
      auto* a = reinterpret_cast<sockaddr_un*>(&ss);
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (n == 0) return "";
      if (a->sun_path[0] == '\0') return "@" + std::string(a->sun_path + 1, n - 1);
      return std::string(a->sun_path, ::strnlen(a->sun_path, n));
    }
    default:
      return "";
  }
}

namespace {

// An old file at a socket path would make bind fail, so it is removed first, unless it is the
// socket of a live listener (the running agent while `-test` checks its configuration, or a second
// agent): removing that file would leave the live listener unreachable. A socket file is proven
// stale when a connection to it is refused; anything that accepts, or whose state cannot be
// told, keeps its file and the address counts as in use. `own` says that the live socket at the
// path is one this process inherited, which it may replace. A failure to remove is ignored (bind
// reports it).
Status RemoveStaleFile(const std::string& path, const sockaddr_un& addr, bool own) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Status::Ok();
  if (S_ISSOCK(st.st_mode) && !own) {
    // Non-blocking: a live listener whose backlog is full must not stall start-up.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (err == ENOENT) return Status::Ok();  // gone meanwhile
    if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
      return Error(fmt::format("bind: {}", std::strerror(EADDRINUSE)));
    }
    if (err != ECONNREFUSED) {
      return Error(fmt::format("connect to the existing socket file: {}", std::strerror(err)));
    }
  }
  ::unlink(path.c_str());
  return Status::Ok();
}

Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path, bool own) {
  auto fail = [&](const char* op, int err) {
    return Error(fmt::format("listen unix {}: {}: {}", path, op, std::strerror(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (Status cleared = RemoveStaleFile(path, addr, own); !cleared) {
    return Error(fmt::format("listen unix {}: {}", path, cleared.error().text()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  ::chmod(path.c_str(), 0777);  // any local web server may connect; a failure is ignored
  return std::make_shared<Listener>(fd, Listener::Family::kUnix);
}

Result<int> BindTcp(const sockaddr* sa, socklen_t len, bool dual_stack, std::string& op) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    op = "socket";
    return Error(std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    op = "bind";
    return Error(std::strerror(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    op = "listen";
    return Error(std::strerror(err));
  }
  return fd;
}

Result<std::shared_ptr<Listener>> ListenTcp(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error().Wrap("listen tcp");
  if (!hp->Port.empty()) {
    if (Status st = CheckPort(hp->Port); !st) {
      return Error(fmt::format("listen tcp {}: {}", address, st.error().text()));
    }
  }
  std::string port = hp->Port.empty() ? "0" : hp->Port;
  std::string op;
  if (hp->Host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0) return Error(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
    auto* v4 = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    any6.sin6_port = v4->sin_port;
    Result<int> fd = BindTcp(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, op);
    if (!fd && op == "socket") fd = BindTcp(res->ai_addr, res->ai_addrlen, false, op);
    ::freeaddrinfo(res);
    if (!fd) return Error(fmt::format("listen tcp {}: {}: {}", address, op, fd.error().text()));
    return std::make_shared<Listener>(*fd, Listener::Family::kTcp);
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->Host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return Error(fmt::format("listen tcp {}: lookup {}: {}", address, hp->Host, gai_strerror(rc)));
  // A name with several addresses is served on its first IPv4 address, if it has one.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  Result<int> fd = BindTcp(pick->ai_addr, pick->ai_addrlen, false, op);
  ::freeaddrinfo(res);
  if (!fd) return Error(fmt::format("listen tcp {}: {}: {}", address, op, fd.error().text()));
  return std::make_shared<Listener>(*fd, Listener::Family::kTcp);
}

// Application protocols in the server's order of preference.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const std::string_view kServerOrder[] = {"h2", "http/1.1"};
  for (std::string_view want : kServerOrder) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // No common protocol: go on without ALPN, as a server without it would.
  return SSL_TLSEXT_ERR_NOACK;
}

// Listen, where a live Unix socket at one of `own_paths` belongs to this process (inherited) and
// may be replaced.
Result<std::shared_ptr<Listener>> ListenAt(const std::string& address,
                                           const std::vector<std::string>& own_paths) {
  std::string rest = address;
  if (rest.rfind("unix://", 0) == 0) rest = rest.substr(7);
  if (!rest.empty() && rest[0] == '/') {
    bool own = std::find(own_paths.begin(), own_paths.end(), rest) != own_paths.end();
    return ListenUnix(rest, own);
  }
  return ListenTcp(rest);
}

std::shared_ptr<Listener> CreateListenerAt(const logger::Logger& log,
                                           std::shared_ptr<Listener> inherited,
                                           const std::string& address, const std::string& cert_file,
                                           const std::string& key_file,
                                           const std::vector<std::string>& own_paths) {
  std::shared_ptr<Listener> listener = std::move(inherited);
  if (!listener) {
    auto opened = ListenAt(address, own_paths);
    if (!opened) {
      log.Error("Cannot create listener:  " + opened.error().text());
      return nullptr;
    }
    listener = std::move(*opened);
  }
  if (!cert_file.empty() && !key_file.empty()) {
    auto tls = MakeTlsContext(cert_file, key_file);
    if (!tls) {
      log.Error(tls.error().text());
      return listener;
    }
    listener = listener->WithTls(std::move(*tls));
  }
  return listener;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(const std::string& address) {
  return ListenAt(address, {});
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                     const std::string& key_file) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error(fmt::format("tls: {}", e.what()));
  }
  boost::system::error_code ec;
  ctx->set_options(
      ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Error(fmt::format("tls: load certificate {}: {}", cert_file, ec.message()));
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Error(fmt::format("tls: load private key {}: {}", key_file, ec.message()));
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_check_private_key(native) != 1) {
    return Error(
        fmt::format("tls: private key {} does not match certificate {}", key_file, cert_file));
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  return ctx;
}

Result<std::vector<std::shared_ptr<Listener>>> InheritedListeners() {
  // Also removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and sets close-on-exec.
  int n = sd_listen_fds(1);
  if (n < 0) return Error(fmt::format("take over inherited sockets: {}", std::strerror(-n)));
  std::vector<std::shared_ptr<Listener>> out;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6 && ss.ss_family != AF_UNIX) {
      ::close(fd);
      continue;
    }
    out.push_back(std::make_shared<Listener>(
        fd, ss.ss_family == AF_UNIX ? Listener::Family::kUnix : Listener::Family::kTcp));
  }
  return out;
}

std::shared_ptr<Listener> CreateListener(const logger::Logger& log,
                                         std::shared_ptr<Listener> inherited,
                                         const std::string& address, const std::string& cert_file,
                                         const std::string& key_file) {
  return CreateListenerAt(log, std::move(inherited), address, cert_file, key_file, {});
}

Listeners MapListeners(const configuration::Config& config) {
  const logger::Logger& log = config.Logger;
  Listeners out;
  out.Proxies.resize(config.Proxies.size());
  auto inherited = InheritedListeners();
  if (!inherited) {
    log.Error(inherited.error().text());
    out.Failures = 1;
    return out;
  }
  // A configured path that names an inherited socket in other words ("unix://" + path) gets a
  // new socket of its own, which replaces the inherited one's file although that one is live.
  std::vector<std::string> own_paths;
  for (const auto& l : *inherited) {
    std::string addr = l->LocalAddress();
    if (addr.empty()) continue;
    if (l->family() == Listener::Family::kUnix) own_paths.push_back(addr);
    if (addr == config.Listen) out.Module = l;
    if (addr == config.MetricsServer) out.Metrics = l;
    for (std::size_t i = 0; i < config.Proxies.size(); ++i) {
      if (addr == config.Proxies[i].Listen) out.Proxies[i] = l;
    }
  }

  out.Module = CreateListenerAt(log, out.Module, config.Listen, "", "", own_paths);
  if (!out.Module) ++out.Failures;
  if (!config.MetricsServer.empty()) {
    out.Metrics = CreateListenerAt(log, out.Metrics, config.MetricsServer, "", "", own_paths);
    if (!out.Metrics) ++out.Failures;
  }
  for (std::size_t i = 0; i < config.Proxies.size(); ++i) {
    const configuration::ProxyConfig& p = config.Proxies[i];
    out.Proxies[i] =
        CreateListenerAt(log, out.Proxies[i], p.Listen, p.CertFile, p.KeyFile, own_paths);
    if (!out.Proxies[i]) ++out.Failures;
  }
  return out;
}

}  // namespace agent

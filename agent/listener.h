#pragma once

// Listening sockets of the agent: module protocol, metrics endpoint and reverse proxies.
//
// Address forms: "unix:///abs/path" or "/abs/path" give a Unix-domain stream socket (an old file at
// the path is removed first, unless it is a socket that still accepts connections: that address
// is in use; the new socket file gets mode 0777); anything else is a TCP "host:port" (empty host:
// all interfaces; IPv6 literals in brackets; the port a number from 0 to 65535 or a service
// name). "unix://" followed by a relative path is therefore a TCP address without a port and
// cannot be opened.
//
// Sockets can also be inherited from systemd socket activation (LISTEN_PID / LISTEN_FDS); an
// inherited socket takes the place of a configured one when its local address text equals the
// configured address byte for byte. A configured address that names an inherited Unix socket in
// other words ("unix://" + its path) gets a new socket, which replaces the inherited socket's
// file although that socket is live: it is this process's own.

#include <memory>
#include <string>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/result.h"

namespace boost::asio::ssl {
class context;
}

namespace agent {

namespace configuration {
struct Config;
}

// An open listening stream socket, possibly with a TLS layer.
//
// Copies share the socket, which is closed when the last Listener using it goes away. A service
// adopts the socket into its event loop with a duplicate (TakeFd) so that the descriptor has one
// owner on each side. Thread-safe for concurrent reads.
class Listener {
 public:
  enum class Family { kTcp, kUnix };

  // Takes ownership of `fd`, a socket that is listening.
  Listener(int fd, Family family);

  int Fd() const;
  Family family() const { return family_; }

  // A new descriptor for the same socket, owned by the caller (close-on-exec).
  Result<int> TakeFd() const;

  // The local address as text: "127.0.0.1:10301", "[::1]:10301", or the socket path.
  std::string LocalAddress() const;

  // Set when the listener serves TLS: every accepted connection is to be wrapped in a TLS server
  // stream built on this context (ALPN "h2" then "http/1.1", server cipher order). Null: plain.
  const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

  // A listener on the same socket with a TLS layer.
  std::shared_ptr<Listener> WithTls(std::shared_ptr<boost::asio::ssl::context> tls) const;

 private:
  struct Socket;
  Listener(std::shared_ptr<Socket> socket, Family family,
           std::shared_ptr<boost::asio::ssl::context> tls);

  std::shared_ptr<Socket> socket_;
  Family family_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Opens a listener at `address` (forms above). Errors read like "listen tcp 1.2.3.4:5: bind:
// Address already in use", "listen unix /run/a.sock: bind: Address already in use" (a live
// socket holds the path) or "listen tcp :99999: invalid port 99999: ...".
Result<std::shared_ptr<Listener>> Listen(const std::string& address);

// Loads a PEM certificate chain and its private key and builds the TLS server context: ALPN "h2"
// then "http/1.1" chosen in the server's order, server cipher preference.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                                  const std::string& key_file);

// Takes over the sockets passed by systemd socket activation: only when LISTEN_PID is this
// process; they are the descriptors 3 .. 3+LISTEN_FDS-1 and get close-on-exec. LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the environment in every case. Descriptors
// that are not listening stream sockets are closed and not used.
Result<std::vector<std::shared_ptr<Listener>>> InheritedListeners();

// Returns `inherited` when given, otherwise a new listener at `address`; then, when both file
// names are non-empty, adds TLS. Failures are logged at error level: a listener that cannot be
// opened gives null ("Cannot create listener: " + blank + error); certificate files that cannot
// be loaded leave the listener without TLS.
std::shared_ptr<Listener> CreateListener(const logger::Logger& log,
                                         std::shared_ptr<Listener> inherited,
                                         const std::string& address, const std::string& cert_file,
                                         const std::string& key_file);

// The listeners start-up opens for the addresses of the configuration. Each one is handed to the
// service that serves on it; the configuration itself holds only the addresses.
struct Listeners {
  std::shared_ptr<Listener> Module;   // `listen`; null when it could not be opened
  std::shared_ptr<Listener> Metrics;  // `metrics_server`; null when unset or not opened
  // One per `proxies` entry, in the same order; null where the address could not be opened.
  std::vector<std::shared_ptr<Listener>> Proxies;
  // How many of the above could not be opened (an unset metrics address is no failure).
  int Failures = 0;
};

// Opens the listeners of `config` (module, metrics when MetricsServer is set, each proxy) from
// inherited sockets and new ones. A failure to take over inherited sockets is logged and counts
// 1, and then nothing is opened.
Listeners MapListeners(const configuration::Config& config);

}  // namespace agent

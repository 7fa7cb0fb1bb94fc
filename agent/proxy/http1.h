#pragma once

// Client connections of a proxy: the TLS handshake when the listener has TLS, then HTTP/2 for
// clients that negotiated "h2" and HTTP/1.x for everyone else.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

namespace agent::proxy {

class Proxy;

// Serves one accepted connection until it ends. The socket's executor must run one handler at a
// time (a context run by one thread, or a strand of its own): everything of the connection runs
// there.
boost::asio::awaitable<void> ServeClient(std::shared_ptr<Proxy> proxy,
                                         boost::asio::generic::stream_protocol::socket socket,
                                         std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace agent::proxy

#pragma once

// HTTP/2 for proxy clients that negotiated "h2" over TLS: an nghttp2 server session driven from
// the connection's executor. Each stream is one request served by Proxy::ServeHTTP on a task of its
// own; request and response bodies stream with HTTP/2 flow control as back-pressure.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "agent/proxy/stream.h"

namespace agent::proxy {

class Proxy;
using ClientStream = AnyStream<boost::asio::generic::stream_protocol::socket>;

// Idle time (no open stream) after which an HTTP/2 connection is closed.
inline constexpr int kHttp2IdleSeconds = 120;

class Http2Session;

// Controls an HTTP/2 connection from outside its executor (graceful stop).
class Http2Control {
 public:
  // Sends GOAWAY: no new streams; the connection closes once its open streams have ended.
  void Drain();

 private:
  friend class Http2Session;
  friend boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<Proxy>, ClientStream&, std::string,
                                                 std::shared_ptr<Http2Control>);
  std::weak_ptr<Http2Session> session_;
};

// Serves `stream` (TLS, handshake done, "h2" negotiated) until the connection ends. Runs on the
// stream's executor; `control` may be used from that executor to drain the connection.
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<Proxy> proxy, ClientStream& stream,
                                        std::string peer, std::shared_ptr<Http2Control> control);

}  // namespace agent::proxy

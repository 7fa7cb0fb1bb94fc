#pragma once

// A byte stream over one socket, with or without a TLS layer chosen at run time, so that the
// HTTP code of the proxy is written once for plain and TLS connections on both sides (clients and
// backends).
//
// It models Asio's AsyncReadStream and AsyncWriteStream: Beast parsers and composed reads and
// writes work on it. Not thread-safe: one task (one connection's executor) uses it at a time.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ssl/stream.hpp>

namespace agent::proxy {

template <typename Socket>
class AnyStream {
 public:
  using executor_type = typename Socket::executor_type;
  using lowest_layer_type = Socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  // A plain stream on `socket`.
  explicit AnyStream(Socket socket) : plain_(std::move(socket)) {}
  // A TLS stream on `socket` with `context` (which must outlive the stream); the handshake is
  // still to be made.
  AnyStream(Socket socket, boost::asio::ssl::context& context)
      : tls_(std::make_unique<TlsStream>(std::move(socket), context)) {}

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return lowest_layer().get_executor(); }
  Socket& lowest_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  bool IsTls() const { return tls_ != nullptr; }
  // The TLS layer; null for a plain stream.
  TlsStream* Tls() { return tls_.get(); }

  // Both branches yield the same type for any one completion token (void for handlers, the
  // same awaitable type for use_awaitable), so the choice can be made at run time.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

  // Closes the socket at once (no TLS close_notify); pending operations complete with an error.
  void Close() {
    boost::system::error_code ec;
    lowest_layer().shutdown(Socket::shutdown_both, ec);
    lowest_layer().close(ec);
  }

 private:
  std::optional<Socket> plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace agent::proxy

/*
 * Runs a caller's handler behind a real loopback socket, so that client code can be tested over
 * the network stack and, when a certificate is given, over TLS. The constructor binds the port and
 * starts the accept thread; an accepted socket moves into its own thread, where the request is
 * read, recorded, passed to the handler and answered. One mutex guards the recorded requests and
 * the list of threads. The handler runs outside that mutex, so with parallel connections it must
 * cope with being called from several threads at once.
 */
#pragma once

// A small blocking HTTP/1.1 server for component tests: one thread accepts, one thread per
// connection, one request per connection. Plain or TLS (with a self-signed certificate made at
// run time for 127.0.0.1).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::client::testing {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A self-signed certificate for IP 127.0.0.1, PEM encoded.
struct TestCertificate {
  std::string CertPem;
  std::string KeyPem;

  // Subject and issuer are the same name and the certificate is signed with its own key, so
  // CertPem can serve both as the server's chain and as the root a client trusts.
  static TestCertificate Make() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starts an hour in the past, so a small clock difference cannot make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients match an IP address against the subject alternative name, and CA:TRUE lets the
    // certificate act as its own issuer.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      // X509_add_ext stores a copy, so this one still has to be freed here.
      X509_EXTENSION_free(ext);
    }
    // Comes after all fields and extensions are set, because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    TestCertificate out;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    out.CertPem.assign(data, n);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    out.KeyPem.assign(data, n);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }
};

class TestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit TestServer(Handler handler, const TestCertificate* tls = nullptr)
      : handler_(std::move(handler)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(boost::asio::buffer(tls->CertPem));
      ssl_->use_private_key(boost::asio::buffer(tls->KeyPem), boost::asio::ssl::context::pem);
    }
    // Started in the body, when all members exist: the loop uses mu_ and connections_, which are
    // declared after thread_.
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    // A blocking accept is not woken by close: connect once to let the loop see the flag.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }

  // The acceptor was bound to port 0, so the system chose a free port and this is how tests learn
  // it.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The connection made by the destructor ends here and is dropped without being served.
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  template <typename Stream>
  void Exchange(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit for request bodies to 64 MiB (64 << 20 bytes).
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    // A request that cannot be read in full is neither recorded nor answered.
    if (ec) return;
    Request req = parser.release();
    {
      // Recorded before the handler runs, so a client that has its answer will find its request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Response res = handler_(req);
    res.version(11);
    // Overrides what the handler chose, since a connection serves one request; prepare_payload
    // then sets the length header from the body.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void Serve(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    if (!ssl_) {
      Exchange(socket);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *ssl_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate during the handshake leaves no entry in requests().
    if (ec) return;
    Exchange(stream);
    stream.shutdown(ec);
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::thread> connections_;  // guarded by mu_
  std::vector<Request> requests_;       // guarded by mu_
};

inline Response Reply(unsigned status, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response res{static_cast<http::status>(status), 11};
  // set replaces a header of the same name, so the last of two duplicates wins.
  for (auto& [k, v] : headers) res.set(k, v);
  res.body() = std::move(body);
  return res;
}

}  // namespace agent::client::testing

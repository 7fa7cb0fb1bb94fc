#include "agent/proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/client/harvester.h"
#include "agent/proxy/gzip.h"
#include "agent/router/router.h"
#include "agent/server/agent.h"
#include "agent/tests/client/test_support.h"
#include "agent/tests/support/certificate.h"
#include "agent/tests/support/h2_client.h"
#include "agent/tests/support/loopback.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int ConnectTo(int port) { return agent::testing::ConnectToLoopback(port); }

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (or 10 s pass).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one response: the head, then a Content-Length body or chunks up to the last one.
std::string ReadResponse(int fd, std::string& pending) {
  char buf[16384];
  auto more = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::exchange(pending, "");
  }
  std::string head = pending.substr(0, end + 4);
  std::size_t total = end + 4;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
    total += std::stoul(lower.substr(cl + 16));
    while (pending.size() < total && more()) {
    }
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t last;
    while ((last = pending.find("\r\n0\r\n\r\n", end)) == std::string::npos && more()) {
    }
    total = last == std::string::npos ? pending.size() : last + 7;
  }
  total = std::min(total, pending.size());
  std::string out = pending.substr(0, total);
  pending.erase(0, total);
  return out;
}

// The body of a whole response, chunks joined.
std::string BodyOf(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  std::string body = response.substr(end + 4);
  if (response.substr(0, end).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

std::string Exchange(int port, std::string_view request) {
  int fd = ConnectTo(port);
  if (fd < 0) return "<connect failed>";
  SendAll(fd, request);
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

// A backend on 127.0.0.1 whose answers come from a function of the request head (with its body)
// and the number of requests seen on the connection so far. An answer ending in "<close>" (the
// marker is not sent) closes the connection after it; an empty answer closes it at once. What
// follows a "<pause>" marker is sent 50 ms after what precedes it.
class ScriptedBackend {
 public:
  using Answer = std::function<std::string(const std::string& request, int nthOnConnection)>;

  explicit ScriptedBackend(Answer answer) : answer_(std::move(answer)) {
    listen_ = agent::testing::ListenOnLoopback(&port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedBackend() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (true) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string pending;
    char buf[16384];
    for (int nth = 0;; ++nth) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t total = end + 4;
      std::string lower = pending.substr(0, total);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
        total += std::stoul(lower.substr(cl + 16));
      } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        while (pending.find("0\r\n\r\n", end) == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          pending.append(buf, static_cast<std::size_t>(n));
        }
        total = pending.find("0\r\n\r\n", end) + 5;
      }
      while (pending.size() < total) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string request = pending.substr(0, std::min(total, pending.size()));
      pending.erase(0, request.size());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string answer = answer_(request, nth);
      bool close = answer.empty();
      if (answer.size() >= 7 && answer.compare(answer.size() - 7, 7, "<close>") == 0) {
        answer.resize(answer.size() - 7);
        close = true;
      }
      if (std::size_t pause = answer.find("<pause>"); pause != std::string::npos) {
        SendAll(fd, answer.substr(0, pause));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer.erase(0, pause + 7);
      }
      SendAll(fd, answer);
      if (close) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
      }
    }
  }

  Answer answer_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// A backend that holds every request without answering until the object goes (also when a test
// stops at a failed assertion: its workers could not be joined otherwise).
class StalledBackend {
 public:
  StalledBackend()
      : backend_([this](const std::string&, int) {
          while (!release_) usleep(10 * 1000);
          return std::string();
        }) {}
  ~StalledBackend() { release_ = true; }

  int port() const { return backend_.port(); }
  // Sends `request` to the proxy on `proxy_port` over a new connection and waits (up to five
  // seconds) until the request reached the backend. Returns the connection.
  int Hold(int proxy_port, std::string_view request) {
    int fd = ConnectTo(proxy_port);
    SendAll(fd, request);
    for (int i = 0; i < 500 && backend_.requests().empty(); ++i) usleep(10 * 1000);
    return fd;
  }
  std::size_t held() { return backend_.requests().size(); }

 private:
  std::atomic<bool> release_{false};
  ScriptedBackend backend_;
};

std::string Ok(std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

constexpr char kRules[] = R"({"hydra:member":[
  {"id":"old","source":{"path":"/old"},"target":"/new","redirect_code":301,"rank":1},
  {"id":"gone","source":{"path":"/gone"},"redirect_code":410,"rank":1},
  {"id":"teapot","source":{"path":"/missing","response_status_codes":[404]},"redirect_code":418,"rank":1},
  {"id":"moved-page","source":{"path":"/moved-page"},"target":"/new","redirect_code":302,"rank":1,
   "body_filters":[{"action":"append_child","element_tree":["html","body"],"value":"<p>added</p>"}]},
  {"id":"page","source":{"path":"/page"},"rank":1,
   "header_filters":[{"action":"override","header":"Cache-Control","value":"no-store"}],
   "body_filters":[{"action":"append_child","element_tree":["html","body"],"value":"<p>added</p>"}]}
]})";

class ProxyTest : public ::testing::Test {
 protected:
  void Start(int backendPort, bool preserveHost = false, std::string scheme = "http") {
    router_ = router::ProjectRouter::NewRouter("k", dir_ / "k", false, 0, logger::Logger());
    router_->Update("", kRules, true);
    harvester_ = client::NewHarvester("t", false, logger::Logger(), client::testing::AsApi(api_),
                                      true, background_.get_executor());
    agent_ = std::make_shared<server::Agent>(router_, nullptr, harvester_, "k");
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().text();
    if (tls_) *listener = (*listener)->WithTls(tls_);
    std::string address = (*listener)->LocalAddress();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
    proxy_ = Proxy::NewProxy({*listener,
                              {scheme, fmt::format("127.0.0.1:{}", backendPort)},
                              agent_,
                              log_.Make(),
                              "test-proxy",
                              preserveHost,
                              true,
                              headerTimeout_,
                              idleTimeout_},
                             io_);
    proxy_->Run();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    background_.join();
  }

  agent::testing::TempDir dir_;
  client::testing::LogCapture log_;
  std::shared_ptr<client::testing::MockApi> api_ =
      std::make_shared<::testing::NiceMock<client::testing::MockApi>>();
  boost::asio::thread_pool background_{1};
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<router::ProjectRouter> router_;
  std::shared_ptr<client::Harvester> harvester_;
  std::shared_ptr<server::Agent> agent_;
  std::shared_ptr<Proxy> proxy_;
  int port_ = 0;
  std::chrono::milliseconds headerTimeout_ = kHeaderTimeout;
  std::chrono::milliseconds idleTimeout_ = kIdleTimeout;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // set before Start: the listener serves TLS

  // Makes the listener serve TLS (and so HTTP/2) with a certificate made for the test.
  void UseTls() {
    ASSERT_TRUE(agent::testing::WriteSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem"));
    auto tls = MakeTlsContext(dir_ / "cert.pem", dir_ / "key.pem");
    ASSERT_TRUE(tls) << tls.error().text();
    tls_ = *tls;
  }
};

TEST_F(ProxyTest, RedirectsAndGonePagesAreAnsweredWithoutTheBackend) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("backend"); });
  Start(backend.port());
  std::string moved =
      Exchange(port_, "GET /old HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(moved, ::testing::StartsWith("HTTP/1.1 301 Moved Permanently\r\n"));
  EXPECT_THAT(moved, HasSubstr("\r\nLocation: /new\r\n"));
  EXPECT_THAT(moved, HasSubstr("\r\nX-Mavlen-Ruleids: old\r\n"));
  EXPECT_THAT(moved, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(moved, HasSubstr("<title>Moved Permanently</title>"));
  EXPECT_THAT(moved, HasSubstr("<center><h1>Moved Permanently</h1></center>"));
  std::string gone =
      Exchange(port_, "GET /gone HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(gone, ::testing::StartsWith("HTTP/1.1 410 Gone\r\n"));
  EXPECT_THAT(gone, HasSubstr("<title>Gone</title>"));
  EXPECT_EQ(backend.connections(), 0);
  EXPECT_GT(harvester_->Len(), 0u);  // both log entries were handed over
}

// The page of a direct answer for a reason phrase.
std::string PageOf(std::string_view reason, std::string_view bodyEnd = "") {
  return fmt::format(
      "\n<html>\n\t<head><title>{0}</title></head>\n\t<body>\n\t\t<center><h1>{0}</h1></center>"
      "\n\t{1}</body>\n</html>\n",
      reason, bodyEnd);
}

// `response` with the value of its Date header replaced by "-".
std::string WithoutDate(std::string response) {
  std::size_t date = response.find("\r\nDate: ");
  if (date == std::string::npos) return response;
  std::size_t end = response.find("\r\n", date + 2);
  return response.replace(date + 8, end - date - 8, "-");
}

TEST_F(ProxyTest, DirectAnswersOnOneKeptAliveConnectionAreExactToTheByte) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("backend"); });
  Start(backend.port());
  const std::string moved = PageOf("Moved Permanently");
  const std::string found = PageOf("Found", "<p>added</p>");
  const std::string gone = PageOf("Gone");
  struct Case {
    const char* name;
    std::string request;
    std::string response;  // Date value as "-"
  };
  const Case cases[] = {
      {"redirect", "GET /old HTTP/1.1\r\nHost: shop\r\n\r\n",
       fmt::format("HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nX-Mavlen-Ruleids: old\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nDate: -\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   moved.size(), moved)},
      {"gone, HTTP/1.0 kept alive",
       "GET /gone HTTP/1.0\r\nHost: shop\r\nConnection: keep-alive\r\n\r\n",
       fmt::format("HTTP/1.1 410 Gone\r\nX-Mavlen-Ruleids: gone\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nDate: -\r\nContent-Length: {}\r\n"
                   "Connection: keep-alive\r\n\r\n{}",
                   gone.size(), gone)},
      {"redirect whose page a body filter changes",
       "GET /moved-page HTTP/1.1\r\nHost: shop\r\n\r\n",
       fmt::format("HTTP/1.1 302 Found\r\nLocation: /new\r\nX-Mavlen-Ruleids: moved-page\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nDate: -\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   found.size(), found)},
      {"the first redirect again", "GET /old HTTP/1.1\r\nHost: shop\r\n\r\n",
       fmt::format("HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nX-Mavlen-Ruleids: old\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nDate: -\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   moved.size(), moved)},
      // Last: the head tells a length that no body follows, so the response ends with the close.
      {"head of a redirect", "HEAD /old HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n",
       fmt::format("HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nX-Mavlen-Ruleids: old\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nDate: -\r\n"
                   "Content-Length: {}\r\nConnection: close\r\n\r\n",
                   moved.size())},
  };
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  std::string pending;
  for (const Case& c : cases) {
    SendAll(fd, c.request);
    EXPECT_EQ(WithoutDate(ReadResponse(fd, pending)), c.response) << c.name;
  }
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  EXPECT_EQ(backend.connections(), 0);
}

TEST_F(ProxyTest, ForwardsWithForwardingHeadersAndAppliesTheActionToTheResponse) {
  ScriptedBackend backend([](const std::string& req, int) {
    if (req.starts_with("GET /missing")) return Ok("nothing here").replace(9, 6, "404 NF");
    return Ok("<html><body><p>hi</p></body></html>",
              "Content-Type: text/html\r\nCache-Control: max-age=60\r\n");
  });
  Start(backend.port());
  std::string page =
      Exchange(port_,
               "GET /page HTTP/1.1\r\nHost: shop.example:8080\r\nConnection: close\r\n"
               "X-Forwarded-For: 9.9.9.9\r\n\r\n");
  EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("\r\nCache-Control: no-store\r\n"));
  EXPECT_THAT(page, Not(HasSubstr("max-age")));
  EXPECT_THAT(page, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(page, Not(HasSubstr("Content-Length")));
  EXPECT_EQ(BodyOf(page), "<html><body><p>hi</p><p>added</p></body></html>");

  ASSERT_EQ(backend.requests().size(), 1u);
  const std::string sent = backend.requests()[0];
  EXPECT_THAT(sent, ::testing::StartsWith("GET /page HTTP/1.1\r\n"));
  EXPECT_THAT(sent, HasSubstr(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", backend.port())));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Forwarded-Host: shop.example:8080\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Forwarded-Port: 8080\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Forwarded-Proto: http\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Real-Ip: 127.0.0.1\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Forwarded-For: 9.9.9.9, 127.0.0.1\r\n"));
  EXPECT_THAT(sent, Not(HasSubstr("Connection: close")));

  // A rule that replaces the backend's 404 keeps the backend's body.
  std::string teapot =
      Exchange(port_, "GET /missing HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(teapot, ::testing::StartsWith("HTTP/1.1 418 I'm a teapot\r\n"));
  EXPECT_THAT(teapot, HasSubstr("nothing here"));
}

TEST_F(ProxyTest, PreserveHostSendsTheClientsHost) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  Start(backend.port(), /*preserveHost=*/true);
  Exchange(port_, "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_THAT(backend.requests()[0], HasSubstr("\r\nHost: shop.example\r\n"));
}

TEST_F(ProxyTest, BackendConnectionsAreKeptAliveAndAClosedOneIsNotReused) {
  // The backend answers two requests per connection, closing after the second without saying so.
  ScriptedBackend backend(
      [](const std::string&, int nth) { return nth == 1 ? Ok("b") + "<close>" : Ok("a"); });
  Start(backend.port());
  int fd = ConnectTo(port_);
  std::string pending;
  for (int i = 0; i < 6; ++i) {
    SendAll(fd, "GET /x HTTP/1.1\r\nHost: shop\r\n\r\n");
    std::string r = ReadResponse(fd, pending);
    ASSERT_THAT(r, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    // Give the backend's close time to arrive before the next request looks at the pool.
    if (i % 2 == 1) usleep(100 * 1000);
  }
  ::close(fd);
  EXPECT_EQ(backend.connections(), 3);
  EXPECT_EQ(backend.requests().size(), 6u);
}

// A backend that closes every kept-alive connection after one answer without saying so. A request
// that may be retried meets such a connection while the close is still on its way (it is reused
// without a check) and is retried once on a new one, whose connections are all checked: also
// when the pool holds several closed ones. A request with a body is never sent twice.
TEST_F(ProxyTest, ConnectionsTheBackendClosedCostNoAnswer) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("a") + "<close>"; });
  Start(backend.port());

  // One client: each request meets the connection the previous answer came on.
  int fd = ConnectTo(port_);
  std::string pending;
  for (int i = 0; i < 4; ++i) {
    SendAll(fd, "GET /x HTTP/1.1\r\nHost: shop\r\n\r\n");
    std::string r = ReadResponse(fd, pending);
    ASSERT_THAT(r, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }

  // Several clients at once leave several closed connections in the pool.
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([this] {
      EXPECT_THAT(Exchange(port_, "GET /y HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n"),
                  ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    });
  }
  for (auto& t : clients) t.join();
  usleep(20 * 1000);
  SendAll(fd, "GET /z HTTP/1.1\r\nHost: shop\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  // Requests with a body: the pooled connection is checked first (the close has arrived).
  for (int i = 0; i < 3; ++i) {
    usleep(50 * 1000);
    SendAll(fd, "POST /p HTTP/1.1\r\nHost: shop\r\nContent-Length: 2\r\n\r\nhi");
    std::string r = ReadResponse(fd, pending);
    ASSERT_THAT(r, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
  ::close(fd);

  std::vector<std::string> seen = backend.requests();
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& r) { return r.starts_with("POST /p "); }),
            3);
  EXPECT_EQ(backend.connections(), 12);
}

TEST_F(ProxyTest, BytesABackendSendsUnaskedAreNeverTakenForTheNextAnswer) {
  // The first answer on a connection is followed, a little later, by a whole second response
  // nobody asked for. A pooled connection holding it must not carry the next request.
  ScriptedBackend backend([](const std::string& request, int) {
    if (request.starts_with("GET /a ")) return Ok("first") + "<pause>" + Ok("stray");
    return Ok(request.substr(4, 2));
  });
  Start(backend.port());

  int fd = ConnectTo(port_);
  std::string pending;
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: shop\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::HasSubstr("\r\nfirst\r\n"));
  usleep(120 * 1000);  // the unasked bytes have arrived; the connection is still young
  SendAll(fd, "GET /b HTTP/1.1\r\nHost: shop\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::HasSubstr("\r\n/b\r\n"));
  ::close(fd);
  EXPECT_EQ(backend.connections(), 2);
}

TEST_F(ProxyTest, FailuresToForwardAnswerWithTheirStatus) {
  // Nothing listens on the backend port: connection refused.
  int unused;
  {
    ScriptedBackend probe([](const std::string&, int) { return std::string(); });
    unused = probe.port();
  }
  Start(unused);
  std::string refused = Exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(refused, ::testing::EndsWith("\r\n\r\nBad Gateway"));
  EXPECT_THAT(log_.All(), HasSubstr("[proxy] cannot forward request:"));
  EXPECT_EQ(harvester_->Len(), 0u);
}

TEST_F(ProxyTest, BackendsThatMisbehaveCostOnlyTheirOwnResponse) {
  ScriptedBackend backend([](const std::string& req, int) -> std::string {
    if (req.starts_with("GET /silent")) return "";  // closes without answering
    if (req.starts_with("GET /short"))
      return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc<close>";
    if (req.starts_with("GET /badgzip")) {
      // A gzip header followed by a block of an invalid type.
      return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
             std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10) + std::string(10, '\xff');
    }
    if (req.starts_with("GET /nocontent")) return "HTTP/1.1 204 No Content\r\n\r\n";
    if (req.starts_with("GET /notmodified"))
      return "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n";
    if (req.starts_with("GET /early")) return "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after");
    if (req.starts_with("GET /garbage")) return "SPDY/9 what\r\n\r\n<close>";
    return Ok("fine");
  });
  Start(backend.port());
  auto get = [&](std::string_view path) {
    return Exchange(port_,
                    fmt::format("GET {} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", path));
  };
  EXPECT_THAT(get("/silent"), ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  std::string cut = get("/short");
  EXPECT_THAT(cut, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(cut, Not(HasSubstr("\r\n0\r\n\r\n")));  // the client can tell the body is cut
  std::string gz = get("/badgzip");
  EXPECT_THAT(gz, Not(HasSubstr("\r\n0\r\n\r\n")));
  std::string none = get("/nocontent");
  EXPECT_THAT(none, ::testing::StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(none, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(none, ::testing::EndsWith("\r\n\r\n"));
  std::string nm = get("/notmodified");
  EXPECT_THAT(nm, ::testing::StartsWith("HTTP/1.1 304 Not Modified\r\n"));
  EXPECT_THAT(nm, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(BodyOf(get("/early")), "after");
  EXPECT_THAT(get("/garbage"), ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  std::string head = Exchange(port_, "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(BodyOf(get("/after-all-that")), "fine");
}

// A body that breaks is logged once, by the first stage of the pipeline that sees the failure,
// whatever stages it passes on its way up (filter, gzip decompressor and compressor).
TEST_F(ProxyTest, ABrokenBackendBodyIsLoggedOnce) {
  const std::string gzipStart("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  ScriptedBackend backend([&gzipStart](const std::string& req, int) -> std::string {
    if (req.starts_with("GET /short"))
      return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc<close>";
    if (req.starts_with("GET /badgzip") || req.starts_with("GET /page")) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
             "Content-Length: 20\r\n\r\n" +
             gzipStart + std::string(10, '\xff');
    }
    return Ok("fine");
  });
  Start(backend.port());
  struct Case {
    const char* path;
    const char* failure;
  } cases[] = {
      {"/short", "read backend body: unexpected EOF"},  // no gzip
      {"/badgzip", "gzip: invalid block type"},         // gzip, no body filter
      {"/page", "gzip: invalid block type"},            // gzip and a body filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t logged = log_.All().size();
    std::string answer = Exchange(
        port_, fmt::format("GET {} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", c.path));
    EXPECT_THAT(answer, Not(HasSubstr("\r\n0\r\n\r\n")));
    std::string lines;
    for (int i = 0; i < 200 && lines.find(c.failure) == std::string::npos; ++i) {
      usleep(10 * 1000);
      lines = log_.All().substr(logged);
    }
    usleep(50 * 1000);
    lines = log_.All().substr(logged);
    std::size_t count = 0;
    for (std::size_t at = lines.find(c.failure); at != std::string::npos;
         at = lines.find(c.failure, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << lines;
    EXPECT_THAT(lines, HasSubstr("level=error")) << lines;
  }
}

TEST_F(ProxyTest, AmbiguousOrOversizedRequestsAreRefusedAndTheConnectionClosed) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  Start(backend.port());
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "abc",
       "400"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"other coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "400"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"bad request line", "GET\r\n\r\n", "400"},
      {"headers too large",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "431"},
      {"never-ending header", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x'), "431"},
      {"target too long",
       "GET /" + std::string(kMaxRequestTargetBytes, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414"},
  };
  for (const Case& c : cases) {
    std::string got = Exchange(port_, c.request);
    EXPECT_THAT(got, ::testing::StartsWith(fmt::format("HTTP/1.1 {} ", c.status))) << c.name;
    EXPECT_THAT(got, HasSubstr("Connection: close")) << c.name;
  }
  EXPECT_EQ(backend.requests().size(), 0u);
  // The proxy goes on serving, a target at the bound included.
  EXPECT_THAT(Exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(Exchange(port_, "GET /" + std::string(kMaxRequestTargetBytes - 1, 'p') +
                                  " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(ProxyTest, RequestBodiesStreamToTheBackendInTheirFraming) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("got it"); });
  Start(backend.port());
  Exchange(
      port_,
      "POST /a?q=1&r HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  Exchange(port_,
           "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("POST /a?q=1&r HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Length: 5\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\nhello"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(requests[1], ::testing::EndsWith("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
}

// Whether the peer closed `fd` within `limit` (false when it is still open then).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ProxyTest, ChunkLinesAndTrailersPastTheHeaderBoundEndTheRequest) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  Start(backend.port());
  const std::string head =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent once after the head
    std::string more;   // then sent again and again, and never the line end that would finish
  };
  const Case cases[] = {
      {"chunk extension", "5;ext=", std::string(4096, 'x')},
      {"trailer section", "0\r\n", "X-Trailer: " + std::string(4000, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    int fd = ConnectTo(port_);
    SendAll(fd, head + c.start);
    // 1 MiB at most: the proxy must give up long before.
    bool closed = false;
    for (int i = 0; i < 256 && !closed; ++i) {
      SendAll(fd, c.more);
      closed = ClosedWithin(fd, std::chrono::milliseconds(i < 32 ? 0 : 5));
    }
    EXPECT_TRUE(closed) << c.name << ": 1 MiB of one line was taken in";
    ::close(fd);
  }
  // The proxy goes on serving.
  EXPECT_THAT(Exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(ProxyTest, ABackendChunkLinePastTheHeaderBoundEndsTheResponse) {
  // A chunked answer whose chunk line never ends, and a backend that then waits.
  ScriptedBackend backend([](const std::string&, int) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" +
           std::string(4 << 20, 'x');
  });
  Start(backend.port());
  int fd = ConnectTo(port_);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(5)))
      << "the proxy still waits for the end of a 4 MiB chunk line";
  ::close(fd);
}

TEST_F(ProxyTest, ClientsAreClosedAtTheirTimeOutsAndOnlyThen) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  headerTimeout_ = std::chrono::milliseconds(500);
  idleTimeout_ = std::chrono::milliseconds(3000);
  Start(backend.port());

  // Headers that keep trickling in but never end: the header time-out counts from the first
  // byte, not from the last.
  int slow = ConnectTo(port_);
  SendAll(slow, "GET / HTTP/1.1\r\nHost: a\r\n");
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    SendAll(slow, "X-Slow: 1\r\n");
    closed = ClosedWithin(slow, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "a client trickling headers for 10 s was never closed";
  ::close(slow);

  // A kept-alive connection idle for longer than the header time-out (but less than the idle
  // one) is still served; then, idle again, it is closed.
  int fd = ConnectTo(port_);
  std::string pending;
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_FALSE(ClosedWithin(fd, std::chrono::milliseconds(1500)));
  SendAll(fd, "GET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::milliseconds(10000)));
  ::close(fd);
}

TEST_F(ProxyTest, StopClosesIdleConnectionsAndEndsServing) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  Start(backend.port());
  int fd = ConnectTo(port_);
  std::string pending;
  SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(ReadResponse(fd, pending), ::testing::StartsWith("HTTP/1.1 200 OK"));
  proxy_->Stop();  // the kept-alive connection is idle: closed at once
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  EXPECT_THAT(log_.All(), HasSubstr("[proxy] stopping server proxy"));
  EXPECT_THAT(log_.All(), HasSubstr("[proxy] cannot serve http: http: Server closed"));
  // An orderly stop is not an error.
  EXPECT_THAT(log_.All(), Not(HasSubstr("level=error msg=\"[proxy] cannot serve http")));
  EXPECT_THAT(log_.All(), Not(HasSubstr("cannot gracefully shut down")));
  EXPECT_EQ(ConnectTo(port_), -1);
}

TEST_F(ProxyTest, AClientThatLeavesWhileTheBackendThinksCancelsTheExchange) {
  StalledBackend backend;
  Start(backend.port());
  int fd = backend.Hold(port_, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(backend.held(), 1u);
  ::close(fd);
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged =
        log_.All().find("[proxy] cannot forward request: context canceled") != std::string::npos;
    if (!logged) usleep(10 * 1000);
  }
  EXPECT_TRUE(logged) << log_.All();
}

TEST_F(ProxyTest, StopEndsARequestWhoseBackendNeverAnswersAfterTheGrace) {
  StalledBackend backend;
  Start(backend.port());
  int fd = backend.Hold(port_, "GET /never HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(backend.held(), 1u);
  proxy_->Stop();  // returns: the open request is cut after the grace period
  EXPECT_THAT(log_.All(), HasSubstr("cannot gracefully shut down the server"));
  EXPECT_THAT(log_.All(), HasSubstr("[proxy] cannot forward request: context canceled"));
  EXPECT_THAT(log_.All(), Not(HasSubstr("still wait for their backend")));
  EXPECT_EQ(ReadToEnd(fd), "");  // closed without an answer
  ::close(fd);
}

namespace hpack = agent::testing::hpack;
using agent::testing::H2Client;

TEST_F(ProxyTest, Http2HeaderBlocksPastTheBoundAreRefusedWith431OrReset) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  UseTls();
  Start(backend.port());
  H2Client client(port_);
  ASSERT_TRUE(client.ok());

  // Many fields, each one spelled out: 70 KiB on the wire.
  std::string spelled = hpack::GetRequest("/spelled");
  for (int i = 0; i < 70; ++i) {
    hpack::Literal(spelled, fmt::format("x-f{}", i), std::string(1000, 'v'));
  }
  // A few bytes on the wire that the header table expands: one 4,000-byte field remembered, then
  // named again by its index, one byte each time.
  auto expanded = [](std::string_view path, int times) {
    std::string block = hpack::GetRequest(path);
    hpack::Literal(block, "x-big", std::string(4000, 'v'), true);
    for (int i = 0; i < times; ++i) hpack::Indexed(block, 62);
    return block;
  };

  ASSERT_TRUE(client.SendHeaders(1, spelled, true));
  EXPECT_EQ(client.Status(1), 431);
  ASSERT_TRUE(client.SendHeaders(3, expanded("/expanded", 20), true));  // 80 KB of fields
  std::string refused;
  EXPECT_EQ(client.Status(3, &refused), 431);
  EXPECT_EQ(refused, "Request Header Fields Too Large");
  // 8 MB of fields from 6 KB: reset without an answer, not decoded in full.
  ASSERT_TRUE(client.SendHeaders(5, expanded("/amplified", 2000), true));
  EXPECT_EQ(client.Status(5), 0);
  // Only the refused streams end: the connection serves on, and so does the table it keeps.
  std::string body;
  ASSERT_TRUE(client.SendHeaders(7, hpack::GetRequest("/fine"), true));
  EXPECT_EQ(client.Status(7, &body), 200);
  EXPECT_EQ(body, "x");
  std::string near = hpack::GetRequest("/near");
  for (int i = 0; i < 10; ++i) hpack::Indexed(near, 62);  // 40 KB: within the bound
  ASSERT_TRUE(client.SendHeaders(9, near, true));
  EXPECT_EQ(client.Status(9), 200);
  // A path past the target bound: 414 for that stream, as an HTTP/1.1 connection answers.
  const std::string long_path = "/" + std::string(kMaxRequestTargetBytes, 'p');
  ASSERT_TRUE(client.SendHeaders(11, hpack::GetRequest(long_path), true));
  std::string too_long;
  EXPECT_EQ(client.Status(11, &too_long), 414);
  EXPECT_EQ(too_long, "Request URI Too Long");
  ASSERT_TRUE(client.SendHeaders(13, hpack::GetRequest("/after"), true));
  EXPECT_EQ(client.Status(13), 200);

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("GET /fine HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], ::testing::StartsWith("GET /near HTTP/1.1\r\n"));
  EXPECT_THAT(requests[2], ::testing::StartsWith("GET /after HTTP/1.1\r\n"));
}

TEST_F(ProxyTest, Http2StreamsTheClientResetBeforeTheirAnswerAreNotForwarded) {
  ScriptedBackend backend([](const std::string&, int) {
    usleep(100 * 1000);
    return Ok("x");
  });
  UseTls();
  Start(backend.port());
  H2Client client(port_);
  ASSERT_TRUE(client.ok());
  // Streams opened and reset at once, all in one write: each would otherwise cost a backend
  // exchange, beyond the streams the client may have open at a time.
  std::string burst;
  for (std::uint32_t id = 1; id < 200; id += 2) {
    burst += H2Client::Encode(H2Client::kHeaders, H2Client::kEndStream | H2Client::kEndHeaders, id,
                              hpack::GetRequest("/reset"));
    burst += H2Client::Encode(H2Client::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  }
  ASSERT_TRUE(client.Write(burst));
  std::string body;
  ASSERT_TRUE(client.SendHeaders(201, hpack::GetRequest("/fine"), true));
  EXPECT_EQ(client.Status(201, &body), 200);
  EXPECT_EQ(body, "x");
  usleep(200 * 1000);
  std::size_t reset = 0;
  for (const std::string& r : backend.requests()) reset += r.starts_with("GET /reset ") ? 1 : 0;
  EXPECT_EQ(reset, 0u);
}

// A body larger than what the proxy queues per stream, to a client that reads slower than the
// backend sends: the queue drains and refills many times over, and every byte arrives once, in
// order (the body numbers its lines).
TEST_F(ProxyTest, Http2BodiesLargerThanTheQueueArriveWholeAtTheClientsPace) {
  std::string page;
  for (int i = 0; page.size() < (3u << 20); ++i) page += fmt::format("{:09}\n", i);
  ScriptedBackend backend([&page](const std::string&, int) { return Ok(page); });
  UseTls();
  Start(backend.port());
  H2Client client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.SendHeaders(1, hpack::GetRequest("/big"), true));
  std::string got;
  std::size_t sinceNap = 0;
  bool end = false;
  while (!end) {
    std::optional<H2Client::Frame> f = client.Read();
    ASSERT_TRUE(f) << "stalled after " << got.size() << " bytes";
    if (f->stream != 1 || f->type != H2Client::kData) continue;
    end = (f->flags & H2Client::kEndStream) != 0;
    got += f->payload;
    const auto n = static_cast<std::uint32_t>(f->payload.size());
    if (n == 0) continue;
    const std::string increment{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
    ASSERT_TRUE(client.Send(H2Client::kWindowUpdate, 0, 0, increment));
    ASSERT_TRUE(client.Send(H2Client::kWindowUpdate, 0, 1, increment));
    if ((sinceNap += n) >= 128 * 1024) {
      sinceNap = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_EQ(got.size(), page.size());
  EXPECT_TRUE(got == page);
}

// Streams share what the connection may queue: with every stream's window shut, the client reads
// one stream at a time while the others wait with their bodies only partly queued. Each body
// arrives whole and in order, none is held back by the streams that stall (the share of a stream
// shrinks as others open and grows again as they end).
TEST_F(ProxyTest, Http2StreamsThatStallDoNotHoldBackTheStreamTheClientReads) {
  constexpr std::uint32_t kStreams = 24;
  auto page = [](const std::string& path) {
    std::string body;
    for (int i = 0; body.size() < (512u << 10); ++i) body += fmt::format("{}:{:09}\n", path, i);
    return body;
  };
  ScriptedBackend backend([&page](const std::string& request, int) {
    const std::size_t start = request.find(' ') + 1;
    return Ok(page(request.substr(start, request.find(' ', start) - start)));
  });
  UseTls();
  Start(backend.port());
  H2Client client(port_);
  ASSERT_TRUE(client.ok());
  // SETTINGS_INITIAL_WINDOW_SIZE 0: no stream may be sent DATA until its window is opened.
  ASSERT_TRUE(client.Send(H2Client::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)));
  std::string burst;
  for (std::uint32_t k = 0; k < kStreams; ++k) {
    burst += H2Client::Encode(H2Client::kHeaders, H2Client::kEndStream | H2Client::kEndHeaders,
                              2 * k + 1, hpack::GetRequest(fmt::format("/s{}", k)));
  }
  ASSERT_TRUE(client.Write(burst));
  auto window = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  // The last stream is read first, then the others from the first on.
  std::vector<std::uint32_t> order{kStreams - 1};
  for (std::uint32_t k = 0; k + 1 < kStreams; ++k) order.push_back(k);
  for (std::uint32_t k : order) {
    const std::uint32_t id = 2 * k + 1;
    ASSERT_TRUE(client.Send(H2Client::kWindowUpdate, 0, id, window(64 * 1024)));
    std::string got;
    bool end = false;
    while (!end) {
      std::optional<H2Client::Frame> f = client.Read();
      ASSERT_TRUE(f) << "stream " << k << " stalled after " << got.size() << " bytes";
      if (f->type != H2Client::kData) continue;
      ASSERT_EQ(f->stream, id) << "DATA on a stream whose window is shut";
      end = (f->flags & H2Client::kEndStream) != 0;
      got += f->payload;
      const auto n = static_cast<std::uint32_t>(f->payload.size());
      if (n == 0) continue;
      ASSERT_TRUE(client.Send(H2Client::kWindowUpdate, 0, 0, window(n)));
      if (!end) {
        ASSERT_TRUE(client.Send(H2Client::kWindowUpdate, 0, id, window(n)));
      }
    }
    const std::string want = page(fmt::format("/s{}", k));
    ASSERT_EQ(got.size(), want.size()) << "stream " << k;
    EXPECT_TRUE(got == want) << "stream " << k;
  }
}

TEST_F(ProxyTest, Http2HeaderBlocksThatNeverEndAreClosedAtTheHeaderTimeOut) {
  ScriptedBackend backend([](const std::string&, int) { return Ok("x"); });
  headerTimeout_ = std::chrono::milliseconds(500);
  UseTls();
  Start(backend.port());

  // HEADERS without END_HEADERS, and no CONTINUATION ever: the connection can do nothing else.
  H2Client stalled(port_, std::chrono::milliseconds(100));
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Send(H2Client::kHeaders, H2Client::kEndStream, 1, hpack::GetRequest("/")));
  // A connection whose request was read in time is not closed by that time-out.
  H2Client served(port_, std::chrono::milliseconds(100));
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served.SendHeaders(1, hpack::GetRequest("/"), true));
  EXPECT_EQ(served.Status(1), 200);

  EXPECT_TRUE(stalled.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(served.ClosedWithin(std::chrono::milliseconds(1000)));
  EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace agent::proxy

/*
 * Drives the metrics HTTP server over real sockets, with raw request bytes from a blocking client
 * on the test's thread while the server runs on an event loop in another. Each test prepares
 * agents, counters and options first, then calls StartServer, and checks the responses, the log
 * and whether the connection stays open. The tests go from content and format negotiation to
 * connection handling: keep-alive, body draining, malformed input, time-outs and shutdown. Every
 * case runs once over TCP and once over a Unix socket.
 */
#include "agent/metrics/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/host_port.h"
#include "agent/listener.h"
#include "agent/server/server.h"
#include "agent/tests/metrics/metrics_fixture.h"

namespace agent::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using logger::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ClientResponse = http::response<http::string_body>;

// A blocking HTTP client on one connection. Reads give up after 10 s, so that a server that
// never answers fails the test instead of hanging it.
class Client {
 public:
  // A leading slash marks a Unix socket path; anything else is split as host and port. The host
  // must be a numeric address, since make_address does not resolve names.
  explicit Client(const std::string& address) : socket_(io_) {
    if (address.starts_with("/")) {
      socket_.connect(asio::local::stream_protocol::endpoint(address));
    } else {
      Result<HostPort> hp = SplitHostPort(address);
      asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->Host),
                                 static_cast<unsigned short>(std::stoi(hp->Port)));
      socket_.connect(ep);
    }
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Writes all the bytes as given and waits for no answer, so tests can send half a head or text
  // that is not HTTP.
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The next response; nothing when the connection ends (or stalls) first.
  std::optional<ClientResponse> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // 64 MiB, above Beast's default limit for response bodies.
    parser.body_limit(64 << 20);
    // A HEAD response carries a Content-Length but no body. Without the skip the parser would wait
    // for bytes that never come.
    parser.skip(head);
    boost::system::error_code ec;
    // buffer_ is a member because a read may take in bytes beyond this response; they must be
    // there for the next call.
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // For requests that must be answered: a missing response throws, which fails the test. Use Send
  // and Read where the connection may end instead.
  ClientResponse Get(std::string_view request) {
    Send(request);
    std::optional<ClientResponse> r = Read();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }

  // True once the server has closed the connection (EOF or reset), false when it stays open
  // past the read time-out or sends something.
  bool ServerClosed() {
    // Reads from the socket itself, past buffer_, so call it only after earlier responses have
    // been read in full. A byte that does arrive is consumed and lost.
    char c;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    if (n > 0) return false;
    // A reset counts too, because TCP may report one when the server closes with input still
    // unread.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  // Never run: the client uses only blocking calls. It is declared before the socket because the
  // socket is built on it.
  asio::io_context io_;
  // The generic stream socket can connect to a TCP or a Unix endpoint, so the rest of the client
  // need not know which it has.
  asio::generic::stream_protocol::socket socket_;
  beast::flat_buffer buffer_;
};

// With no Accept field this gets JSON, and as HTTP/1.1 it leaves the connection open.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: m\r\n\r\n";

// A metrics server on a real listener (TCP or Unix) over a registry of real agents.
class MetricsServerTest : public testing::AgentFixture,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Serves here only as the registry that holds the agents; the tests never start it.
    registry_ = server::Server::Create(log_.logger(), server::Acceptor(io_), {});
    std::string family = GetParam();
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // listener.
    listener_ = *Listen(family == "tcp" ? "127.0.0.1:0" : dir_ / "metrics.sock");
    address_ = listener_->LocalAddress();
    ioThread_ = std::thread([this] {
      // The loop starts before there is a server. Without the guard run() would find no work and
      // return at once.
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }

  // The server is stopped while the loop it runs on is still turning; only then is the loop
  // stopped, which ends run() despite the guard. The join must come before the members are
  // destroyed, as destroying a joinable thread ends the program.
  void TearDown() override {
    if (server_ && !stopped_) server_->Stop();
    io_.stop();
    ioThread_.join();
  }

  void StartServer(ServerOptions options = {}) {
    // Counters start at zero in every test because the server gets the fixture's own instance
    // unless the test sets another.
    if (!options.Process) options.Process = &process_;
    server_ =
        Server::Create(log_.logger(), listener_, registry_, io_.get_executor(), std::move(options));
    server_->Run();
  }

  void StopServer() {
    // Set first so that TearDown does not stop the server a second time.
    stopped_ = true;
    server_->Stop();
  }

  // Declared ahead of server_ and so destroyed after it: the server's options hold a pointer to
  // this object.
  ProcessMetrics process_;
  asio::io_context io_;
  std::thread ioThread_;
  std::shared_ptr<server::Server> registry_;
  std::shared_ptr<Listener> listener_;
  std::string address_;
  std::shared_ptr<Server> server_;
  bool stopped_ = false;
};

INSTANTIATE_TEST_SUITE_P(Listeners, MetricsServerTest, ::testing::Values("tcp", "unix"));

TEST_P(MetricsServerTest, NoAgentIsTheEmptyJsonArray) {
  StartServer();
  EXPECT_TRUE(log_.Has(Level::kInfo, "[metrics] starting server, listening on " + address_));
  Client c(address_);
  ClientResponse r = c.Get(kGet);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r.body(), "[]");
}

TEST_P(MetricsServerTest, EveryAgentOfTheRegistryWithItsStatistics) {
  auto shop = MakeAgent("shop", /*update=*/true, "Shop", 4);
  registry_->AddAgent("shop", shop);
  // Added after "shop" but expected before it, which shows that the order of insertion does not
  // matter.
  registry_->AddAgent("fresh", MakeAgent("fresh", /*update=*/false));
  for (int i = 0; i < 3; ++i) ModuleMatch(*shop, "/p1");
  for (int i = 0; i < 2; ++i) ProxyMatch(*shop, "/p2");
  // The entry is 9 bytes long, the log_buffer_size expected below; the 3 + 2 matches above give
  // the 5 total requests.
  shop->Log(R"({"x":"y"})");
  StartServer();

  Client c(address_);
  ClientResponse r = c.Get(kGet);
  ASSERT_EQ(r.result_int(), 200);
  // Members in their fixed order, agents in key order.
  EXPECT_THAT(r.body(),
              ::testing::MatchesRegex(
                  R"(\[\{"id":"fresh","name":"","rules":0,"milliseconds_since_last_update":)"
                  R"(9223372036854,"last_update_duration":0,"log_buffer_size":0,)"
                  R"("total_requests":0\},\{"id":"shop","name":"Shop","rules":4,)"
                  R"("milliseconds_since_last_update":[0-9]+,"last_update_duration":[0-9]+,)"
                  R"("log_buffer_size":9,"total_requests":5\}\])"));
  // The pattern fixes the layout of the text; a separate parser then confirms that it is valid
  // JSON with two elements.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(r.body()).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(doc.get_array().size(), 2u);
}

TEST_P(MetricsServerTest, AnyMethodAndPathGetsTheSameAnswer) {
  // An agent that has not begun an update: every value is fixed, so every answer is the same.
  registry_->AddAgent("k", MakeAgent("k", /*update=*/false));
  StartServer();
  Client c(address_);
  const std::string expected = c.Get(kGet).body();
  ASSERT_EQ(expected,
            R"([{"id":"k","name":"","rules":0,"milliseconds_since_last_update":9223372036854,)"
            R"("last_update_duration":0,"log_buffer_size":0,"total_requests":0}])");
  const char* requests[] = {
      "POST /anything HTTP/1.1\r\nHost: m\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /a/b?c=d HTTP/1.1\r\nHost: m\r\nContent-Length: 0\r\n\r\n",
      "DELETE /metrics HTTP/1.1\r\nHost: m\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: m\r\n\r\n",
      "PATCH /x HTTP/1.1\r\nHost: m\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: m\r\n\r\n",
  };
  // Bodies have to be consumed even though they are ignored. If "hello" stayed unread, it would be
  // taken as the start of the next request on this connection.
  for (const char* request : requests) {
    ClientResponse r = c.Get(request);  // one keep-alive connection for all of them
    EXPECT_EQ(r.result_int(), 200) << request;
    EXPECT_EQ(r[http::field::content_type], "application/json") << request;
    EXPECT_EQ(r.body(), expected) << request;
  }
  // HEAD: the same head, no body.
  c.Send("HEAD / HTTP/1.1\r\nHost: m\r\n\r\n");
  std::optional<ClientResponse> head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ(head->body(), "");
  // The length is that of the body a GET would have received, although none is sent.
  EXPECT_EQ(std::stoul(std::string((*head)[http::field::content_length])), expected.size());
  // Body bytes sent by mistake after the HEAD response would be read here as the start of this one
  // and fail to parse.
  EXPECT_EQ(c.Get(kGet).result_int(), 200);  // the connection is still in step
}

TEST_P(MetricsServerTest, PrometheusAndOpenMetricsWhenAskedFor) {
  registry_->AddAgent("k", MakeAgent("k", /*update=*/true, "Name", 2));
  // One request each for 2xx, 3xx and 5xx. The 4xx class has none but must still be listed, with
  // 0. Scrapes of the metrics server itself are not counted, or the 2xx line would not read 1.
  process_.ProxyRequestServed(200);
  process_.ProxyRequestServed(302);
  process_.ProxyRequestServed(502);
  StartServer();
  Client c(address_);

  ClientResponse text =
      c.Get("GET / HTTP/1.1\r\nHost: m\r\nAccept: text/plain;version=0.0.4\r\n\r\n");
  EXPECT_EQ(text.result_int(), 200);
  EXPECT_EQ(text[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(text.body(), HasSubstr("mavlen_project_rules{project=\"k\",name=\"Name\"} 2\n"));
  EXPECT_THAT(text.body(), HasSubstr("mavlen_proxy_requests_total{class=\"2xx\"} 1\n"
                                     "mavlen_proxy_requests_total{class=\"3xx\"} 1\n"
                                     "mavlen_proxy_requests_total{class=\"4xx\"} 0\n"
                                     "mavlen_proxy_requests_total{class=\"5xx\"} 1\n"));

  ClientResponse om = c.Get(
      "GET / HTTP/1.1\r\nHost: m\r\nAccept: application/openmetrics-text; version=1.0.0\r\n\r\n");
  EXPECT_EQ(om[http::field::content_type],
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // OpenMetrics requires this closing line, which lets a reader tell a complete answer from a cut
  // one.
  EXPECT_TRUE(om.body().ends_with("# EOF\n"));

  // Two Accept fields count as one list.
  ClientResponse two = c.Get(
      "GET / HTTP/1.1\r\nHost: m\r\nAccept: application/json;q=0.1\r\n"
      "Accept: text/plain;version=0.0.4\r\n\r\n");
  // The text format has the default weight 1 against 0.1 for JSON. A server that looked at the
  // first field alone would answer with JSON.
  EXPECT_EQ(two[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");

  // A wildcard states no preference, so the default format, JSON, is used.
  ClientResponse json = c.Get("GET / HTTP/1.1\r\nHost: m\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(json[http::field::content_type], "application/json");
}

TEST_P(MetricsServerTest, SerialisationFailureIsA500WithAnEmptyBody) {
  ServerOptions options;
  // Replaces the encoder through the options, because ordinary statistics would not make it fail.
  options.EncodeJson = [](const std::vector<ProjectStatistic>&) -> Result<std::string> {
    return Error("json: unsupported value");
  };
  StartServer(std::move(options));
  Client c(address_);
  ClientResponse r = c.Get(kGet);
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "");
  // The explicit zero length tells the client that the response is complete. The cause goes to the
  // log, not to the client.
  EXPECT_EQ(r[http::field::content_length], "0");
  EXPECT_TRUE(
      log_.Has(Level::kError, "[metrics] cannot serialize metrics: json: unsupported value"));
}

TEST_P(MetricsServerTest, KeepAliveUnlessTheClientAsksToClose) {
  StartServer();
  {
    Client c(address_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get(kGet).result_int(), 200);
    ClientResponse last = c.Get("GET / HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    // The response itself must announce the close, so that the client does not reuse the
    // connection; the next check sees it really end.
    EXPECT_FALSE(last.keep_alive());
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    Client c(address_);
    // HTTP/1.0 closes by default, so no Connection field is needed. Beast writes version 1.0 as
    // 10.
    ClientResponse r = c.Get("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.version(), 10);
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_P(MetricsServerTest, LargeBodiesAreDrainedUpToABoundThenTheConnectionCloses) {
  StartServer();
  {
    // A body within the bound, in many chunks: read, dropped, and the connection goes on.
    Client c(address_);
    std::string request = "POST / HTTP/1.1\r\nHost: m\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes, so the hundred chunks carry 102400 bytes.
    for (int i = 0; i < 100; ++i) request += "400\r\n" + std::string(1024, 'x') + "\r\n";
    request += "0\r\n\r\n";
    EXPECT_EQ(c.Get(request).result_int(), 200);
    // Succeeds only if the whole body, with its final empty chunk, was taken off the connection.
    EXPECT_EQ(c.Get(kGet).result_int(), 200);
  }
  {
    // A body announced far beyond the bound: answered once the bound is read, then closed; the
    // server never waits for (or keeps) the rest.
    Client c(address_);
    c.Send("POST / HTTP/1.1\r\nHost: m\r\nContent-Length: 10000000000\r\n\r\n");
    std::string chunk(64 * 1024, 'y');
    // Sends whole 64 KiB chunks until the total first exceeds the bound, a small part of the
    // 10,000,000,000 bytes announced. Stopping at or below the bound could leave the server
    // waiting for more.
    for (std::size_t sent = 0; sent <= Server::kMaxDrainedBody; sent += chunk.size()) c.Send(chunk);
    std::optional<ClientResponse> r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_FALSE(r->keep_alive());
    EXPECT_EQ(r->body(), "[]");
  }
  {
    // Expect: 100-continue: the body is not asked for; the answer closes the connection.
    Client c(address_);
    c.Send("POST / HTTP/1.1\r\nHost: m\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
    // An interim "100 Continue" would be returned here as a response of its own, so the 200 below
    // shows that the server went straight to its final answer.
    std::optional<ClientResponse> r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_FALSE(r->keep_alive());
  }
}

// The first two requests cannot be parsed and get 400. In the third the field value alone is
// kMaxHeaderBytes long, so the complete head is over the limit and gets 431.
TEST_P(MetricsServerTest, MalformedRequestsGetAnErrorAndAClosedConnection) {
  StartServer();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: m\r\nContent-Length: -3\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(Server::kMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the server closes it after the error.
    Client client(address_);
    client.Send(c.request);
    std::optional<ClientResponse> r = client.Read();
    ASSERT_TRUE(r.has_value()) << c.status;
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_FALSE(r->keep_alive());
  }
}

// In every case the server must close without sending anything more: ServerClosed returns false if
// even one byte of an error response arrives.
TEST_P(MetricsServerTest, SlowClientsAreClosedAfterTheirTimeOuts) {
  ServerOptions options;
  options.HeaderTimeout = 200ms;
  options.IdleTimeout = 300ms;
  StartServer(std::move(options));
  {
    Client c(address_);  // half a request head, then nothing
    c.Send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    Client c(address_);  // connected, never sends
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    Client c(address_);  // one request, then idle on the kept-alive connection
    EXPECT_EQ(c.Get(kGet).result_int(), 200);
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    Client c(address_);  // a body that stalls
    // Only 3 of the 100 announced bytes are sent, so the head is complete and the wait is for the
    // body.
    c.Send("POST / HTTP/1.1\r\nHost: m\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_P(MetricsServerTest, StopClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
  ServerOptions options;
  // Far longer than the busy request needs, so the grace cannot run out and cut it short.
  options.ShutdownGrace = 10s;
  StartServer(std::move(options));
  Client idle(address_);
  EXPECT_EQ(idle.Get(kGet).result_int(), 200);
  Client busy(address_);
  // The blank line that ends the head is held back, which keeps this request in progress until the
  // test completes it.
  busy.Send("GET / HTTP/1.1\r\nHost: m\r\n");  // head not finished yet
  std::this_thread::sleep_for(300ms);          // let the server accept it and read

  // Stop waits for the busy request, so it runs on its own thread; called here it would hold up
  // the bytes that let the request finish.
  std::thread stopper([this] { StopServer(); });
  // The idle connection ends while the other request is still open, so it does not wait for that
  // one.
  EXPECT_TRUE(idle.ServerClosed());
  busy.Send("\r\n");
  std::optional<ClientResponse> r = busy.Read();
  // Joined before the ASSERT, which returns from the test on failure and would destroy a thread
  // that is still joinable.
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(busy.ServerClosed());

  EXPECT_TRUE(log_.Has(Level::kInfo, "[metrics] stopping server"));
  // An orderly stop logs how serving ended, as information, not as an error.
  EXPECT_TRUE(log_.Has(Level::kInfo, "[metrics] cannot serve http: http: Server closed"));
  EXPECT_FALSE(log_.Has(Level::kError, "[metrics] cannot serve http"));
  EXPECT_FALSE(log_.Has(Level::kError, "[metrics] cannot gracefully shut down the server"));
}

TEST_P(MetricsServerTest, StopEndsRequestsThatOutlastTheGrace) {
  ServerOptions options;
  options.ShutdownGrace = 200ms;
  StartServer(std::move(options));
  Client busy(address_);
  // This head is never completed, so only the end of the grace can end the request.
  busy.Send("GET / HTTP/1.1\r\nHost: m\r\n");
  std::this_thread::sleep_for(300ms);  // let the server accept it and read
  // Called directly this time: Stop has to return by itself after the 200 ms grace, with nothing
  // more from the client.
  StopServer();
  EXPECT_TRUE(busy.ServerClosed());
  EXPECT_TRUE(
      log_.Has(Level::kError,
               "[metrics] cannot gracefully shut down the server: context deadline exceeded"));
}

TEST_P(MetricsServerTest, StopWithoutRunOnlyLogs) {
  // Built without StartServer, which would also call Run. Stop must then return without a serving
  // loop to end.
  server_ = Server::Create(log_.logger(), listener_, registry_, io_.get_executor(), {});
  StopServer();
  EXPECT_TRUE(log_.Has(Level::kInfo, "[metrics] stopping server"));
  EXPECT_FALSE(log_.Has(Level::kError, "[metrics] cannot serve http"));
}

}  // namespace
}  // namespace agent::metrics

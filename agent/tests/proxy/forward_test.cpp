/*
 * Checks what is decided on a request's way to the backend: where it goes, which headers cross the
 * proxy, the exact head that is written, and what a pooled connection keeps while idle.
 * ParseForwardUrl splits the configured address into scheme and host, and TargetFor turns that
 * into host, port and Host header. RemoveHopByHop edits a field list in place, while
 * AppendForwardedHead applies the same removal as it writes the request head; one test runs both
 * over the same fields to hold them together. Only the pool test opens a socket, over loopback;
 * the others work on values in memory.
 */
#include "agent/proxy/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace agent::proxy {
namespace {

// Only scheme and host survive: path and query are dropped, the scheme is lowered, and an IPv6
// host keeps its brackets and port. A successful parse does not mean there is a host, as
// "backend:8080" shows, so a caller has to check Host for itself.
TEST(ParseForwardUrl, KeepsSchemeAndHostAndRejectsWhatIsNoUrl) {
  struct Case {
    const char* forward;
    bool ok;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"http://backend:8080", true, "http", "backend:8080"},
      {"https://backend", true, "https", "backend"},
      {"http://backend:8080/base/path?q=1", true, "http", "backend:8080"},
      {"HTTP://[::1]:9000", true, "http", "[::1]:9000"},
      {"//backend:81", true, "", "backend:81"},
      // A scheme "backend" and no host: reported as "No host found".
      {"backend:8080", true, "backend", ""},
      // A colon in the first path segment: not a URL.
      {"127.0.0.1:8080", false, "", ""},
      {"http://bad host/", false, "", ""},
  };
  for (const Case& c : cases) {
    auto url = ParseForwardUrl(c.forward);
    EXPECT_EQ(url.ok(), c.ok) << c.forward;
    // Scheme and Host exist only after a successful parse. The second condition skips rows that
    // were expected to fail, whose empty strings are mere fillers.
    if (!url || !c.ok) continue;
    EXPECT_EQ(url->Scheme, c.scheme) << c.forward;
    EXPECT_EQ(url->Host, c.host) << c.forward;
  }
  // The error text quotes the input, so a reader of the message can tell which setting is meant.
  EXPECT_THAT(ParseForwardUrl("127.0.0.1:8080").error().text(),
              ::testing::StartsWith("parse \"127.0.0.1:8080\": "));
}

// A scheme in the URL wins over the connection: "http" stays http with tls set, and "https" gives
// port 443 without it. The flag counts only when the scheme is empty, giving https and 443 or http
// and 80.
TEST(TargetFor, FillsDefaultPortsAndTakesTheSchemeFromTheConnectionWhenMissing) {
  struct Case {
    ForwardUrl url;
    bool tls;
    const char *scheme, *host, *port, *header;
  };
  // Host loses the brackets of an IPv6 address, since "::1" is what gets connected to, while the
  // Host header keeps them. A port filled in by default is not added to the header: "[::1]" is
  // sent as it is, though the port is 80.
  const Case cases[] = {
      {{"http", "backend:8080"}, true, "http", "backend", "8080", "backend:8080"},
      {{"https", "backend"}, false, "https", "backend", "443", "backend"},
      {{"", "backend"}, false, "http", "backend", "80", "backend"},
      {{"", "backend"}, true, "https", "backend", "443", "backend"},
      {{"http", "[::1]:9000"}, false, "http", "::1", "9000", "[::1]:9000"},
      {{"http", "[::1]"}, false, "http", "::1", "80", "[::1]"},
  };
  for (const Case& c : cases) {
    BackendTarget t = TargetFor(c.url, c.tls);
    EXPECT_EQ(t.Scheme, c.scheme) << c.url.Host;
    EXPECT_EQ(t.Host, c.host) << c.url.Host;
    EXPECT_EQ(t.Port, c.port) << c.url.Host;
    EXPECT_EQ(t.HostHeader, c.header) << c.url.Host;
  }
}

// Keeps the spelling and order of the names, so the comparisons also notice a field that was
// renamed or moved.
std::vector<std::string> Lines(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Name + ": " + f.Value);
  return out;
}

// Some fields go by their own name, others because a Connection header lists them. X-Private is
// dropped only for the second reason.
TEST(RemoveHopByHop, RemovesConnectionScopedHeadersAndTheOnesConnectionNames) {
  Fields f = {{"Connection", "keep-alive, X-Private"},
              {"Keep-Alive", "timeout=5"},
              {"X-Private", "secret"},
              {"Transfer-Encoding", "chunked"},
              {"Te", "trailers"},
              {"Upgrade", "h2c"},
              {"Proxy-Authorization", "Basic x"},
              {"Accept", "*/*"}};
  // Copied before the first call, because RemoveHopByHop works in place and would leave nothing
  // for the upgrade case.
  Fields ws = f;
  RemoveHopByHop(f);
  EXPECT_THAT(Lines(f), ::testing::ElementsAre("Accept: */*"));
  // Connection is not kept as sent but written again with the single token Upgrade, behind the
  // remaining fields. Passing on "keep-alive, X-Private" would name a header that is no longer
  // there.
  RemoveHopByHop(ws, /*keepUpgrade=*/true);
  EXPECT_THAT(Lines(ws),
              ::testing::ElementsAre("Accept: */*", "Connection: Upgrade", "Upgrade: h2c"));

  // Tokens of several Connection headers, in any case, blanks and empty tokens around them; a
  // field with an empty name is never taken for an empty token.
  Fields named = {{"X-A", "1"}, {"connection", " x-a ,, "}, {"X-B", "2"},    {"Connection", "X-C"},
                  {"x-c", "3"}, {"", "nameless"},           {"X-Ab", "kept"}};
  // The tokens are x-a and X-C. X-A stands before the header that names it and goes all the same,
  // so the tokens of the whole list count. X-Ab merely begins with a token and stays.
  RemoveHopByHop(named);
  EXPECT_THAT(Lines(named), ::testing::ElementsAre("X-B: 2", ": nameless", "X-Ab: kept"));
  // The tokens of one call do not carry over to the next.
  Fields later = {{"X-A", "1"}, {"X-C", "3"}};
  RemoveHopByHop(later);
  EXPECT_THAT(Lines(later), ::testing::ElementsAre("X-A: 1", "X-C: 3"));
}

// Past a handful of tokens the names are looked up in sorted order: both the response's and the
// request's side still drop exactly the named fields, in any case, and keep near misses (a prefix
// of a token, a token's prefix) in their order.
TEST(RemoveHopByHop, ManyConnectionTokensDropExactlyTheNamedFields) {
  Fields fields;
  std::string tokens;
  std::vector<std::string> kept;
  // Every third number is named, 100 tokens in all, in lower case for even numbers and in upper
  // case behind a blank for odd ones. For i = 3 the token is " X-NAMED-3", so "X-Named-3" goes,
  // while "X-Named-3x" and "X-Named-4" stay.
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      tokens += (i % 2 == 0 ? "x-named-" : " X-NAMED-") + n + ",";
      fields.push_back({"X-Named-" + n, "dropped"});
    } else {
      fields.push_back({"X-Named-" + n, "kept"});
      kept.push_back("X-Named-" + n + ": kept");
    }
    fields.push_back({"X-Named-" + n + "x", "kept"});
    kept.push_back("X-Named-" + n + "x: kept");
  }
  // Two Connection headers, one among the fields and one last, each with a token that names no
  // field (a prefix of the names, a name never sent).
  const std::size_t half = tokens.find(',', tokens.size() / 2) + 1;
  // Index 7 places the header behind X-Named-0 and X-Named-3, which its tokens name, so tokens
  // must be collected before fields are dropped. The split lies just past a comma, so no token is
  // cut in two.
  fields.insert(fields.begin() + 7, {"Connection", tokens.substr(0, half) + " X-Named-"});
  fields.push_back({"connection", "X-Named-1000000, " + tokens.substr(half)});

  // A copy again, so that the request side below starts from the same unfiltered fields.
  Fields response = fields;
  RemoveHopByHop(response);
  EXPECT_EQ(Lines(response), kept);

  std::string head;
  AppendForwardedHead(head, ForwardedHead{.Method = "GET",
                                          .Target = "/",
                                          .Host = "b",
                                          .ClientFields = fields,
                                          .Tls = false,
                                          .ClientHost = "h",
                                          .ClientAddress = "",
                                          .WebSocket = false,
                                          .ServerName = "p",
                                          .Framing = BodyFraming::kNone,
                                          .ContentLength = 0});
  std::vector<std::string> forwarded;
  // Walks the head line by line: end is set in the loop condition, and the next line begins two
  // characters on, past the "\r\n".
  for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = head.substr(at, end - at);
    // Leaves out the request line, Host and the forwarding headers, so that what remains can be
    // compared with the same list as the response side.
    if (line.rfind("X-Named-", 0) == 0) forwarded.push_back(line);
  }
  EXPECT_EQ(forwarded, kept);
}

// The head the backend gets: the client's fields without the hop-by-hop ones (those Connection
// names too; a WebSocket upgrade keeps its Connection and Upgrade), without the client's framing,
// with the forwarding headers and the body's framing - byte for byte as written out here.
TEST(AppendForwardedHead, WritesTheHeadTheBackendGets) {
  struct Case {
    const char* name;
    Fields fields;
    // Settles the protocol and the default port when the client's fields and clientHost do not:
    // http and 80, or https and 443.
    bool tls;
    // Passed on whole as X-Forwarded-Host unless the client sent that header. A port in it becomes
    // X-Forwarded-Port, as 8080 does in the first row.
    const char* clientHost;
    // When empty, no X-Real-Ip is written and the client's X-Forwarded-For stays where it was;
    // otherwise the address is joined to that list, which then moves to the end.
    const char* clientAddress;
    // When set, Connection and Upgrade are written behind the client's other fields and
    // X-Forwarded-Proto becomes wss, even where the client claimed https.
    bool webSocket;
    // kLength writes a Content-Length and kChunked a Transfer-Encoding, as the last header; kNone
    // writes neither. The client's own values do not count: its "Content-Length: 5" is gone in the
    // chunked row.
    BodyFraming framing;
    std::string expected;  // for the target "/a?b=1"
  };
  const Case cases[] = {
      {"no headers",
       {},
       false,
       "shop.example:8080",
       "10.1.2.3",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "X-Forwarded-Proto: http\r\n"
       "X-Forwarded-Port: 8080\r\n"
       "X-Forwarded-Host: shop.example:8080\r\n"
       "X-Real-Ip: 10.1.2.3\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 10.1.2.3\r\n"
       "\r\n"},
      {"TLS, no port, no client address",
       {{"Accept", "*/*"}},
       true,
       "shop.example",
       "",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "Accept: */*\r\n"
       "X-Forwarded-Proto: https\r\n"
       "X-Forwarded-Port: 443\r\n"
       "X-Forwarded-Host: shop.example\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "\r\n"},
      {"forwarding headers the client sent",
       {{"X-Forwarded-Proto", "https"},
        {"x-forwarded-host", "orig"},
        {"X-Real-Ip", "1.1.1.1"},
        {"X-Forwarded-For", "1.1.1.1"},
        {"Accept", "a"},
        {"X-Forwarded-For", "2.2.2.2"},
        {"X-Forwarded-Server", "spoofed"},
        {"X-Forwarded-Port", "1"}},
       false,
       "shop.example",
       "3.3.3.3",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "X-Forwarded-Proto: https\r\n"
       "x-forwarded-host: orig\r\n"
       "X-Real-Ip: 1.1.1.1\r\n"
       "Accept: a\r\n"
       "X-Forwarded-Port: 1\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 1.1.1.1, 2.2.2.2, 3.3.3.3\r\n"
       "\r\n"},
      {"forwarding headers, no client address",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Server", "spoofed"}},
       false,
       "h",
       "",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "X-Forwarded-For: 1.1.1.1\r\n"
       "X-Forwarded-Proto: http\r\n"
       "X-Forwarded-Port: 80\r\n"
       "X-Forwarded-Host: h\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "\r\n"},
      {"an empty first address",
       {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "2.2.2.2"}},
       false,
       "h",
       "3.3.3.3",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "X-Forwarded-Proto: http\r\n"
       "X-Forwarded-Port: 80\r\n"
       "X-Forwarded-Host: h\r\n"
       "X-Real-Ip: 3.3.3.3\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 2.2.2.2, 3.3.3.3\r\n"
       "\r\n"},
      {"hop-by-hop headers and the ones Connection names, among them a forwarding header",
       {{"Connection", "keep-alive, X-Forwarded-Proto , X-Custom"},
        {"X-Forwarded-Proto", "https"},
        {"x-custom", "1"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Proxy-Authorization", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "5"},
        {"Expect", "100-continue"},
        {"Upgrade", "h2c"},
        {"Accept", "b"}},
       false,
       "h:81",
       "::1",
       false,
       BodyFraming::kChunked,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "Accept: b\r\n"
       "X-Forwarded-Proto: http\r\n"
       "X-Forwarded-Port: 81\r\n"
       "X-Forwarded-Host: h:81\r\n"
       "X-Real-Ip: ::1\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: ::1\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n"},
      {"WebSocket upgrade",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "k"},
        {"X-Forwarded-Proto", "https"}},
       false,
       "ws.example",
       "10.0.0.1",
       true,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "Sec-WebSocket-Key: k\r\n"
       "Connection: Upgrade\r\n"
       "Upgrade: websocket\r\n"
       "X-Forwarded-Port: 443\r\n"
       "X-Forwarded-Host: ws.example\r\n"
       "X-Real-Ip: 10.0.0.1\r\n"
       "X-Forwarded-Proto: wss\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 10.0.0.1\r\n"
       "\r\n"},
      {"WebSocket upgrade over TLS",
       {{"Connection", "upgrade"}, {"Upgrade", "websocket"}},
       true,
       "ws.example:8443",
       "10.0.0.1",
       true,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "Connection: Upgrade\r\n"
       "Upgrade: websocket\r\n"
       "X-Forwarded-Port: 8443\r\n"
       "X-Forwarded-Host: ws.example:8443\r\n"
       "X-Real-Ip: 10.0.0.1\r\n"
       "X-Forwarded-Proto: wss\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 10.0.0.1\r\n"
       "\r\n"},
      {"a protocol the client claimed sets the port",
       {{"X-Forwarded-Proto", "https"}},
       false,
       "shop.example",
       "10.0.0.3",
       false,
       BodyFraming::kNone,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "X-Forwarded-Proto: https\r\n"
       "X-Forwarded-Port: 443\r\n"
       "X-Forwarded-Host: shop.example\r\n"
       "X-Real-Ip: 10.0.0.3\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 10.0.0.3\r\n"
       "\r\n"},
      {"a body of known length",
       {{"Content-Type", "text/plain"}},
       false,
       "h",
       "10.0.0.2",
       false,
       BodyFraming::kLength,
       "POST /a?b=1 HTTP/1.1\r\n"
       "Host: backend:9000\r\n"
       "Content-Type: text/plain\r\n"
       "X-Forwarded-Proto: http\r\n"
       "X-Forwarded-Port: 80\r\n"
       "X-Forwarded-Host: h\r\n"
       "X-Real-Ip: 10.0.0.2\r\n"
       "X-Forwarded-Server: proxyhost\r\n"
       "X-Forwarded-For: 10.0.0.2\r\n"
       "Content-Length: 1234\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";  // appended to
    // The values follow the member order spelled out by name in the test above. The length 1234 is
    // passed for every row, so the rows without kLength also prove that it is then left out.
    AppendForwardedHead(out, {"POST", "/a?b=1", "backend:9000", c.fields, c.tls, c.clientHost,
                              c.clientAddress, c.webSocket, "proxyhost", c.framing, 1234});
    EXPECT_EQ(out, "kept" + c.expected) << c.name;
    // An empty target is sent as "/".
    std::string root;
    AppendForwardedHead(root, {"POST", "", "backend:9000", c.fields, c.tls, c.clientHost,
                               c.clientAddress, c.webSocket, "proxyhost", c.framing, 1234});
    const std::string_view line = "POST /a?b=1 HTTP/1.1\r\n";
    // The next check swaps the first line by cutting off its length, which only makes sense if the
    // expected text starts with exactly this line.
    ASSERT_EQ(c.expected.substr(0, line.size()), line) << c.name;
    // Everything behind the request line must be the same, so the target has no influence on the
    // headers.
    EXPECT_EQ(root, "POST / HTTP/1.1\r\n" + c.expected.substr(line.size())) << c.name;
  }
}

// A connection that once read a large response head goes idle without the memory it grew for
// it, and is still taken again for its backend.
TEST(BackendPool, IdleConnectionsKeepOnlyWhatAUsualResponseNeeds) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free one. The connect below finishes before accept is called
  // because the listening socket queues it, so one thread is enough and io is not run.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // The peer's socket lives until the end of the test, so the pool is not handed a connection
  // whose other side has closed.
  asio::ip::tcp::socket server = acceptor.accept();

  auto c = std::make_unique<BackendConnection>(BackendStream(std::move(client)));
  // The pool finds connections by this key; Take has to be asked for the same text.
  c->key = "http://backend:80";
  c->buffer.reserve(kBackendReadBuffer);
  // Grows the buffer as a long response head would: prepare makes the room, and commit turns the
  // copied bytes into readable ones.
  c->buffer.commit(asio::buffer_copy(c->buffer.prepare(kMaxBackendHeaderBytes),
                                     asio::buffer(std::string(kMaxBackendHeaderBytes, 'h'))));
  // Consuming empties the buffer but does not shrink it; the connection goes idle with no unread
  // bytes and a large capacity.
  c->buffer.consume(c->buffer.size());
  BackendParser& parser = c->NewParser();
  // The limit has to be raised before parsing. The 5000 fields make a head of over 100,000 bytes,
  // far beyond the parser's default of 8 KiB.
  parser.header_limit(kMaxBackendHeaderBytes);
  boost::system::error_code ec;
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 5000; ++i) head += "X-Field-" + std::to_string(i) + ": value\r\n";
  head += "Content-Length: 0\r\n\r\n";
  parser.put(asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Guards the test itself: had the buffer not grown past the bound, the upper limit checked at
  // the end would hold without the pool doing anything.
  ASSERT_GT(c->buffer.capacity(), 2 * kBackendReadBuffer);

  auto pool = std::make_shared<BackendPool>();
  pool->Put(std::move(c));
  std::unique_ptr<BackendConnection> again = pool->Take("http://backend:80");
  ASSERT_TRUE(again);
  // The parser goes with all the fields it stored, so the next response has to begin with
  // NewParser.
  EXPECT_FALSE(again->parser.has_value());
  // The capacity is held between one and two times the usual size: enough to read a normal
  // response without growing, but without the room taken for the large one.
  EXPECT_GE(again->buffer.capacity(), kBackendReadBuffer);
  EXPECT_LE(again->buffer.capacity(), 2 * kBackendReadBuffer);
  // Any bytes left in here would be read as the start of the next response.
  EXPECT_EQ(again->buffer.size(), 0u);
}

}  // namespace
}  // namespace agent::proxy

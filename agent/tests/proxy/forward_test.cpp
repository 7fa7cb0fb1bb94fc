#include "agent/proxy/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::proxy {
namespace {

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
    if (!url || !c.ok) continue;
    EXPECT_EQ(url->Scheme, c.scheme) << c.forward;
    EXPECT_EQ(url->Host, c.host) << c.forward;
  }
  EXPECT_THAT(ParseForwardUrl("127.0.0.1:8080").error().text(),
              ::testing::StartsWith("parse \"127.0.0.1:8080\": "));
}

TEST(TargetFor, FillsDefaultPortsAndTakesTheSchemeFromTheConnectionWhenMissing) {
  struct Case {
    ForwardUrl url;
    bool tls;
    const char *scheme, *host, *port, *header;
  };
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

std::vector<std::string> Lines(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Name + ": " + f.Value);
  return out;
}

TEST(AddForwardingHeaders, AddsWhatTheClientDidNotSendAndAppendsTheClientAddress) {
  using ::testing::ElementsAre;
  using ::testing::UnorderedElementsAre;
  {
    Fields f;
    AddForwardingHeaders(f, {false, "shop.example:8080", "10.1.2.3", false, "proxyhost"});
    EXPECT_THAT(Lines(f),
                UnorderedElementsAre("X-Forwarded-Proto: http", "X-Forwarded-Port: 8080",
                                     "X-Forwarded-Host: shop.example:8080", "X-Real-Ip: 10.1.2.3",
                                     "X-Forwarded-Server: proxyhost", "X-Forwarded-For: 10.1.2.3"));
  }
  {
    Fields f;
    AddForwardingHeaders(f, {true, "shop.example", "::1", false, "p"});
    EXPECT_EQ(*FindField(f, "X-Forwarded-Proto"), "https");
    EXPECT_EQ(*FindField(f, "X-Forwarded-Port"), "443");
  }
  {
    // What the client sent stays; the chain of addresses grows; the server name is replaced.
    Fields f = {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "orig"},
                {"X-Real-Ip", "1.1.1.1"},       {"X-Forwarded-For", "1.1.1.1"},
                {"X-Forwarded-For", "2.2.2.2"}, {"X-Forwarded-Server", "spoofed"}};
    AddForwardingHeaders(f, {false, "shop.example", "3.3.3.3", false, "p"});
    EXPECT_EQ(*FindField(f, "X-Forwarded-Proto"), "https");
    EXPECT_EQ(*FindField(f, "X-Forwarded-Port"), "443");  // by the protocol the client claimed
    EXPECT_EQ(*FindField(f, "X-Forwarded-Host"), "orig");
    EXPECT_EQ(*FindField(f, "X-Real-Ip"), "1.1.1.1");
    EXPECT_EQ(*FindField(f, "X-Forwarded-For"), "1.1.1.1, 2.2.2.2, 3.3.3.3");
    EXPECT_EQ(*FindField(f, "X-Forwarded-Server"), "p");
  }
  for (bool tls : {false, true}) {
    Fields f;
    AddForwardingHeaders(f, {tls, "h", "1.2.3.4", true, "p"});
    EXPECT_EQ(*FindField(f, "X-Forwarded-Proto"), tls ? "wss" : "ws");
  }
}

TEST(RemoveHopByHop, RemovesConnectionScopedHeadersAndTheOnesConnectionNames) {
  Fields f = {{"Connection", "keep-alive, X-Private"},
              {"Keep-Alive", "timeout=5"},
              {"X-Private", "secret"},
              {"Transfer-Encoding", "chunked"},
              {"Te", "trailers"},
              {"Upgrade", "h2c"},
              {"Proxy-Authorization", "Basic x"},
              {"Accept", "*/*"}};
  Fields ws = f;
  RemoveHopByHop(f);
  EXPECT_THAT(Lines(f), ::testing::ElementsAre("Accept: */*"));
  RemoveHopByHop(ws, /*keepUpgrade=*/true);
  EXPECT_THAT(Lines(ws),
              ::testing::ElementsAre("Accept: */*", "Connection: Upgrade", "Upgrade: h2c"));
}

TEST(SerializeBackendRequest, WritesTheHeadWithItsFraming) {
  Fields f = {{"Accept", "*/*"}};
  EXPECT_EQ(SerializeBackendRequest("GET", "/a?b=1", "backend:8080", f, BodyFraming::kNone, 0),
            "GET /a?b=1 HTTP/1.1\r\nHost: backend:8080\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(SerializeBackendRequest("POST", "/", "b", {}, BodyFraming::kLength, 12),
            "POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(SerializeBackendRequest("PUT", "/", "b", {}, BodyFraming::kChunked, 0),
            "PUT / HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// The head the backend gets, written in one pass, is byte for byte what the fields built step by
// step give.
TEST(AppendForwardedHead, WritesWhatTheStepByStepFieldsWouldGive) {
  struct Case {
    const char* name;
    Fields fields;
    bool tls;
    const char* clientHost;
    const char* clientAddress;
    bool webSocket;
    BodyFraming framing;
  };
  const Case cases[] = {
      {"no headers", {}, false, "shop.example:8080", "10.1.2.3", false, BodyFraming::kNone},
      {"TLS, no port, no client address",
       {{"Accept", "*/*"}},
       true,
       "shop.example",
       "",
       false,
       BodyFraming::kNone},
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
       BodyFraming::kNone},
      {"forwarding headers, no client address",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Server", "spoofed"}},
       false,
       "h",
       "",
       false,
       BodyFraming::kNone},
      {"an empty first address",
       {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "2.2.2.2"}},
       false,
       "h",
       "3.3.3.3",
       false,
       BodyFraming::kNone},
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
       BodyFraming::kChunked},
      {"WebSocket upgrade",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "k"},
        {"X-Forwarded-Proto", "https"}},
       false,
       "ws.example",
       "10.0.0.1",
       true,
       BodyFraming::kNone},
      {"WebSocket upgrade over TLS",
       {{"Connection", "upgrade"}, {"Upgrade", "websocket"}},
       true,
       "ws.example:8443",
       "10.0.0.1",
       true,
       BodyFraming::kNone},
      {"a body of known length",
       {{"Content-Type", "text/plain"}},
       false,
       "h",
       "10.0.0.2",
       false,
       BodyFraming::kLength},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/a?b=1", ""}) {
      Fields steps = c.fields;
      RemoveHopByHop(steps, c.webSocket);
      DeleteField(steps, "Content-Length");
      DeleteField(steps, "Expect");
      AddForwardingHeaders(steps, {c.tls, c.clientHost, c.clientAddress, c.webSocket, "proxyhost"});
      const std::string expected =
          SerializeBackendRequest("POST", target, "backend:9000", steps, c.framing, 1234);
      std::string out = "kept";  // appended to
      AppendForwardedHead(out, {"POST", target, "backend:9000", c.fields, c.tls, c.clientHost,
                                c.clientAddress, c.webSocket, "proxyhost", c.framing, 1234});
      EXPECT_EQ(out, "kept" + expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace agent::proxy

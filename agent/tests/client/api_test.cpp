/*
 * Exercises the API client over real sockets, against small HTTP and TLS servers run by the tests
 * themselves. A typical test builds an Api from Options, runs one coroutine call to its end with
 * Sync, and compares the result with what the server recorded. That covers the form of each
 * request, the reading of statuses and bodies, redirects, transport errors, certificates, proxies
 * and shutdown. The token contains characters that need encoding, so a key that is sent raw, or
 * shown in an error or a debug print, is noticed.
 */
#include "agent/client/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "agent/libmavlen/api.h"
#include "agent/tests/client/test_http_server.h"
#include "agent/tests/client/test_support.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::client {
namespace {

using logger::Level;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::Request;
using testing::Response;
using ::testing::StartsWith;
using testing::TestCertificate;
using testing::TestServer;

// Unencoded, the `&` would end the key parameter and the space would break the request line, so
// the client must send them as %26 and `+`.
constexpr char kToken[] = "s3cret&key word";
constexpr char kTokenEncoded[] = "s3cret%26key+word";

// Settings shared by the tests; a test changes the fields it is about before it builds its Api.
// `host` may carry a base path, as "/base" does below.
ApiOptions Options(const std::string& host) {
  ApiOptions o;
  o.Token = kToken;
  o.Host = host;
  o.UserAgent = "mavlen-agent/9.9.9";
  o.ConfigString = R"({"instance_name":"web-1"})";
  return o;
}

// Runs one call of the client to its end on a context of its own.
template <typename T>
T Sync(boost::asio::awaitable<T> call) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  // Captures nothing: the call and the result pointer are parameters, which the coroutine frame
  // keeps. `out` stays alive long enough because the context is run to its end before Sync
  // returns.
  auto run = [](boost::asio::awaitable<T> c, std::optional<T>* o) -> boost::asio::awaitable<void> {
    o->emplace(co_await std::move(c));
  };
  boost::asio::co_spawn(ctx, run(std::move(call), &out), boost::asio::detached);
  // Returns when the context has no work left, so a call that gets no answer holds the test until
  // the client's own time-out.
  ctx.run();
  return std::move(*out);
}

// A missing header yields a text of its own, so that a test can tell it from an empty one.
std::string Header(const Request& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

TEST(AddKeyToUrl, SortsAndFormEncodesTheQuery) {
  // The query is decoded, sorted by name and encoded again: in "z=1&b=%20x+y&a" the %20 comes back
  // as `+` and the bare `a` gains a `=`. A fragment is dropped, the mask stays a literal ***, and
  // an empty token still adds "key=".
  struct Case {
    const char* url;
    const char* token;
    bool mask;
    const char* want;
  } cases[] = {
      {"https://a.example/agent-rules?live=1", "k", false,
       "https://a.example/agent-rules?key=k&live=1"},
      {"https://a.example/x", "a&b c/é", false, "https://a.example/x?key=a%26b+c%2F%C3%A9"},
      {"https://a.example/x?z=1&b=%20x+y&a", "k", false, "https://a.example/x?a=&b=+x+y&key=k&z=1"},
      {"https://a.example/x?live=0#frag", "k", true, "https://a.example/x?key=***&live=0"},
      {"http://h:8080/base/agent-project", "", false, "http://h:8080/base/agent-project?key="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddKeyToUrl(c.url, c.token, c.mask).value(), c.want) << c.url;
  }
  EXPECT_FALSE(AddKeyToUrl("not a url", "k", false).ok());
}

TEST(Api, SendsEachOperationWithItsMethodPathHeadersAndBody) {
  // Prefixes are tested in order, so the path with the trailing slash must come before the one
  // without: the shorter prefix would also match the PUT and give it the wrong answer.
  TestServer server([](const Request& r) -> Response {
    std::string target(r.target());
    if (target.starts_with("/base/agent-rules")) return Reply(200, R"({"hydra:member":[]})");
    if (target.starts_with("/base/agent-project")) return Reply(200, R"({"name":"P"})");
    if (target.starts_with("/base/agent-instance-updates/"))
      return Reply(200, R"({"completedAt":"T"})");
    if (target.starts_with("/base/agent-instance-updates")) return Reply(201, R"({"id":"u"})");
    return Reply(204);
  });
  Api api(Options(server.url() + "/base"));

  EXPECT_EQ(Sync(api.GetRules(true)).value(), R"({"hydra:member":[]})");
  EXPECT_EQ(Sync(api.GetRules(false)).value(), R"({"hydra:member":[]})");
  EXPECT_EQ(Sync(api.GetProject()).value().Name, "P");
  // The third field is the configuration. The client fills it from its own ConfigString, so
  // neither "ignored" nor the empty string of the next call may show up in the bodies below.
  EXPECT_EQ(Sync(api.StartInstanceUpdate({"web-1", false, "ignored"})).value().ID, "u");
  EXPECT_EQ(Sync(api.StartInstanceUpdate({"web-2", true, ""})).value().ID, "u");
  EXPECT_EQ(Sync(api.CompleteInstanceUpdate("upd-7", {"success", "success", 12, 3, "h"}))
                .value()
                .CompletedAt,
            "T");
  EXPECT_TRUE(Sync(api.FlushLogs({1700000000000, "web-1", "eJw="})).ok());

  std::string key = std::string("key=") + kTokenEncoded;
  // Listed in the order of the calls above, because requests are matched by index. `misconfigured`
  // appears in the body just when it is true, and the configuration is sent as a JSON text inside
  // a JSON string, hence the escaped quotes.
  struct Want {
    const char* method;
    std::string target;
    std::string body;
  } want[] = {
      {"GET", "/base/agent-rules?" + key + "&live=1", ""},
      {"GET", "/base/agent-rules?" + key + "&live=0", ""},
      {"GET", "/base/agent-project?" + key, ""},
      {"POST", "/base/agent-instance-updates?" + key,
       R"({"name":"web-1","config":"{\"instance_name\":\"web-1\"}"})"},
      {"POST", "/base/agent-instance-updates?" + key,
       R"({"name":"web-2","misconfigured":true,"config":"{\"instance_name\":\"web-1\"}"})"},
      {"PUT", "/base/agent-instance-updates/upd-7?" + key,
       R"({"status":"success","message":"success","agentDuration":12,"rulesCount":3,"rulesHash":"h"})"},
      {"POST", "/base/post-logs?" + key,
       R"({"instanceTime":1700000000000,"instanceName":"web-1","logsZipped":"eJw="})"},
  };
  auto got = server.requests();
  // Must stop the test on a mismatch, since the loop indexes `want` by the number of requests
  // received.
  ASSERT_EQ(got.size(), std::size(want));
  std::string version = libmavlen::GetRuleApiVersion();
  // The header is compared with whatever the engine reports; this line pins that value, so a new
  // rule API version has to be acknowledged here.
  EXPECT_EQ(version, "2.0.0");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method_string(), want[i].method);
    EXPECT_EQ(got[i].target(), want[i].target);
    EXPECT_EQ(got[i].body(), want[i].body);
    EXPECT_EQ(Header(got[i], "Content-Type"), "application/json");
    EXPECT_EQ(Header(got[i], "Accept"), "application/ld+json");
    EXPECT_EQ(Header(got[i], "User-Agent"), "mavlen-agent/9.9.9");
    // The first two requests are the rules downloads, and they alone carry the version header.
    EXPECT_EQ(Header(got[i], "X-Mavlen-Rule-Api-Version"), i < 2 ? version : "<absent>");
  }
}

TEST(Api, StatusRules) {
  // Two kinds of refusal are told apart. A 500, a 401 or a 302 without a location gives the
  // "something else than 200" text and keeps the status as the error's code; an unexpected status
  // such as 201 for rules or 200 for a flush gives the other text and code 0. The status is judged
  // before the body: the 401 carries a valid id and still fails. Starting an update accepts 202,
  // and its 304 fails just because the empty body is not JSON.
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::function<Status(Api&)> call;
    std::string wantError;  // empty: success; otherwise a prefix of the error
    int wantCode = 0;       // the error's code: the status of a refused call
  } cases[] = {
      {"rules 304", 304, "",
       [](Api& a) {
         auto r = Sync(a.GetRules(true));
         return r ? Status() : Status(r.error());
       },
       "The API answer something wrong (status code: 304)"},
      {"rules 500", 500, "oops",
       [](Api& a) {
         auto r = Sync(a.GetRules(false));
         return r ? Status() : Status(r.error());
       },
       "The API returned something else than 200: 500", 500},
      {"rules 201", 201, "{}",
       [](Api& a) {
         auto r = Sync(a.GetRules(false));
         return r ? Status() : Status(r.error());
       },
       "The API answer something wrong (status code: 201)"},
      {"project 202", 202, "{}",
       [](Api& a) {
         auto r = Sync(a.GetProject());
         return r ? Status() : Status(r.error());
       },
       "The API answer something wrong (status code: 202)"},
      {"project bad json", 200, "nope",
       [](Api& a) {
         auto r = Sync(a.GetProject());
         return r ? Status() : Status(r.error());
       },
       "json: "},
      {"start 401", 401, R"({"id":"x"})",
       [](Api& a) {
         auto r = Sync(a.StartInstanceUpdate({}));
         return r ? Status() : Status(r.error());
       },
       "The API returned something else than 200: 401", 401},
      {"start 200 empty", 200, "",
       [](Api& a) {
         auto r = Sync(a.StartInstanceUpdate({}));
         return r ? Status() : Status(r.error());
       },
       "json: "},
      {"start 304", 304, "",
       [](Api& a) {
         auto r = Sync(a.StartInstanceUpdate({}));
         return r ? Status() : Status(r.error());
       },
       "json: "},
      {"start 202", 202, R"({"id":"x"})",
       [](Api& a) {
         auto r = Sync(a.StartInstanceUpdate({}));
         return r ? Status() : Status(r.error());
       },
       ""},
      {"complete not json", 200, "<html>",
       [](Api& a) {
         auto r = Sync(a.CompleteInstanceUpdate("i", {}));
         return r ? Status() : Status(r.error());
       },
       "json: "},
      {"flush 204", 204, "", [](Api& a) { return Sync(a.FlushLogs({})); }, ""},
      {"flush 200", 200, "{}", [](Api& a) { return Sync(a.FlushLogs({})); },
       "The API answer something wrong (status code: 200)"},
      {"flush 302 without location", 302, "", [](Api& a) { return Sync(a.FlushLogs({})); },
       "The API returned something else than 200: 302", 302},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, answering the same status and body whatever is asked.
    TestServer server([&](const Request&) { return Reply(c.status, c.body); });
    Api api(Options(server.url()));
    Status st = c.call(api);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().text(), StartsWith(c.wantError));
      // Callers can tell a refusal by its code, so the cases that expect 0 matter as much as those
      // that expect a status.
      EXPECT_EQ(st.error().code(), c.wantCode);
    }
  }
}

TEST(Api, FollowsRedirectsButNotLoops) {
  // "/moved/agent-project" matches neither prefix and gets the final answer, while "/loop" always
  // points back to itself.
  TestServer server([](const Request& r) {
    std::string target(r.target());
    if (target.starts_with("/loop")) return Reply(302, "", {{"Location", "/loop"}});
    if (target.starts_with("/agent-project"))
      return Reply(301, "", {{"Location", "/moved/agent-project"}});
    return Reply(200, R"({"name":"moved"})");
  });
  Api api(Options(server.url()));
  EXPECT_EQ(Sync(api.GetProject()).value().Name, "moved");

  // The base path makes the first request "/loop/agent-rules?...", which the prefix "/loop"
  // catches as well.
  auto loop = Options(server.url() + "/loop");
  Api looping(loop);
  auto r = Sync(looping.GetRules(true));
  ASSERT_FALSE(r.ok());
  // The error of a redirect loop quotes a URL, and the key in it must be masked.
  EXPECT_THAT(r.error().text(), HasSubstr("key=***"));
  EXPECT_THAT(r.error().text(), Not(HasSubstr(kTokenEncoded)));
  EXPECT_EQ(server.requests().size(), 2u + 11u);  // the first call, then 1 + 10 redirects
}

TEST(Api, TransportFailuresAreReturnedWithTheKeyMasked) {
  // A listener that never accepts: the call can only end by the time-out.
  boost::asio::io_context ioc;
  // The system completes the connection from the listen queue although nobody accepts it, so the
  // client connects, sends its request and waits.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // A port with nothing listening.
  unsigned short closed;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number that refuses connections.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  // One host for each way to fail: no answer, connection refused, and a name that cannot resolve
  // because the .invalid domain is reserved for that.
  struct Case {
    std::string host;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
      {"http://127.0.0.1:" + std::to_string(closed)},
      {"http://unresolvable.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto o = Options(c.host);
    // Short, because the silent listener makes its case last the whole time-out.
    o.Timeout = std::chrono::milliseconds(300);
    Api api(o);
    auto r = Sync(api.GetRules(true));
    ASSERT_FALSE(r.ok());
    // The text after the colon depends on the system, so the comparison ends with the method and
    // the masked URL.
    EXPECT_THAT(r.error().text(),
                StartsWith("Get \"" + c.host + "/agent-rules?key=***&live=1\": "));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("s3cret")));
  }
}

// Building the Api with a bad host reports nothing; the error comes from each call, here one GET
// and one POST. The hosts stand for no URL at all, a scheme other than http and https, a missing
// host name and a missing scheme.
TEST(Api, UnusableHostFailsWithoutTraffic) {
  for (const char* host : {"not a url", "ftp://127.0.0.1:1", "http://", "://x"}) {
    SCOPED_TRACE(host);
    Api api(Options(host));
    EXPECT_FALSE(Sync(api.GetProject()).ok());
    EXPECT_FALSE(Sync(api.FlushLogs({})).ok());
  }
}

TEST(Api, OversizedAnswerFailsTheCall) {
  // Five times the limit set below, sent with a good status, so the size is the sole reason to
  // fail.
  TestServer server([](const Request&) { return Reply(200, std::string(5000, 'x')); });
  auto o = Options(server.url());
  o.MaxBodySize = 1000;
  Api api(o);
  auto r = Sync(api.GetRules(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read body: answer larger than 1000 bytes");
}

TEST(Api, VerifiesServerCertificates) {
  TestCertificate cert = TestCertificate::Make();
  TestServer server([](const Request&) { return Reply(200, "{\"name\":\"tls\"}"); }, &cert);
  agent::testing::TempDir dir;

  // No CaFile here, so the certificate just made has no known issuer and the handshake must fail.
  auto untrusted = Options(server.url());
  Api strict(untrusted);
  auto r = Sync(strict.GetProject());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("certificate"));

  auto trusted = Options(server.url());
  // The server's own certificate serves as the authority file. `dir` has to outlive the Api that
  // is given this path.
  trusted.CaFile = dir.Write("ca.pem", cert.CertPem);
  Api api(trusted);
  EXPECT_EQ(Sync(api.GetProject()).value().Name, "tls");
}

TEST(Api, DebugVerbosePrintsRequestAndAnswerWithTheKeyMasked) {
  TestServer server([](const Request&) { return Reply(200, "{\"name\":\"p\"}"); });
  auto o = Options(server.url());
  // Both flags are needed for the output; the second half of the test turns one of them off.
  o.Debug = true;
  o.Verbose = true;
  Api api(o);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Sync(api.GetProject()).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The print shows the masked URL although the real key went out on the wire.
  EXPECT_THAT(out, StartsWith("Request:\nGET /agent-project?key=*** HTTP/1.1\r\n"));
  EXPECT_THAT(out, HasSubstr("\n\nResponse:\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("{\"name\":\"p\"}\n\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));

  o.Verbose = false;  // debug alone prints nothing
  // A second Api, since `api` was built with the earlier options.
  Api quiet(o);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Sync(quiet.GetProject()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Api, CallsFromSeveralThreadsAtOnce) {
  TestServer server([](const Request&) { return Reply(204); });
  Api api(Options(server.url()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each Sync runs on a context of its own, so the one Api is used from four threads and four
      // contexts at once. Results are counted and checked after the joins: 4 threads times 10
      // calls gives 40.
      for (int i = 0; i < 10; ++i) ok += Sync(api.FlushLogs({})).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// Sets the proxy variables of one case and restores the environment afterwards.
class ProxyEnv {
 public:
  // Both the clearing and the restoring go by this list, so a variable used in a case must be in
  // it or it would leak into later tests.
  static constexpr const char* kNames[] = {"HTTP_PROXY",     "http_proxy", "HTTPS_PROXY",
                                           "https_proxy",    "NO_PROXY",   "no_proxy",
                                           "REQUEST_METHOD", "ALL_PROXY",  "all_proxy"};
  // Saves and clears all the names before setting any, so a proxy configured on the machine that
  // runs the tests cannot change a case.
  explicit ProxyEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // A variable that was absent is removed again and not set to an empty string, which would count
  // as present.
  ~ProxyEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Api, ProxiesFromTheEnvironment) {
  TestServer proxy([](const Request&) { return Reply(403); });  // refuses tunnels, answers 403
  TestServer target([](const Request&) { return Reply(200, "{\"name\":\"direct\"}"); });
  std::string p = proxy.url();
  // The lower and upper case names both work, and each applies to its own scheme. A loopback
  // address gets no exemption by itself: it is reached directly only when the no-proxy list names
  // it. REQUEST_METHOD marks a CGI process, where HTTP_PROXY may come from a request's Proxy
  // header and is therefore not used.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool https;
    bool wantProxied;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, false, true},
      {"http_proxy", {{"http_proxy", p}}, false, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, true, true},
      {"https_proxy", {{"https_proxy", p}}, true, true},
      {"HTTPS_PROXY does not serve http", {{"HTTPS_PROXY", p}}, false, false},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.org,127.0.0.1"}}, false, false},
      {"no_proxy", {{"http_proxy", p}, {"no_proxy", "127.0.0.1"}}, false, false},
      {"HTTP_PROXY ignored under CGI",
       {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy's record grows over the whole table, so each case looks at the difference.
    size_t before = proxy.requests().size();
    // Set before the Api is built and kept until the case ends, so construction and call see the
    // same variables.
    ProxyEnv env(c.env);
    // The https target never needs to exist: a proxied call stops at the refused tunnel.
    Api api(Options(c.https ? "https://127.0.0.1:9" : target.url()));
    auto r = Sync(api.GetProject());
    auto seen = proxy.requests();
    if (!c.wantProxied) {
      EXPECT_EQ(seen.size(), before);
      if (!c.https) {
        EXPECT_EQ(r.value().Name, "direct");
      }
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    const Request& got = seen.back();
    if (c.https) {
      // For https the proxy sees just the host and port of the tunnel; the path and the key stay
      // out of its view.
      EXPECT_EQ(got.method_string(), "CONNECT");
      EXPECT_EQ(got.target(), "127.0.0.1:9");
    } else {
      // For plain http the request line carries the absolute URL, with the key in its real,
      // encoded form.
      EXPECT_EQ(got.target(), target.url() + "/agent-project?key=" + kTokenEncoded);
    }
  }
}

// Calls waiting on an API that never answers hold no thread: one thread runs them all at once,
// and shutting the transport down ends every one of them at once with a cancelled error.
TEST(Api, WaitingCallsHoldNoThreadAndShutdownCancelsThem) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto transport = HttpTransport::Create();
  ApiOptions o = Options(url);
  // Handed in so that the test can count the calls in flight and shut the transport down itself.
  o.Transport = transport;
  Api api(o);

  constexpr int kCalls = 20;
  // Needs no lock: the single runner thread writes it, and the test reads it after the join.
  std::vector<std::string> errors;
  auto call = [](Api& a, std::vector<std::string>* out) -> boost::asio::awaitable<void> {
    auto r = co_await a.GetProject();
    out->push_back(r.ok() ? "ok" : r.error().text());
  };
  for (int i = 0; i < kCalls; ++i) {
    // Spawned before the context runs, because run() on a context without work would return at
    // once.
    boost::asio::co_spawn(io, call(api, &errors), boost::asio::detached);
  }
  std::thread runner([&] { io.run(); });  // the one thread of every call
  // Waits at most 2000 times 5 ms, about 10 seconds, for all calls to be in flight, so that the
  // shutdown meets each of them while it waits.
  for (int i = 0; i < 2000 && transport->InFlight() < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(transport->InFlight(), static_cast<size_t>(kCalls));
  // Comes from another thread than the one running the calls. Without it the calls would go on
  // waiting for the silent listener until they time out, and the join would wait with them.
  transport->Shutdown();
  runner.join();  // returns once every call has ended
  ASSERT_EQ(errors.size(), static_cast<size_t>(kCalls));
  for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("cancelled (the agent is stopping)"));
  EXPECT_THAT(errors[0], HasSubstr("key=***"));
}

}  // namespace
}  // namespace agent::client

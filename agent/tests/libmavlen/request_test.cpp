#include "agent/libmavlen/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "agent/libmavlen/logger.h"
#include "agent/tests/libmavlen/log_capture.h"

namespace agent::libmavlen {
namespace {

using ::testing::HasSubstr;

TEST(Request, NewRequestPassesTextsAndTheHeaderList) {
  HeaderMap headers;
  headers.AddHeader({"Accept", "text/html"});
  headers.AddHeader({"Cookie", "a=1"});
  Request req = Request::NewRequest("/a?b=1", "example.org", "https", "GET", &headers);
  ASSERT_FALSE(req.Null());
  auto json = req.Serialize();
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, HasSubstr("\"path_and_query_v2\":\"/a?b=1\",\"host\":\"example.org\","
                               "\"scheme\":\"https\",\"method\":\"GET\""));
  // The engine reads the list from its first node, which is the last header added.
  EXPECT_THAT(*json, HasSubstr("\"headers\":[{\"name\":\"Cookie\",\"value\":\"a=1\"},"
                               "{\"name\":\"Accept\",\"value\":\"text/html\"}]"));
  // The list stays the caller's.
  EXPECT_FALSE(headers.Empty());

  Request bare = Request::NewRequest("/", "", "", "");
  EXPECT_THAT(*bare.Serialize(), HasSubstr("\"headers\":[]"));

  // Given the list's first node, the same request; texts held in one buffer are still cut at a
  // NUL byte each, and a long URL after short ones does not move the earlier ones.
  EXPECT_EQ(
      *Request::NewRequest("/a?b=1", "example.org", "https", "GET", headers.Get()).Serialize(),
      *json);
  const MAVLEN_HeaderMap* const noHeaders = nullptr;
  const std::string longPath = "/" + std::string(500, 'p');
  EXPECT_EQ(*Request::NewRequest(longPath, "h", "http", "GET", noHeaders).Serialize(),
            *Request::NewRequest(longPath, "h", "http", "GET").Serialize());
  EXPECT_EQ(*Request::NewRequest(std::string("/x\0y", 4), std::string("h\0z", 3), "http",
                                 std::string("GET\0", 4), noHeaders)
                 .Serialize(),
            *Request::NewRequest("/x", "h", "http", "GET").Serialize());
}

TEST(Request, FromJsonRoundTripsAndBadJsonGivesANullHandleAndAnEngineRecord) {
  testing::LogCapture log;
  InitLogCallback(log.logger());

  Request req =
      Request::NewRequestFromJson(*Request::NewRequest("/x", "h", "http", "GET").Serialize());
  ASSERT_FALSE(req.Null());
  EXPECT_THAT(*req.Serialize(), HasSubstr("\"path_and_query_v2\":\"/x\""));

  Request bad = Request::NewRequestFromJson("{oops");
  EXPECT_TRUE(bad.Null());
  EXPECT_EQ(bad.Serialize(), std::nullopt);
  EXPECT_TRUE(log.Has(logger::Level::kError, "ERROR - cannot deserialize request "));
}

TEST(Request, HandleIsReleasedExactlyOnceWhateverThePath) {
  Request a = Request::NewRequest("/a", "h", "http", "GET");
  Request b(std::move(a));
  EXPECT_TRUE(a.Null());  // NOLINT(bugprone-use-after-move)
  Request c = Request::NewRequest("/c", "h", "http", "GET");
  c = std::move(b);  // c's own handle is dropped here
  EXPECT_THAT(*c.Serialize(), HasSubstr("\"/a\""));
  c.Drop();
  EXPECT_TRUE(c.Null());
  c.Drop();
  EXPECT_EQ(c.Serialize(), std::nullopt);
}

// Requests given back on Drop are rebuilt by the next NewRequest of the thread: each carries its
// own texts and headers only, whatever the request before it held, and is the request the engine
// makes from the same parts.
TEST(Request, KeptRequestsCarryOnlyTheirOwnParts) {
  HeaderMap many;
  many.AddHeader({"Accept", "text/html"});
  many.AddHeader({"Cookie", std::string(300, 'c')});
  HeaderMap huge;
  huge.AddHeader({"X-Big", std::string(Request::kKeptRequestBytes + 1, 'b')});
  const struct {
    std::string url, host, scheme, method;
    const HeaderMap* headers;
  } cases[] = {
      {"/a/long/path?utm_source=x&k=v", "example.org:8080", "https", "POST", &many},
      {"/s", "", "", "", nullptr},
      {"/b", "h", "http", "GET", &huge},
      {"/c?z=1&a=2", "example.com", "http", "DELETE", &many},
      {"/", "h", "http", "GET", nullptr},
  };
  const MAVLEN_Request* previous = nullptr;  // given back by the request before
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      Request req = Request::NewRequest(c.url, c.host, c.scheme, c.method, c.headers);
      ASSERT_FALSE(req.Null());
      if (previous != nullptr) {
        EXPECT_EQ(req.Get(), previous) << c.url;
      }
      MAVLEN_Request* fresh =
          mavlen_request_create(c.url.c_str(), c.host.c_str(), c.scheme.c_str(), c.method.c_str(),
                                c.headers == nullptr ? nullptr : c.headers->Get());
      char* expected = mavlen_request_json_serialize(fresh);
      EXPECT_EQ(*req.Serialize(), expected) << c.url;
      std::free(expected);
      mavlen_request_drop(fresh);
      // A request built from more text than is kept is released, not given back.
      previous = c.headers == &huge ? nullptr : req.Get();
    }
  }
  // More requests given back at once than a thread keeps: the rest are released.
  std::vector<Request> held;
  for (std::size_t i = 0; i < 2 * Request::kKeptRequests; ++i) {
    held.push_back(Request::NewRequest("/" + std::to_string(i), "h", "http", "GET"));
  }
  held.clear();
  EXPECT_THAT(*Request::NewRequest("/last", "h", "http", "GET").Serialize(),
              HasSubstr("\"path_and_query_v2\":\"/last\""));
}

}  // namespace
}  // namespace agent::libmavlen

#include "agent/libmavlen/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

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

}  // namespace
}  // namespace agent::libmavlen

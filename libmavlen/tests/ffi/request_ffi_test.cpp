// Request operations of the C interface, driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ffi_test_support.h"
#include "mavlen/mavlen.h"

namespace {

using mavlen::testing::RecordCapture;
using mavlen::testing::Take;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets unique_ptr release a request through the C interface, so a request is dropped even when an
// ASSERT leaves the test early. unique_ptr skips the deleter for a null pointer, which is what a
// refused create or read gives.
struct RequestDrop {
  void operator()(MAVLEN_Request* r) const { mavlen_request_drop(r); }
};
using RequestPtr = std::unique_ptr<MAVLEN_Request, RequestDrop>;

TEST(RequestFfi, CreateNormalisesAndKeepsValidHeadersInListOrder) {
  RecordCapture cap;
  // 0xFF cannot occur in UTF-8. It follows the v, so it sits at offset 1, the offset the expected
  // log record reports.
  char a[] = "X-A", one[] = "1", b[] = "X-B", bad[] = "v\xFF", c[] = "X-C", three[] = "3";
  // Nodes are built from the tail, so that each one can point at a node that already exists; the
  // list reads n1, n2, n3.
  MAVLEN_HeaderMap n3{c, three, nullptr};
  MAVLEN_HeaderMap n2{b, bad, &n3};
  MAVLEN_HeaderMap n1{a, one, &n2};
  RequestPtr req(mavlen_request_create("/a b?z=1&a=2", "example.org", "https", "POST", &n1));
  ASSERT_NE(req, nullptr);
  std::string json = Take(mavlen_request_json_serialize(req.get()));
  EXPECT_THAT(json, HasSubstr("\"path_and_query_v2\":\"/a b?z=1&a=2\""));
  EXPECT_THAT(json, HasSubstr("\"host\":\"example.org\",\"scheme\":\"https\",\"method\":\"POST\""));
  // X-B is missing while X-C after it is kept: a refused value drops its own header and does not
  // end the walk along the list.
  EXPECT_THAT(json, HasSubstr("\"headers\":[{\"name\":\"X-A\",\"value\":\"1\"},"
                              "{\"name\":\"X-C\",\"value\":\"3\"}]"));
  // Exactly one record is expected, and it shows the bad byte as EF BF BD, the UTF-8 form of
  // U+FFFD, so the log text itself stays valid UTF-8.
  EXPECT_EQ(cap.texts(),
            std::vector<std::string>{
                "ERROR - Unable to create string for 'v\xEF\xBF\xBD': invalid UTF-8 at byte 1"});
  // The list is only read.
  EXPECT_STREQ(n2.value, "v\xFF");
}

// Requests made one after the other on one thread carry their own headers only: a long list, a
// short one, none, and one with a value past the size the engine keeps between calls.
TEST(RequestFfi, EachCreateHoldsOnlyItsOwnHeaders) {
  std::string big(70 * 1024, 'v');
  char a[] = "X-A", one[] = "1", b[] = "X-B", two[] = "2", c[] = "X-C", three[] = "3";
  MAVLEN_HeaderMap n3{c, three, nullptr};
  MAVLEN_HeaderMap n2{b, two, &n3};
  MAVLEN_HeaderMap n1{a, one, &n2};
  MAVLEN_HeaderMap large{c, big.data(), nullptr};
  const struct {
    MAVLEN_HeaderMap* list;
    std::string headers;
  } cases[] = {
      {&n1, R"("headers":[{"name":"X-A","value":"1"},{"name":"X-B","value":"2"},)"
            R"({"name":"X-C","value":"3"}])"},
      {&n3, R"("headers":[{"name":"X-C","value":"3"}])"},
      {nullptr, R"("headers":[])"},
      {&large, R"("headers":[{"name":"X-C","value":")" + big + "\"}]"},
      {&n2, R"("headers":[{"name":"X-B","value":"2"},{"name":"X-C","value":"3"}])"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& item : cases) {
      // Each request is dropped at the end of its pass, so the next create may build on whatever
      // the last one left.
      RequestPtr req(mavlen_request_create("/p", "h", "http", "GET", item.list));
      ASSERT_NE(req, nullptr);
      // The expected text runs from the headers key to the closing bracket, so one header too many
      // fails the match as surely as a missing one.
      EXPECT_THAT(Take(mavlen_request_json_serialize(req.get())), HasSubstr(item.headers))
          << "round " << round;
    }
  }
}

TEST(RequestFfi, NullTextsMeanRootPathAndAbsentFields) {
  RequestPtr req(mavlen_request_create(nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(req, nullptr);
  std::string json = Take(mavlen_request_json_serialize(req.get()));
  // The path alone gets a default: a null URL becomes "/", while the other three texts show up as
  // JSON null and not as empty strings.
  EXPECT_THAT(json, HasSubstr("\"path_and_query_v2\":\"/\""));
  EXPECT_THAT(json, HasSubstr("\"host\":null,\"scheme\":null,\"method\":null,\"headers\":[]"));
}

TEST(RequestFfi, JsonRoundTripAndRefusals) {
  RecordCapture cap;
  RequestPtr req(mavlen_request_create("/p?q=1", "h", "http", "GET", nullptr));
  std::string json = Take(mavlen_request_json_serialize(req.get()));
  RequestPtr back(mavlen_request_json_deserialize(json.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Take(mavlen_request_json_serialize(back.get())), json);
  EXPECT_TRUE(cap.records().empty());

  EXPECT_EQ(mavlen_request_json_deserialize(nullptr), nullptr);
  EXPECT_TRUE(cap.records().empty());

  EXPECT_EQ(mavlen_request_json_deserialize("{not json"), nullptr);
  auto texts = cap.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("ERROR - cannot deserialize request "));
  // The parser's own message sits between the two fixed parts and is not compared; the rejected
  // input closes the record.
  EXPECT_THAT(texts[0], testing::EndsWith(" for string {not json"));
  EXPECT_EQ(cap.records()[0].second, 1);

  cap.clear();
  // The bad byte lies inside a JSON string, yet the record is the string conversion one, as for a
  // bad header value, and not "cannot deserialize request".
  EXPECT_EQ(mavlen_request_json_deserialize("{\"x\":\"\xFF\"}"), nullptr);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_THAT(cap.texts()[0], StartsWith("ERROR - Unable to create string for '"));
}

// One request read into again and again serialises, and logs, exactly as a request made by
// mavlen_request_json_deserialize from the same text; a failed read leaves it empty.
TEST(RequestFfi, DeserializeIntoAnExistingRequest) {
  RecordCapture cap;
  char name[] = "X-Many", value[] = "header value long enough to leave any small buffer behind";
  MAVLEN_HeaderMap h3{name, value, nullptr};
  MAVLEN_HeaderMap h2{name, value, &h3};
  MAVLEN_HeaderMap h1{name, value, &h2};
  RequestPtr big(
      mavlen_request_create("/a/long/path?utm_source=x&k=v", "example.org", "https", "POST", &h1));
  const std::string big_json = Take(mavlen_request_json_serialize(big.get()));
  RequestPtr small(mavlen_request_create("/s", nullptr, nullptr, nullptr, nullptr));
  const std::string small_json = Take(mavlen_request_json_serialize(small.get()));
  RequestPtr reused(mavlen_request_create("/first", "h", "http", "GET", &h1));
  // Failing texts stand between good ones, so a read is also tried on a request that a failure has
  // just emptied. The last text lacks host, scheme, method and path_and_query_v2, so nothing from
  // the read before may show through in them.
  const std::string texts[] = {
      big_json,
      small_json,
      "{not json",
      big_json,
      "{\"x\":\"\xFF\"}",
      small_json,
      R"({"path_and_query":{"path_and_query":"/m","original":"/m"},"headers":[]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    cap.clear();
    RequestPtr fresh(mavlen_request_json_deserialize(text.c_str()));
    // The records are copied out before the clear, so that each of the two calls is compared by
    // its own log.
    const auto fresh_logs = cap.texts();
    cap.clear();
    const bool read = mavlen_request_json_deserialize_into(reused.get(), text.c_str());
    EXPECT_EQ(cap.texts(), fresh_logs);
    // The list does not say which texts are readable: the fresh read decides, and the reused
    // request has to agree.
    ASSERT_EQ(read, fresh != nullptr);
    const std::string got = Take(mavlen_request_json_serialize(reused.get()));
    if (read) {
      EXPECT_EQ(got, Take(mavlen_request_json_serialize(fresh.get())));
    } else {
      // Empty differs from a request created with null texts: the path is "" and path_and_query_v2
      // is null, where creating from a null URL gives "/".
      EXPECT_EQ(got, R"({"path_and_query":{"path_and_query":"","path_and_query_matching":null,)"
                     R"("skipped_query_params":null,"original":""},"path_and_query_v2":null,)"
                     R"("host":null,"scheme":null,"method":null,"headers":[]})");
    }
  }

  // Null request or null text: false, nothing logged, the request untouched.
  cap.clear();
  // Filling the request with big_json first gives the last check its force: had a refused call
  // emptied it, its JSON would be the empty form above.
  ASSERT_TRUE(mavlen_request_json_deserialize_into(reused.get(), big_json.c_str()));
  EXPECT_FALSE(mavlen_request_json_deserialize_into(nullptr, big_json.c_str()));
  EXPECT_FALSE(mavlen_request_json_deserialize_into(reused.get(), nullptr));
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(Take(mavlen_request_json_serialize(reused.get())), big_json);
}

// One request rebuilt from parts again and again serialises, and logs, exactly as a request made
// by mavlen_request_create from the same parts: longer and shorter texts, null texts, more and
// fewer headers, text that is not UTF-8, marketing parameters set aside.
TEST(RequestFfi, CreateIntoAnExistingRequest) {
  RecordCapture cap;
  char name[] = "X-Many", value[] = "header value long enough to leave any small buffer behind",
       bad[] = "v\xFF";
  // h1 gives three headers, h2 two and h3 one, and all of them end in the bad value, so a case
  // with headers also compares log records.
  MAVLEN_HeaderMap h3{name, bad, nullptr};
  MAVLEN_HeaderMap h2{name, value, &h3};
  MAVLEN_HeaderMap h1{name, value, &h2};
  // No outcome is written down here; a request created from the same parts serves as the
  // reference. Null and empty texts are separate cases.
  const struct {
    const char *url, *host, *scheme, *method;
    const MAVLEN_HeaderMap* headers;
  } cases[] = {
      {"/a/long/path?utm_source=x&k=v&b=[1]", "example.org:8080", "https", "POST", &h1},
      {"/s", nullptr, nullptr, nullptr, nullptr},
      {nullptr, "h", "http", "GET", &h2},
      {"/x\xFF", "h\xFF", "http", "GET", &h3},
      {"/a b?z=1&a=2", "example.org", "https", "DELETE", &h1},
      {"/", "", "", "", nullptr},
  };
  RequestPtr reused(mavlen_request_create("/first", "first.example", "http", "GET", &h1));
  // In the second round the first and longest case follows the shortest one, which the first round
  // cannot show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url == nullptr ? "(null url)" : c.url);
      cap.clear();
      RequestPtr fresh(mavlen_request_create(c.url, c.host, c.scheme, c.method, c.headers));
      const auto fresh_logs = cap.texts();
      cap.clear();
      mavlen_request_create_into(reused.get(), c.url, c.host, c.scheme, c.method, c.headers);
      EXPECT_EQ(cap.texts(), fresh_logs);
      EXPECT_EQ(Take(mavlen_request_json_serialize(reused.get())),
                Take(mavlen_request_json_serialize(fresh.get())));
    }
  }
  // A null request: nothing happens.
  cap.clear();
  mavlen_request_create_into(nullptr, "/p", "h", "http", "GET", &h1);
  EXPECT_TRUE(cap.records().empty());
}

TEST(RequestFfi, FromUrl) {
  RecordCapture cap;
  RequestPtr req(mavlen_request_create_from_url("https://example.org/a?b=1"));
  ASSERT_NE(req, nullptr);
  std::string json = Take(mavlen_request_json_serialize(req.get()));
  // The URL supplies path, host and scheme; the method, which a URL cannot carry, becomes GET.
  EXPECT_THAT(json, HasSubstr("\"path_and_query_v2\":\"/a?b=1\",\"host\":\"example.org\","
                              "\"scheme\":\"https\",\"method\":\"GET\""));
  EXPECT_EQ(mavlen_request_create_from_url(nullptr), nullptr);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(mavlen_request_create_from_url("http://[bad"), nullptr);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_THAT(cap.texts()[0], StartsWith("ERROR - cannot create request for url http://[bad: "));
}

TEST(RequestFfi, NullHandlesAreAccepted) {
  EXPECT_EQ(mavlen_request_json_serialize(nullptr), nullptr);
  mavlen_request_drop(nullptr);
}

}  // namespace

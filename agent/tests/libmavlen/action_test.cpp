/*
 * Exercises Action and CreateLog against the real engine, with an action deserialized from JSON.
 * The action filters a header list in one call, while a body passes through in steps:
 * CreateBodyFilter picks the filters for a status code, FilterBody takes each chunk, and
 * FilterBodyEnd hands out the rest and ends the filter. The log tests build an entry from request,
 * response and optional action, and compare it with fixed text and with the engine's own output.
 */
#include "agent/libmavlen/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "agent/libmavlen/log.h"
#include "agent/libmavlen/request.h"

namespace agent::libmavlen {
namespace {

using ::testing::HasSubstr;

// The header rule has an empty status list and the body rule lists only 200, so the status given
// to CreateBodyFilter decides whether a body filter exists.
constexpr char kActionJson[] =
    R"({"status_code_update":null,)"
    R"("header_filters":[{"filter":{"action":"override","header":"Cache-Control","value":"no-store"},)"
    R"("on_response_status_codes":[],"rule_id":"h"}],)"
    R"("body_filters":[{"filter":{"action":"append_child","value":"X","element_tree":["body"],)"
    R"("css_selector":null},"on_response_status_codes":[200],"rule_id":"b"}],)"
    R"("rule_ids":["h","b"],"rules_applied":null})";

Action MakeAction() { return Action(mavlen_action_json_deserialize(kActionJson)); }

// Copies names and values into owned strings, so the result does not depend on the views passed to
// the callback.
std::vector<Header> HeadersOf(const HeaderMap& map) {
  std::vector<Header> out;
  map.VisitAll([&](std::string_view n, std::string_view v) {
    out.push_back({std::string(n), std::string(v)});
  });
  return out;
}

MATCHER_P2(IsHeader, name, value, "") { return arg.Name == name && arg.Value == value; }

TEST(ActionFilters, FilterHeadersReturnsANewListAndKeepsTheInput) {
  Action action = MakeAction();
  ASSERT_FALSE(action.Null());
  HeaderMap in;
  in.AddHeader({"Cache-Control", "max-age=60"});
  in.AddHeader({"Content-Type", "text/html"});
  HeaderMap out = action.FilterHeaders(in, 200, true);
  // The input list is visited with the last added header first, hence Content-Type before
  // Cache-Control. The order of the filtered list is left open below.
  EXPECT_THAT(HeadersOf(in), ::testing::ElementsAre(IsHeader("Content-Type", "text/html"),
                                                    IsHeader("Cache-Control", "max-age=60")));
  EXPECT_THAT(HeadersOf(out), ::testing::UnorderedElementsAre(IsHeader("Content-Type", "text/html"),
                                                              IsHeader("Cache-Control", "no-store"),
                                                              IsHeader("X-Mavlen-RuleIds", "h;b")));

  // An action that holds nothing passes the headers through and adds no rule id header, even with
  // the same arguments as above.
  Action null;
  HeaderMap kept;
  kept.AddHeader({"A", "1"});
  HeaderMap same = null.FilterHeaders(kept, 200, true);
  EXPECT_THAT(HeadersOf(same), ::testing::ElementsAre(IsHeader("A", "1")));
}

TEST(ActionFilters, BodyFilterStreamsAndEndsOnce) {
  // Without a running filter, FilterBody returns its input and FilterBodyEnd returns nullopt, so
  // callers can use both without asking HasBodyFilter first.
  Action action = MakeAction();
  action.CreateBodyFilter(404);  // the filter holds for 200 only
  EXPECT_FALSE(action.HasBodyFilter());
  EXPECT_EQ(action.FilterBody("<body>"), "<body>");
  EXPECT_EQ(action.FilterBodyEnd(), std::nullopt);

  action.CreateBodyFilter(200);
  ASSERT_TRUE(action.HasBodyFilter());
  // The chunk ends inside a tag, so "</bo" is held back until "dy>" completes it. The appended X
  // can then go in front of the closing body tag.
  std::string out = action.FilterBody("<body>a</bo");
  EXPECT_EQ(out, "<body>a");
  out += action.FilterBody("dy>");
  // An empty chunk is allowed in the middle of a stream and must not end the filter.
  EXPECT_EQ(action.FilterBody(""), "");
  out += *action.FilterBodyEnd();
  EXPECT_EQ(out, "<body>aX</body>");
  EXPECT_FALSE(action.HasBodyFilter());
  EXPECT_EQ(action.FilterBodyEnd(), std::nullopt);
}

TEST(ActionFilters, AFilterStillRunningIsReleasedWithTheAction) {
  // Checked by the sanitizers: neither the filter nor the action leaks or is released twice.
  Action action = MakeAction();
  action.CreateBodyFilter(200);
  EXPECT_EQ(action.FilterBody("<body><p>held<"), "<body><p>");  // "held<" may end in a tag
  Action moved = std::move(action);
  EXPECT_FALSE(action.HasBodyFilter());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.HasBodyFilter());
  moved.CreateBodyFilter(200);  // replaces (and releases) the running one
  moved.Drop();
  // The second Drop has to find nothing left to release.
  moved.Drop();
  EXPECT_TRUE(moved.Null());
}

TEST(CreateLog, BuildsTheEntryFromRequestResponseAndAction) {
  HeaderMap request_headers;
  request_headers.AddHeader({"User-Agent", "curl/8"});
  Request request = Request::NewRequest("/old", "example.org", "https", "GET", &request_headers);
  HeaderMap response;
  response.AddHeader({"Location", "/new"});
  Action action = MakeAction();
  (void)action.GetStatusCode(0);
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto json = CreateLog(request, 301, response, &action, "mavlen-agent/test", time, "10.0.0.1");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"code":301,"to":"/new","time":1700000000123,"proxy":"mavlen-agent/test",)"
                   R"("ips":["10.0.0.1"],"from":{"ruleIds":["h","b"],"url":"/old","method":"GET",)"
                   R"("scheme":"https","host":"example.org","referer":null,"userAgent":"curl/8",)"
                   R"("contentType":null}})");
  // With no action the ruleIds field is still present, as null.
  EXPECT_THAT(*CreateLog(request, 200, response, nullptr, "", time, ""),
              HasSubstr(R"("ruleIds":null)"));
  // A default-constructed Request gives no entry at all.
  EXPECT_EQ(CreateLog(Request(), 200, response, nullptr, "", time, ""), std::nullopt);
}

// Entries of every size, one after the other on one thread (small, larger than the buffer the
// thread keeps, small again), are the engine's own text.
TEST(CreateLog, EntriesOfAnySizeAreTheEnginesText) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(5));
  for (std::size_t size :
       {std::size_t{10}, std::size_t{40000}, std::size_t{3}, std::size_t{20000}}) {
    // Path and Location both grow with size, so the entry for 40000 holds over 80000 bytes. The
    // sizes go up and down so that text left from a longer entry would show in a shorter one.
    const std::string path = "/" + std::string(size, 'p');
    Request request = Request::NewRequest(path, "example.org", "https", "GET");
    HeaderMap response;
    response.AddHeader({"Location", std::string(size, 'l')});
    auto json = CreateLog(request, 301, response, nullptr, "proxy", time, "10.0.0.1");
    ASSERT_TRUE(json) << size;
    // The arguments must match the CreateLog call above, including 5, the same time in
    // milliseconds.
    char* engine = mavlen_api_create_log_in_json(request.Get(), 301, response.Get(), nullptr,
                                                 "proxy", 5, "10.0.0.1");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(*json, engine) << size;
    // The engine's string belongs to the caller and is released with free, after the comparison
    // has read it.
    std::free(engine);
  }
}

}  // namespace
}  // namespace agent::libmavlen

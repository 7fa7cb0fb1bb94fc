// Response filter and log entry operations of the C interface, driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ffi_test_support.h"
#include "mavlen/mavlen.h"

namespace {

using mavlen::testing::RecordCapture;
using mavlen::testing::Take;
using ::testing::HasSubstr;

constexpr char kAction[] =
    R"({"status_code_update":null,"header_filters":[{"filter":{"action":"add","header":"X-A",)"
    R"("value":"1"},"on_response_status_codes":[],"rule_id":"h"}],"body_filters":[{"filter":)"
    R"({"action":"replace","value":"Y","element_tree":["div"],"css_selector":".ad"},)"
    R"("on_response_status_codes":[],"rule_id":"b"}],"rule_ids":["h","b"],"rules_applied":null})";

// A malloc'd copy of `text`, as the engine takes chunks over.
MAVLEN_Buffer Chunk(std::string_view text) {
  auto* data = static_cast<unsigned char*>(std::malloc(text.size() + 1));
  std::memcpy(data, text.data(), text.size());
  return MAVLEN_Buffer{data, text.size()};
}

std::string Take(MAVLEN_Buffer buffer) {
  if (buffer.data == nullptr) {
    EXPECT_EQ(buffer.len, 0u);
    return "";
  }
  std::string out(reinterpret_cast<char*>(buffer.data), buffer.len);
  std::free(buffer.data);
  return out;
}

TEST(FilterFfi, HeaderFilterReturnsANewListLastFirstOrTheSameListForANullAction) {
  MAVLEN_Action* action = mavlen_action_json_deserialize(kAction);
  ASSERT_NE(action, nullptr);
  char name[] = "Server", value[] = "x";
  MAVLEN_HeaderMap in{name, value, nullptr};
  EXPECT_EQ(mavlen_action_header_filter_filter(nullptr, &in, 200, true), &in);
  MAVLEN_HeaderMap* out = mavlen_action_header_filter_filter(action, &in, 200, true);
  // Engine order Server, X-A, X-Mavlen-RuleIds handed out last-first.
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->name, "X-Mavlen-RuleIds");
  EXPECT_STREQ(out->value, "h;b");
  EXPECT_STREQ(out->next->name, "X-A");
  EXPECT_STREQ(out->next->next->name, "Server");
  EXPECT_EQ(out->next->next->next, nullptr);
  EXPECT_STREQ(in.name, "Server");
  for (MAVLEN_HeaderMap* node = out; node != nullptr;) {
    MAVLEN_HeaderMap* next = node->next;
    std::free(node->name);
    std::free(node->value);
    std::free(node);
    node = next;
  }
  mavlen_action_drop(action);
}

// The list handed out, in engine order ("name=value" each), released.
std::vector<std::string> TakeHeaders(MAVLEN_HeaderMap* list) {
  std::vector<std::string> out;
  for (MAVLEN_HeaderMap* node = list; node != nullptr;) {
    out.insert(out.begin(), std::string(node->name) + "=" + node->value);
    MAVLEN_HeaderMap* next = node->next;
    std::free(node->name);
    std::free(node->value);
    std::free(node);
    node = next;
  }
  return out;
}

// Calls one after the other on one thread answer for their own list only, whatever the lists of
// the calls before held: longer, shorter, empty, with a field that is not UTF-8, or past the size
// the engine keeps between calls.
TEST(FilterFfi, HeaderFilterAndLogEntriesAnswerForTheirOwnListOnly) {
  RecordCapture capture;
  MAVLEN_Action* action = mavlen_action_json_deserialize(kAction);
  ASSERT_NE(action, nullptr);
  MAVLEN_Request* request = mavlen_request_create("/p", nullptr, nullptr, nullptr, nullptr);
  std::string big(70 * 1024, 'v');
  char location[] = "Location", to[] = "/to", type[] = "Content-Type", html[] = "text/html",
       server[] = "Server", bad[] = "x\xFF", name[] = "X-Big";
  MAVLEN_HeaderMap n3{server, bad, nullptr};
  MAVLEN_HeaderMap n2{type, html, &n3};
  MAVLEN_HeaderMap n1{location, to, &n2};
  MAVLEN_HeaderMap large{name, big.data(), nullptr};
  const struct {
    MAVLEN_HeaderMap* list;
    std::vector<std::string> filtered;
    std::string log;  // the log entry's "to" and "contentType"
  } cases[] = {
      {&n1,
       {"Location=/to", "Content-Type=text/html", "X-A=1", "X-Mavlen-RuleIds=h;b"},
       R"("to":"/to")"},
      {&n3, {"X-A=1", "X-Mavlen-RuleIds=h;b"}, R"("to":"",)"},
      {&n2, {"Content-Type=text/html", "X-A=1", "X-Mavlen-RuleIds=h;b"}, R"("to":"",)"},
      {nullptr, {"X-A=1", "X-Mavlen-RuleIds=h;b"}, R"("to":"",)"},
      {&large, {"X-Big=" + big, "X-A=1", "X-Mavlen-RuleIds=h;b"}, R"("to":"",)"},
      {&n1,
       {"Location=/to", "Content-Type=text/html", "X-A=1", "X-Mavlen-RuleIds=h;b"},
       R"("to":"/to")"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& item : cases) {
      EXPECT_EQ(TakeHeaders(mavlen_action_header_filter_filter(action, item.list, 200, true)),
                item.filtered)
          << "round " << round;
      const std::string log =
          Take(mavlen_api_create_log_in_json(request, 200, item.list, action, "p", 1, "ip"));
      EXPECT_THAT(log, HasSubstr(item.log)) << "round " << round;
      const bool typed = item.list == &n1 || item.list == &n2;
      EXPECT_THAT(log, HasSubstr(typed ? R"("contentType":"text/html")" : R"("contentType":null)"))
          << "round " << round;
    }
  }
  // The field that is not UTF-8 is left out and logged at every reading: four lists per round hold
  // it, each read by both entries.
  EXPECT_EQ(capture.texts().size(), 16u);
  mavlen_request_drop(request);
  mavlen_action_drop(action);
}

// "name=value" of each visited field, in the order visited.
std::vector<std::string> Visited(MAVLEN_Action* action, const MAVLEN_HeaderMap* headers,
                                 bool add_rule_ids) {
  std::vector<std::string> out;
  mavlen_action_header_filter_visit(
      action, headers, 200, add_rule_ids,
      [](const char* name, size_t name_len, const char* value, size_t value_len, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(std::string(name, name_len) + "=" +
                                                                std::string(value, value_len));
      },
      &out);
  return out;
}

// The list entry's result in its own order ("name=value" each), released.
std::vector<std::string> ListOrder(MAVLEN_HeaderMap* list) {
  std::vector<std::string> out = TakeHeaders(list);
  std::reverse(out.begin(), out.end());
  return out;
}

// The visit hands out exactly the fields, in exactly the order, of the list
// mavlen_action_header_filter_filter returns, and logs the same records: lists longer and shorter
// than the call before, a field that is not UTF-8, a value from a rule that holds a NUL byte.
TEST(FilterFfi, HeaderVisitHandsOutWhatTheListWouldHold) {
  RecordCapture capture;
  constexpr char kNul[] =
      R"({"status_code_update":null,"header_filters":[{"filter":{"action":"add",)"
      R"("header":"X-Nul","value":"a\u0000b"},"on_response_status_codes":[],"rule_id":"n"},)"
      R"({"filter":{"action":"override","header":"Server","value":"s"},)"
      R"("on_response_status_codes":[404],"rule_id":"o"}],"body_filters":[],"rule_ids":["n","o"],)"
      R"("rules_applied":null})";
  char location[] = "Location", to[] = "/to", server[] = "Server", bad[] = "x\xFF",
       type[] = "Content-Type", html[] = "text/html";
  MAVLEN_HeaderMap n3{server, bad, nullptr};
  MAVLEN_HeaderMap n2{type, html, &n3};
  MAVLEN_HeaderMap n1{location, to, &n2};
  for (const char* json : {kAction, kNul}) {
    for (MAVLEN_HeaderMap* list : {&n1, &n3, static_cast<MAVLEN_HeaderMap*>(nullptr), &n2}) {
      for (bool ids : {true, false}) {
        MAVLEN_Action* listed = mavlen_action_json_deserialize(json);
        MAVLEN_Action* visited = mavlen_action_json_deserialize(json);
        ASSERT_NE(visited, nullptr);
        capture.clear();
        const std::vector<std::string> expected =
            ListOrder(mavlen_action_header_filter_filter(listed, list, 200, ids));
        const auto expected_logs = capture.texts();
        capture.clear();
        EXPECT_EQ(Visited(visited, list, ids), expected);
        EXPECT_EQ(capture.texts(), expected_logs);
        // The same rules are marked applied.
        EXPECT_EQ(Take(mavlen_action_json_serialize(visited)),
                  Take(mavlen_action_json_serialize(listed)));
        mavlen_action_drop(listed);
        mavlen_action_drop(visited);
      }
    }
  }
  // The value holding a NUL byte is left out, as the list leaves it out.
  MAVLEN_Action* nul = mavlen_action_json_deserialize(kNul);
  EXPECT_THAT(Visited(nul, &n2, false), ::testing::ElementsAre("Content-Type=text/html"));
  // Without a visitor the filters still apply.
  mavlen_action_header_filter_visit(nul, &n2, 200, false, nullptr, nullptr);
  EXPECT_THAT(Take(mavlen_action_json_serialize(nul)), HasSubstr(R"("rules_applied":["n"])"));
  mavlen_action_drop(nul);
  // A null action: the nodes as they are, in list order.
  EXPECT_THAT(Visited(nullptr, &n1, true),
              ::testing::ElementsAre("Location=/to", "Content-Type=text/html", "Server=x\xFF"));
}

TEST(FilterFfi, BodyFilterTakesChunksOverAndHoldsBackWhatItCannotDecide) {
  MAVLEN_Action* action = mavlen_action_json_deserialize(kAction);
  MAVLEN_FilterBodyAction* filter = mavlen_action_body_filter_create(action, 200);
  ASSERT_NE(filter, nullptr);
  mavlen_action_drop(action);  // the filter does not depend on the action
  std::string out = Take(mavlen_action_body_filter_filter(filter, Chunk("a<div class=\"ad\">x")));
  EXPECT_EQ(out, "a");
  const MAVLEN_Buffer held = mavlen_action_body_filter_filter(filter, Chunk("y"));
  EXPECT_EQ(held.data, nullptr);  // nothing to send yet: data null, length 0
  EXPECT_EQ(held.len, 0u);
  out += Take(mavlen_action_body_filter_filter(filter, Chunk("</div>b<di")));
  EXPECT_EQ(out, "aYb");
  EXPECT_EQ(Take(mavlen_action_body_filter_close(filter)), "<di");
}

TEST(FilterFfi, NullAndNonUtf8Chunks) {
  EXPECT_EQ(mavlen_action_body_filter_create(nullptr, 200), nullptr);
  MAVLEN_Buffer mine = Chunk("kept by the caller");
  EXPECT_EQ(Take(mavlen_action_body_filter_filter(nullptr, mine)), "kept by the caller");
  std::free(mine.data);
  EXPECT_EQ(Take(mavlen_action_body_filter_close(nullptr)), "");
  mavlen_action_body_filter_drop(nullptr);

  MAVLEN_Action* action = mavlen_action_json_deserialize(kAction);
  MAVLEN_FilterBodyAction* filter = mavlen_action_body_filter_create(action, 0);
  EXPECT_EQ(Take(mavlen_action_body_filter_filter(filter, Chunk("<div class=ad>\xFF</div>"))),
            "<div class=ad>\xFF</div>");
  EXPECT_EQ(Take(mavlen_action_body_filter_filter(filter, Chunk("<div class=ad></div>"))), "Y");
  mavlen_action_body_filter_drop(filter);  // never closed: released all the same
  mavlen_action_drop(action);
}

TEST(LogFfi, NullAndInvalidTextsCountAsEmpty) {
  RecordCapture capture;
  MAVLEN_Request* request = mavlen_request_create("/p", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mavlen_api_create_log_in_json(nullptr, 200, nullptr, nullptr, "p", 1, "ip"), nullptr);
  const std::string json =
      Take(mavlen_api_create_log_in_json(request, 200, nullptr, nullptr, nullptr, 5, "\xFF"));
  EXPECT_EQ(json, R"({"code":200,"to":"","time":5,"proxy":"","ips":[""],"from":{"ruleIds":null,)"
                  R"("url":"/p","method":null,"scheme":null,"host":null,"referer":null,)"
                  R"("userAgent":null,"contentType":null}})");
  mavlen_request_drop(request);
}

// The entry written into a caller's buffer is the entry handed out, with the same records; a
// buffer too small is left alone and told the length needed.
TEST(LogFfi, EntryIntoACallerBufferIsTheEntryHandedOut) {
  RecordCapture capture;
  char ua[] = "User-Agent", curl[] = "curl/8", xff[] = "X-Forwarded-For",
       ips[] = "1.1.1.1, 2.2.2.2", location[] = "Location", to[] = "/to\"q\"", bad[] = "x\xFF";
  MAVLEN_HeaderMap r2{xff, ips, nullptr};
  MAVLEN_HeaderMap r1{ua, curl, &r2};
  MAVLEN_Request* request = mavlen_request_create("/old?a=1", "example.org", "https", "GET", &r1);
  MAVLEN_HeaderMap h2{location, bad, nullptr};
  MAVLEN_HeaderMap h1{location, to, &h2};
  MAVLEN_Action* action = mavlen_action_json_deserialize(kAction);
  (void)mavlen_action_get_status_code(action, 0);
  const struct {
    const MAVLEN_HeaderMap* headers;
    const MAVLEN_Action* action;
    const char *proxy, *ip;
  } cases[] = {
      {&h1, action, "mavlen-agent/2", "10.0.0.1"},
      {nullptr, nullptr, nullptr, nullptr},
      {&h2, action, "p\xFF", "::1"},
  };
  for (const auto& c : cases) {
    capture.clear();
    const std::string expected = Take(mavlen_api_create_log_in_json(
        request, 301, c.headers, c.action, c.proxy, 1700000000000, c.ip));
    const auto expected_records = capture.texts();
    capture.clear();
    char small[8] = "kept";
    const size_t needed = mavlen_api_create_log_in_json_into(
        request, 301, c.headers, c.action, c.proxy, 1700000000000, c.ip, small, sizeof small);
    EXPECT_EQ(needed, expected.size());
    EXPECT_STREQ(small, "kept");
    EXPECT_EQ(capture.texts(), expected_records);
    std::vector<char> out(needed + 1, 'x');
    EXPECT_EQ(mavlen_api_create_log_in_json_into(request, 301, c.headers, c.action, c.proxy,
                                                 1700000000000, c.ip, out.data(), out.size()),
              needed);
    EXPECT_EQ(std::string(out.data()), expected);
  }
  EXPECT_EQ(
      mavlen_api_create_log_in_json_into(nullptr, 200, nullptr, nullptr, "p", 1, "ip", nullptr, 0),
      0u);
  EXPECT_GT(
      mavlen_api_create_log_in_json_into(request, 200, nullptr, nullptr, "p", 1, "ip", nullptr, 0),
      0u);
  mavlen_action_drop(action);
  mavlen_request_drop(request);
}

}  // namespace

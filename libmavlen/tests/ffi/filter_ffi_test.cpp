// Response filter and log entry operations of the C interface, driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace

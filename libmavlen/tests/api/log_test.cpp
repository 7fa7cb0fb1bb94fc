#include "api/log.h"

#include <gtest/gtest.h>

#include "action/action.h"
#include "http/request.h"

namespace mavlen::api {
namespace {

http::Request request(std::vector<http::Header> headers,
                      std::optional<std::string> method = "GET") {
  return http::Request::from_parts("/old?b=2&a=1", "example.com", "https",
                                   method ? std::optional<std::string_view>(*method) : std::nullopt,
                                   headers);
}

TEST(CreateLog, WritesEveryKeyInOrderWithNulls) {
  const Log log = create_log(request({}, std::nullopt), 404, {}, nullptr, "mavlen-agent/1", 17, "");
  EXPECT_EQ(create_log_in_json(log),
            R"({"code":404,"to":"","time":17,"proxy":"mavlen-agent/1","ips":[""],)"
            R"("from":{"ruleIds":null,"url":"/old?b=2&a=1","method":null,"scheme":"https",)"
            R"("host":"example.com","referer":null,"userAgent":null,"contentType":null}})");
}

TEST(CreateLog, ReadsHeadersInAnyCaseLastOneWinning) {
  const http::Request req = request({{"USER-AGENT", "a"},
                                     {"user-agent", "b"},
                                     {"Referer", "https://r/"},
                                     {"X-Forwarded-For", "1.1.1.1, 2.2.2.2"},
                                     {"x-forwarded-for", " 3.3.3.3 ,"}});
  const filter::HeaderList response = {{"Content-Type", "text/plain"},
                                       {"LOCATION", "/first"},
                                       {"content-type", "text/html"},
                                       {"Location", "/new"}};
  const Log log = create_log(req, 301, response, nullptr, "p", 1, "10.0.0.1");
  EXPECT_EQ(log.ips, (std::vector<std::string>{"10.0.0.1", "1.1.1.1", "2.2.2.2", "3.3.3.3", ""}));
  EXPECT_EQ(log.from.user_agent, "b");
  EXPECT_EQ(log.from.referer, "https://r/");
  EXPECT_EQ(log.to, "/new");
  EXPECT_EQ(log.from.content_type, "text/html");
  EXPECT_EQ(log.from.method, "GET");
  EXPECT_EQ(log.code, 301);
}

TEST(CreateLog, RuleIdsAreTheMatchedRulesUntilSomethingIsApplied) {
  action::Action action;
  action.rule_ids = {"r1", "r2"};
  EXPECT_EQ(create_log(request({}), 200, {}, &action, "", 0, "").from.rule_ids,
            (std::vector<std::string>{"r1", "r2"}));
  action::mark_rule_applied(action, "r2");
  EXPECT_EQ(create_log(request({}), 200, {}, &action, "", 0, "").from.rule_ids,
            (std::vector<std::string>{"r2"}));
}

}  // namespace
}  // namespace mavlen::api

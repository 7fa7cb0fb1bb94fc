/*
 * Checks the log entry made from a request, a response code, response headers and an optional
 * action. create_log fills a Log and create_log_in_json turns it into text, while write_log_json
 * writes the same text without a Log between. The first tests fix the content of the entry, and
 * the last one holds the two ways to identical output.
 */
#include "api/log.h"

#include <gtest/gtest.h>

#include "action/action.h"
#include "http/request.h"
#include "json/json_writer.h"

namespace mavlen::api {
namespace {

// Passing std::nullopt makes a request without a method. The request is not normalised here, so
// the logged URL keeps its query order "b=2&a=1".
http::Request request(std::vector<http::Header> headers,
                      std::optional<std::string> method = "GET") {
  return http::Request::from_parts("/old?b=2&a=1", "example.com", "https",
                                   method ? std::optional<std::string_view>(*method) : std::nullopt,
                                   headers);
}

TEST(CreateLog, WritesEveryKeyInOrderWithNulls) {
  // An empty client address still yields one entry, so ips is [""] and not []. A response without
  // Location gives an empty "to", whereas missing request fields and a null action give null.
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
  // From the first applied rule on, the applied list replaces the matched one, so "r1" disappears
  // from the entry.
  action::mark_rule_applied(action, "r2");
  EXPECT_EQ(create_log(request({}), 200, {}, &action, "", 0, "").from.rule_ids,
            (std::vector<std::string>{"r2"}));
}

// The entry written straight from its parts is, byte for byte, the entry create_log fills and
// write_json writes: with and without an action, applied rules or not, headers in any case and
// repeated, X-Forwarded-For pieces, texts that need escaping, absent request fields.
TEST(WriteLogJson, WritesTheEntryCreateLogFills) {
  action::Action matched;
  matched.rule_ids = {"r1", "r2", "r\"3"};
  // Copied before any rule is marked, so that matched still stands for an action of which nothing
  // was applied. The quote in the id r"3 makes the writer escape rule ids as well.
  action::Action applied = matched;
  action::mark_rule_applied(applied, "r2");
  action::mark_rule_applied(applied, "r\"3");
  const std::vector<http::Header> many = {{"USER-AGENT", "a"},
                                          {"user-agent", "b\n\"q\""},
                                          {"Referer", "https://r/"},
                                          {"X-Forwarded-For", "1.1.1.1, 2.2.2.2"},
                                          {"x-forwarded-for", " 3.3.3.3 ,"},
                                          {"X-Forwarded-For", ""}};
  const filter::HeaderList response = {{"Content-Type", "text/plain"},
                                       {"LOCATION", "/first"},
                                       {"content-type", "text/html"},
                                       {"Location", "/new?a=\"1\""}};
  const struct {
    http::Request request;
    filter::HeaderList headers;
    // May be null; otherwise it points to one of the two actions above, which must outlive the
    // cases.
    const action::Action* action;
    std::string_view proxy, ip;
  } cases[] = {
      {request({}, std::nullopt), {}, nullptr, "mavlen-agent/1", ""},
      {request(many), response, &matched, "p", "10.0.0.1"},
      {request(many), {{"location", "/x"}}, &applied, "", "::1"},
      {http::Request::from_parts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}),
       response, &applied, "p\"", "ip"},
  };
  for (const auto& c : cases) {
    // The two functions take different header types, so the same response headers are copied over
    // in the same order. Order counts, because the last header of a name wins.
    std::vector<LogHeader> headers;
    for (const auto& h : c.headers) headers.push_back({h.name, h.value});
    json::JsonWriter out;
    // The time 1700000000000 does not fit in 32 bits, so a narrower type on either path would show
    // up as a difference. Arguments here and in create_log have to stay the same.
    write_log_json(out, c.request, 302, headers, c.action, c.proxy, 1700000000000, c.ip);
    EXPECT_EQ(out.text(), create_log_in_json(create_log(c.request, 302, c.headers, c.action,
                                                        c.proxy, 1700000000000, c.ip)));
  }
}

}  // namespace
}  // namespace mavlen::api

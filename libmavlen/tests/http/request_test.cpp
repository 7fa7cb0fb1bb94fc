/*
 * Checks how a request's path and query, host and headers are normalised, and how requests are
 * built from parts, URLs and JSON. PathAndQueryWithSkipped keeps the original text, the normalised
 * path, a copy for matching and the marketing parameters set aside; Request holds one such record
 * beside its own unchanged path_and_query. The PathAndQueryTest fixture routes log lines into
 * g_logged, where a target that does not parse is reported. The last tests reuse one object for
 * several inputs and compare it with a fresh result, since leftovers of the previous input would
 * show only then.
 */
#include "http/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "mavlen/mavlen.h"

namespace mavlen::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Optional = std::optional<std::string>;

// Filled by collect and emptied by SetUp; tests that expect a log line for single texts also clear
// it in each round.
std::vector<std::string> g_logged;

// An entry is the level, a space and the text, so an error line starts with "1 ERROR - ". The
// context pointer is ignored because the vector is global.
void collect(char* text, void*, std::int16_t level) {
  g_logged.push_back(std::to_string(level) + " " + text);
  // The callback owns the text it is handed: the line above copies it, and only then may it be
  // released.
  std::free(text);
}

class PathAndQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the callback is registered, so a test sees only its own lines.
    g_logged.clear();
    mavlen_set_log_callback(&collect, &g_logged);
  }
  // Runs even when a fatal assertion has ended the test body, so collect does not stay registered
  // for the tests that follow.
  void TearDown() override { mavlen_set_log_callback(nullptr, nullptr); }
};

struct NormaliseCase {
  std::string text;
  std::string path_and_query;
  // nullopt means that no marketing parameter was set aside.
  Optional skipped;
};

// In the first row utm_source=x is set aside, b=2 and a=1 are sorted, and "/a?a=1&b=2" remains.
// Several marketing parameters are sorted among themselves, and their names are case-sensitive, so
// UTM_SOURCE stays in the query.
TEST_F(PathAndQueryTest, DefaultConfiguration) {
  const NormaliseCase cases[] = {
      {"/a?utm_source=x&b=2&a=1", "/a?a=1&b=2", "utm_source=x"},
      {"/a?utm_source=x", "/a", "utm_source=x"},
      {"/a?", "/a", std::nullopt},
      {"/a", "/a", std::nullopt},
      {"/", "/", std::nullopt},
      {"/a b", "/a%20b", std::nullopt},
      {"/a`b", "/a%60b", std::nullopt},
      {"/\xC3\xA9", "/%C3%A9", std::nullopt},
      {"/a?q=a+b&q=c", "/a?q=c", std::nullopt},
      {"/a?a=%26b", "/a?a=&b", std::nullopt},
      {"/a?b=2&a=1", "/a?a=1&b=2", std::nullopt},
      {"/a?x=&y", "/a?x&y", std::nullopt},
      {"/a?UTM_SOURCE=x", "/a?UTM_SOURCE=x", std::nullopt},
      {"/a?utm_term=&utm_medium=m&z=1&utm_source=s", "/a?z=1",
       "utm_medium=m&utm_source=s&utm_term"},
      {"/a?q=caf\xC3\xA9 x", "/a?q=caf%C3%A9%20x", std::nullopt},
      // Characters browsers leave unescaped in queries: parsed, then written back with the
      // query set (which keeps [ ] { } | \ ^ and escapes " < >).
      {"/a?f[x]=1&utm_source=s&e[]=2", "/a?e[]=2&f[x]=1", "utm_source=s"},
      {"/a?b={1}|^\\&a=\"<>\"", "/a?a=%22%3C%3E%22&b={1}|^\\", std::nullopt},
      {"/A/B?C=D", "/A/B?C=D", std::nullopt},
      {"//x?b&a", "//x?a&b", std::nullopt},
      {"/a?%3D=1", "/a?==1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = PathAndQueryWithSkipped::from(api::RouterConfig{}, c.text);
    EXPECT_EQ(result.path_and_query, c.path_and_query) << c.text;
    // Equal to the path here because the default configuration keeps case, as the row "/A/B?C=D"
    // shows.
    EXPECT_EQ(result.path_and_query_matching, c.path_and_query) << c.text;
    EXPECT_EQ(result.skipped_query_params, c.skipped) << c.text;
    EXPECT_EQ(result.original, c.text);
  }
  // Covers all rows at once: each of them, even with brackets or braces in the query, must get
  // through without a log line.
  EXPECT_TRUE(g_logged.empty());
}

// Sorting is part of setting parameters aside. With that switched off the pairs keep their order
// and only escaping is left, as in "1 x" to "1%20x".
TEST_F(PathAndQueryTest, KeepsOrderWhenMarketingParametersAreNotSetAside) {
  api::RouterConfig config;
  config.ignore_marketing_query_params = false;
  auto result = PathAndQueryWithSkipped::from(config, "/a?b=2&a=1 x&utm_source=1");
  EXPECT_EQ(result.path_and_query, "/a?b=2&a=1%20x&utm_source=1");
  EXPECT_EQ(result.path_and_query_matching, "/a?b=2&a=1%20x&utm_source=1");
  EXPECT_FALSE(result.skipped_query_params);
}

// The parameter leaves the path either way; the flag decides only whether it is remembered in
// skipped_query_params.
TEST_F(PathAndQueryTest, SkippedParametersKeptOnlyWhenPassedToTarget) {
  api::RouterConfig config;
  config.pass_marketing_query_params_to_target = false;
  auto result = PathAndQueryWithSkipped::from(config, "/a?utm_source=x&b=2");
  EXPECT_EQ(result.path_and_query, "/a?b=2");
  EXPECT_FALSE(result.skipped_query_params);
}

// The configured names replace the default ones, so utm_source becomes an ordinary parameter, and
// GCLID stays because it differs in case.
TEST_F(PathAndQueryTest, CustomMarketingSetIsExactAndCaseSensitive) {
  api::RouterConfig config;
  config.marketing_query_params = {"gclid"};
  auto result = PathAndQueryWithSkipped::from(config, "/a?gclid=1&GCLID=2&utm_source=3");
  EXPECT_EQ(result.path_and_query, "/a?GCLID=2&utm_source=3");
  EXPECT_EQ(result.skipped_query_params, "gclid=1");
}

// Lower-casing runs on the escaped text: "%C3%89" for É becomes "%c3%89", which is still É and not
// "%c3%a9". So ASCII letters are folded, hex digits included, but É and é stay different.
TEST_F(PathAndQueryTest, LowerCasesOnlyTheMatchingCopy) {
  api::RouterConfig config;
  config.ignore_path_and_query_case = true;
  auto result = PathAndQueryWithSkipped::from(config, "/\xC3\x89T\xC3\xA9?B=X");
  EXPECT_EQ(result.path_and_query, "/%C3%89T%C3%A9?B=X");
  EXPECT_EQ(result.path_and_query_matching, "/%c3%89t%c3%a9?b=x");
}

TEST_F(PathAndQueryTest, UnparsableTargetIsLoggedAndLeftUnsorted) {
  // Outside the origin-form grammar: no leading "/", bad escapes, a fragment, and characters
  // that must be percent-encoded in a path.
  for (const std::string text :
       {"a?b=2&a=1", "", "/a?b=%zz&a=1", "*", "/a?b#c", "/f[x]?a=1", "/a|b?utm_source=s"}) {
    // The count below is per text, so the line from the previous round must go.
    g_logged.clear();
    auto result = PathAndQueryWithSkipped::from(api::RouterConfig{}, text);
    // Without a parse nothing is sorted or set aside: "/a|b?utm_source=s" keeps its marketing
    // parameter.
    EXPECT_EQ(result.path_and_query, text);
    EXPECT_EQ(result.path_and_query_matching, text);
    EXPECT_FALSE(result.skipped_query_params);
    // Fatal, because the first entry is read next.
    ASSERT_EQ(g_logged.size(), 1u) << text;
    EXPECT_THAT(g_logged[0], StartsWith("1 ERROR - cannot parse url " + text +
                                        ", don't ignore markerting query params: "));
  }
}

// A path without a query comes out as escaped, whether it takes the full parse or not, and is
// logged exactly when the parse would reject it.
TEST_F(PathAndQueryTest, PathWithoutQueryComesOutEscapedAndIsLoggedOnlyWhenItDoesNotParse) {
  // Each pair is the text and its escaped form. A space and é are escaped, while a "%" stays as it
  // is, even in front of something that is no valid escape, such as "%zz".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/old/page-1.html", "/old/page-1.html"},
      {"/a-._~!$&'()*+,;=:@b", "/a-._~!$&'()*+,;=:@b"},
      {"/a%20b%C3%a9", "/a%20b%C3%a9"},
      {"/a b", "/a%20b"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/a//b", "/a//b"},
      {"//a", "//a"},
      {"/a/./../b", "/a/./../b"},
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/a%", "/a%"},
      {"/a#b", "/a#b"},
      {"/[x]", "/[x]"},
      {"/a|b", "/a|b"},
      {"/a\"b", "/a\"b"},
      {"/a\\b", "/a\\b"},
      {"/a^b{c}<d>", "/a^b{c}<d>"},
      {"a/b", "a/b"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    g_logged.clear();
    auto result = PathAndQueryWithSkipped::from(api::RouterConfig{}, text);
    EXPECT_EQ(result.path_and_query, escaped) << text;
    EXPECT_EQ(result.path_and_query_matching, escaped) << text;
    EXPECT_FALSE(result.skipped_query_params) << text;
    EXPECT_EQ(result.original, text);
    // The expected count comes from Boost.URL's verdict on the escaped form instead of a column in
    // the table: "/a b" parses as "/a%20b" and logs nothing, while "/[x]" is rejected and logs one
    // line.
    const bool parses = boost::urls::parse_origin_form(escaped).has_value();
    EXPECT_EQ(g_logged.size(), parses ? 0u : 1u) << text;
  }
}

// The text as given stays in path_and_query and the normalised form goes to
// path_and_query_skipped. Header names that differ only in case remain two entries in their order.
TEST(Request, FromPartsUsesDefaultConfigurationAndKeepsHeaderCase) {
  auto request = Request::from_parts("/a?utm_source=x&b=1", "Example.com", "https", std::nullopt,
                                     {{"X-A", "Value"}, {"x-a", "2"}});
  EXPECT_EQ(request.path_and_query_skipped.path_and_query, "/a?b=1");
  EXPECT_EQ(request.path_and_query_skipped.skipped_query_params, "utm_source=x");
  EXPECT_EQ(request.path_and_query, "/a?utm_source=x&b=1");
  EXPECT_EQ(request.host, "Example.com");
  EXPECT_EQ(request.scheme, "https");
  EXPECT_FALSE(request.method);
  EXPECT_THAT(request.headers, ElementsAre(Header{"X-A", "Value"}, Header{"x-a", "2"}));

  // A missing path is taken as "/" in both places.
  auto root = Request::from_parts(std::nullopt, std::nullopt, std::nullopt, "GET", {});
  EXPECT_EQ(root.path_and_query_skipped.path_and_query, "/");
  EXPECT_EQ(root.path_and_query, "/");
}

struct UrlCase {
  std::string url;
  std::string path_and_query;
  Optional host;
  Optional scheme;
};

TEST(Request, FromUrl) {
  const UrlCase cases[] = {
      {"https://example.com/a?b=2&a=1", "/a?b=2&a=1", "example.com", "https"},
      {"http://example.com", "/", "example.com", "http"},
      {"HTTP://example.com:8080/x", "/x", "example.com", "http"},
      {"ftp://h/f", "/f", "h", "ftp"},
      {"/just/a/path?x", "/just/a/path?x", std::nullopt, std::nullopt},
      {"", "/", std::nullopt, std::nullopt},
      {"//host.example", "", "host.example", std::nullopt},
      {"mailto:someone", "someone", std::nullopt, "mailto"},
  };
  for (const auto& c : cases) {
    auto request = Request::from_url(c.url);
    // Fatal, since the request is dereferenced next.
    ASSERT_TRUE(request.ok()) << c.url << ": " << request.error();
    EXPECT_EQ(request->path_and_query, c.path_and_query) << c.url;
    EXPECT_EQ(request->host, c.host) << c.url;
    EXPECT_EQ(request->scheme, c.scheme) << c.url;
    EXPECT_EQ(request->method, "GET");
    EXPECT_TRUE(request->headers.empty());
  }
  // The normalised record is sorted and stripped, even though path_and_query in the table above
  // keeps b before a.
  auto sorted = Request::from_url("https://example.com/a?utm_source=x&b=2&a=1");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted->path_and_query_skipped.path_and_query, "/a?a=1&b=2");

  // A space in the host, an IPv6 address without its closing bracket, and an escape whose digits
  // are not hexadecimal.
  for (const std::string bad : {"http://exa mple.com/", "http://[::1/", "%zz"}) {
    auto request = Request::from_url(bad);
    EXPECT_FALSE(request.ok()) << bad;
    // The check above is not fatal, so error() is read only if there is one.
    if (!request.ok()) {
      EXPECT_FALSE(request.error().text().empty());
    }
  }
}

// Two ways to the same folding: for_router builds a request from parts under the configuration,
// and normalised_for returns a folded copy of an existing one.
TEST(Request, ForRouterAndNormalisedForApplyTheConfiguration) {
  api::RouterConfig config;
  config.ignore_host_case = true;
  config.ignore_header_case = true;
  config.ignore_path_and_query_case = true;
  auto request = Request::for_router(config, "/A?utm_source=X&B=1", "EXAMPLE.com", "https", "POST");
  EXPECT_EQ(request.host, "example.com");
  // Only the matching copy is lower-cased; the normalised path with its case stays available in
  // path_and_query_skipped.
  EXPECT_EQ(request.matching_path_and_query(), "/a?b=1");
  EXPECT_EQ(request.path_and_query_skipped.path_and_query, "/A?B=1");
  EXPECT_EQ(request.path_and_query, "/A?utm_source=X&B=1");
  EXPECT_TRUE(request.headers.empty());

  auto original = Request::from_parts("/A?B=1", "Host.COM", "http", "GET", {{"X-Name", "MiXeD"}});
  auto normalised = original.normalised_for(config);
  EXPECT_EQ(normalised.host, "host.com");
  EXPECT_EQ(normalised.matching_path_and_query(), "/a?b=1");
  // ignore_header_case folds the value; the name keeps its case, which header lookups ignore
  // anyway.
  EXPECT_THAT(normalised.headers, ElementsAre(Header{"X-Name", "mixed"}));
  EXPECT_EQ(normalised.scheme, "http");
  EXPECT_EQ(normalised.method, "GET");
  // The caller's request is untouched.
  EXPECT_EQ(original.host, "Host.COM");
  EXPECT_EQ(original.headers[0].value, "MiXeD");

  // Without the text the request was built with, the original of the normalised record is used.
  Request from_json;
  from_json.path_and_query_skipped.path_and_query = "/ignored";
  from_json.path_and_query_skipped.original = "/x?b&a";
  // The stored "/ignored" is not used: the path is worked out anew from "/x?b&a" and sorted.
  EXPECT_EQ(from_json.normalised_for(api::RouterConfig{}).matching_path_and_query(), "/x?a&b");
  // With no matching copy set, the call falls back to the normalised path.
  EXPECT_EQ(from_json.matching_path_and_query(), "/ignored");
}

TEST(Request, HeaderLookupIgnoresNameCase) {
  Request request;
  request.add_header("X-A", "1", false);
  // The last argument asks for a lower-case value: "Two" comes back as "two", while the name stays
  // as given.
  request.add_header("x-a", "Two", true);
  request.add_header("Y", "3", false);
  // An É, looked up as é below: name comparison folds letters beyond ASCII.
  request.add_header("\xC3\x89-h", "4", false);
  EXPECT_THAT(request.header_values("x-a"), ElementsAre("1", "two"));
  EXPECT_THAT(request.header_values("X-A"), ElementsAre("1", "two"));
  EXPECT_THAT(request.header_values("\xC3\xA9-H"), ElementsAre("4"));
  EXPECT_TRUE(request.header_values("z").empty());
  EXPECT_TRUE(request.header_exists("y"));
  EXPECT_TRUE(request.header_exists("\xC3\xA9-h"));
  // The beginning of a name is no match.
  EXPECT_FALSE(request.header_exists("x-"));
  EXPECT_EQ(request.headers[1].name, "x-a");
}

// The "path_and_query" key holds the normalised record and "path_and_query_v2" the text as given.
// Absent fields are written as null, not left out. The X-Q value is a quote, a backslash and a
// newline, and the raw string shows their escapes as they stand in the JSON.
TEST(RequestJson, WritesKeysInOrderAndReadsBack) {
  auto request = Request::from_parts("/a?utm_source=x&b=%221%22", std::nullopt, "https",
                                     std::nullopt, {{"Accept", "*/*"}, {"X-Q", "\"\\\n"}});
  const std::string text = json::to_json(request);
  EXPECT_EQ(text,
            R"({"path_and_query":{"path_and_query":"/a?b=%221%22",)"
            R"("path_and_query_matching":"/a?b=%221%22","skipped_query_params":"utm_source=x",)"
            R"("original":"/a?utm_source=x&b=%221%22"},"path_and_query_v2":)"
            R"("/a?utm_source=x&b=%221%22","host":null,"scheme":"https","method":null,)"
            R"("headers":[{"name":"Accept","value":"*/*"},{"name":"X-Q","value":"\"\\\n"}]})");
  auto back = parse_request(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Host and method were written as null and must come back as nullopt for the two to be equal.
  EXPECT_EQ(*back, request);
}

// Optional keys may be missing altogether and leave their fields unset. matching_path_and_query
// then falls back to the normalised path, and normalised_for fills path_and_query from the
// original.
TEST(RequestJson, MinimalRequestParses) {
  auto request =
      parse_request(R"({"path_and_query":{"path_and_query":"/x","original":"/x"},"headers":[]})");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_FALSE(request->path_and_query);
  EXPECT_FALSE(request->path_and_query_skipped.path_and_query_matching);
  EXPECT_FALSE(request->method);
  EXPECT_EQ(request->matching_path_and_query(), "/x");
  EXPECT_EQ(request->normalised_for(api::RouterConfig{}).path_and_query, "/x");
}

// Messages name the place of the fault, such as "headers[0]", and a key given twice is refused
// even if the second value is null.
TEST(RequestJson, Rejects) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path_and_query":"/x","headers":[]})", "path_and_query: expected an object"},
      {R"({"path_and_query":{"path_and_query":"/x","original":"/x"}})",
       R"(missing required key "headers")"},
      {R"({"path_and_query":{"path_and_query":"/x"},"headers":[]})",
       R"(path_and_query: missing required key "original")"},
      {R"({"path_and_query":{"path_and_query":"/x","original":"/x"},"headers":[{"name":"a"}]})",
       R"(headers[0]: missing required key "value")"},
      {R"({"path_and_query":{"path_and_query":"/x","original":"/x"},"headers":[],"host":1})",
       "host: expected a string"},
      {R"({"path_and_query":{"path_and_query":"/x","original":"/x"},"headers":[],"method":"GET",)"
       R"("method":null})",
       R"(key "method" given twice)"},
  };
  for (const auto& [text, message] : cases) {
    auto request = parse_request(text);
    ASSERT_FALSE(request.ok()) << text;
    // Compared as a substring, so other text around the message does not matter.
    EXPECT_THAT(request.error().text(), HasSubstr(message));
  }
}

// Requests normalised one after the other into the same target, each for its own configuration:
// every result must equal normalised_for, whatever the previous one left in the target.
TEST(Request, NormaliseIntoAReusedTargetEqualsNormalisedFor) {
  api::RouterConfig folding;
  folding.ignore_host_case = true;
  folding.ignore_header_case = true;
  folding.ignore_path_and_query_case = true;
  api::RouterConfig keep_marketing;
  keep_marketing.ignore_marketing_query_params = false;
  api::RouterConfig drop_marketing;
  drop_marketing.pass_marketing_query_params_to_target = false;
  const api::RouterConfig plain;

  Request minimal;  // as the JSON reader leaves a request without its optional keys
  minimal.path_and_query_skipped.original = "/from-original?b=1&a=2";
  // The order matters: three headers are followed by one and then none, and host, scheme and
  // method go from set to unset and back, so anything not overwritten shows up in the next
  // comparison. Configurations are held by pointer and must outlive the table, as the variables
  // above do.
  const std::pair<Request, const api::RouterConfig*> cases[] = {
      {Request::from_parts("/A b?utm_source=x&Z=1&a=2", "Example.ORG", "https", "POST",
                           {{"X-One", "V1"}, {"X-Two", "V2"}, {"X-Three", "V3"}}),
       &folding},
      {Request::from_parts("/A?utm_source=x&b=1", std::nullopt, std::nullopt, std::nullopt,
                           {{"Only", "One"}}),
       &plain},
      {Request::from_parts("/x?utm_medium=m&k=v", "h", "http", "GET", {}), &drop_marketing},
      {Request::from_parts("/x?z=1&utm_medium=m&k=[v]", "H", std::nullopt, "GET", {{"A", "B"}}),
       &keep_marketing},
      {minimal, &plain},
      {Request::from_parts("/%zz?b=1", std::nullopt, std::nullopt, std::nullopt, {}), &plain},
      {Request::from_parts("/Last", "Host.Example", "https", "HEAD", {{"K", "V"}, {"L", "W"}}),
       &folding},
  };
  // Declared outside the loop, so each round starts with what the last one left; inside it, the
  // reuse would go untested.
  Request target;
  for (const auto& [request, config] : cases) {
    SCOPED_TRACE(request.path_and_query_skipped.original);
    request.normalise_into(*config, target);
    EXPECT_EQ(target, request.normalised_for(*config));
    // A copy, so that assign_from is tried on a used record without changing target for the next
    // round.
    PathAndQueryWithSkipped path = target.path_and_query_skipped;
    path.assign_from(*config, "/other?utm_source=s&y=2");
    EXPECT_EQ(path, PathAndQueryWithSkipped::from(*config, "/other?utm_source=s&y=2"));
  }
}

// Documents read one after the other into the same request: each result must equal a fresh
// read of the same text, whatever the previous document left (more headers, optional keys that
// are now absent or null, a failed read).
const char* const kReadIntoSequence[] = {
    R"({"path_and_query":{"path_and_query":"/a-long-path/that/leaves/the/small/buffer?x=1",)"
    R"("path_and_query_matching":"/a-long-path/that/leaves/the/small/buffer?x=1",)"
    R"("skipped_query_params":"utm_source=somewhere","original":"/o"},"path_and_query_v2":"/v2",)"
    R"("host":"example.org","scheme":"https","method":"POST","headers":[{"name":"A","value":"1"},)"
    R"({"name":"B","value":"2"},{"name":"C","value":"3"}]})",
    // Every optional key absent, fewer headers.
    R"({"path_and_query":{"path_and_query":"/x","original":"/x"},)"
    R"("headers":[{"name":"Only","value":"one"}]})",
    // Optional keys back, some null; no headers.
    R"({"headers":[],"host":null,"method":"GET","path_and_query":{"original":"/y",)"
    R"("path_and_query":"/y","skipped_query_params":null,"path_and_query_matching":"/y"}})",
    // Fails half-way, after the request has started to be overwritten.
    R"({"path_and_query":{"path_and_query":"/z","original":"/z"},"host":"h",)"
    R"("headers":[{"name":"a"}]})",
    R"({"path_and_query":{"path_and_query":"/after","original":"/after"},"scheme":"http",)"
    R"("headers":[{"name":"X","value":"y"},{"name":"X","value":"z"}]})",
    "{not json",
};

TEST(RequestJson, ReadIntoAnExistingRequestEqualsAFreshRead) {
  // Four headers are more than any document in the sequence has, so the first read already has to
  // shrink the list.
  Request reused = Request::from_parts("/start?utm_source=a&b=1", "start.example", "https", "PUT",
                                       {{"H1", "v1"}, {"H2", "v2"}, {"H3", "v3"}, {"H4", "v4"}});
  for (const char* text : kReadIntoSequence) {
    SCOPED_TRACE(text);
    auto fresh = parse_request(text);
    // Both reads get the same text and must agree on success, on the request and on the error
    // text.
    base::Status read = parse_request_into(text, reused);
    ASSERT_EQ(read.ok(), fresh.ok());
    if (fresh.ok()) {
      EXPECT_EQ(reused, *fresh);
    } else {
      EXPECT_EQ(read.error().text(), fresh.error().text());
      // A failed read leaves a default request, not a half-read one: the fourth document gives a
      // path and a host before it breaks off at a header without a value.
      EXPECT_EQ(reused, Request{});
    }
  }
}

}  // namespace
}  // namespace mavlen::http

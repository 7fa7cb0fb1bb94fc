/*
 * Checks the JSON form of compiled marker strings in both directions: writing with json::to_json,
 * reading with json::parse, and the messages for input that is refused. A StaticOrDynamic is
 * wrapped in an object whose single key, Static or Dynamic, tells which kind it holds.
 */
#include "router/marker_string_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::router {
namespace {

using ::testing::HasSubstr;

TEST(MarkerStringJson, WritesKeysInOrder) {
  const StaticOrDynamic dynamic =
      compile_marker_string("/a/@id/@idx", {{"id", "[0-9]+"}, {"idx", "\"x\""}}, true);
  // The delimiter j is needed because the text itself holds a parenthesis followed by a quote,
  // which would end a plain raw string. Quotes inside an expression come out escaped.
  const std::string marker_string =
      R"j({"regex":"/a/(?:[0-9]+)/(?:\"x\")",)j"
      R"j("capture":"/a/(?P<id>[0-9]+)/(?P<idx>\"x\")","ignore_case":true,)j"
      R"j("markers":{"id":"(?P<id>[0-9]+)","idx":"(?P<idx>\"x\")"}})j";
  EXPECT_EQ(json::to_json(*dynamic.marker_string()), marker_string);
  EXPECT_EQ(json::to_json(dynamic), "{\"Dynamic\":" + marker_string + "}");
  // The two UTF-8 bytes of the accented letter are written as they are, while the backslash is
  // doubled.
  EXPECT_EQ(json::to_json(StaticOrDynamic::Static("/caf\xC3\xA9\\")),
            "{\"Static\":\"/caf\xC3\xA9\\\\\"}");
}

TEST(MarkerStringJson, RoundTrips) {
  const StaticOrDynamic values[] = {
      StaticOrDynamic::Static(""),
      StaticOrDynamic::Static("/a.html?x=1"),
      compile_marker_string("/@a/@b", {{"a", "[a-z]+"}, {"b", "\\d"}}, false),
  };
  for (const StaticOrDynamic& value : values) {
    const std::string text = json::to_json(value);
    const auto read = json::parse<StaticOrDynamic>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, value) << text;
  }
}

TEST(MarkerStringJson, ReadsKeysInAnyOrderAndIgnoresUnknownKeys) {
  const auto read = json::parse<MarkerString>(
      R"j({"markers":{"id":"(?P<id>1)"},"extra":[1],"ignore_case":false,)j"
      R"j("capture":"(?P<id>1)","regex":"(?:1)"})j");
  ASSERT_TRUE(read.ok()) << read.error();
  // The initialiser puts markers before ignore_case, whereas the writer emits ignore_case first.
  const MarkerString expected{"(?:1)", "(?P<id>1)", {{"id", "(?P<id>1)"}}, false};
  EXPECT_EQ(*read, expected);
}

TEST(MarkerStringJson, RejectsMalformedForms) {
  struct Case {
    const char* name;
    const char* json;
    const char* message_part;
  };
  // The last column is a fragment the message must contain. With both keys present the empty
  // Dynamic lacks its fields too, yet the message has to be about the single key. Null markers are
  // refused rather than read as an empty map.
  const Case cases[] = {
      {"no key", R"j({})j", "Static"},
      {"both keys", R"j({"Static":"a","Dynamic":{}})j", "single key"},
      {"unknown variant", R"j({"Literal":"a"})j", "Literal"},
      {"static not text", R"j({"Static":1})j", "Static"},
      {"not an object", R"j("a")j", "object"},
      {"key twice", R"j({"Static":"a","Static":"b"})j", "twice"},
      {"missing ignore_case", R"j({"Dynamic":{"regex":"","capture":"","markers":{}}})j",
       "ignore_case"},
      {"markers not texts",
       R"j({"Dynamic":{"regex":"","capture":"","ignore_case":true,"markers":{"a":1}}})j",
       "markers"},
      {"null markers",
       R"j({"Dynamic":{"regex":"","capture":"","ignore_case":true,"markers":null}})j", "markers"},
  };
  for (const Case& c : cases) {
    const auto read = json::parse<StaticOrDynamic>(c.json);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_THAT(read.error().text(), HasSubstr(c.message_part)) << c.name;
  }
}

}  // namespace
}  // namespace mavlen::router

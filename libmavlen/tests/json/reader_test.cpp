/*
 * Checks how JSON text is read into structs, through parse for Outer and through
 * detail::parse_document for a local type. A read_json overload binds keys to members by handing a
 * list of fields to Value::object, and Outer reaches Inner through its items. A parse result holds
 * either the filled struct or an error whose text names the path and the problem, so the tests
 * check ok() before they use either one.
 */
#include "json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace mavlen::json {
namespace {

using ::testing::HasSubstr;

struct Inner {
  std::string name;
  // Being optional, code may be null or left out, whereas a missing name is an error.
  std::optional<std::uint16_t> code;
  bool operator==(const Inner&) const = default;
};

bool read_json(Value& value, Inner& out) {
  return value.object({field("name", out.name), field("code", out.code)});
}

// id, rank and flag are required. The three optional members cover a scalar, a list of objects and
// a map, and each may be null or missing.
struct Outer {
  std::string id;
  std::uint16_t rank = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::vector<Inner>> items;
  std::optional<std::map<std::string, std::string>> options;
  bool operator==(const Outer&) const = default;
};

// The order of this list matters to the key order test below, since a search for a key continues
// from the last one found. Reordering the fields changes which of its inputs go round the list.
bool read_json(Value& value, Outer& out) {
  return value.object({field("id", out.id), field("rank", out.rank), field("flag", out.flag),
                       field("note", out.note), field("items", out.items),
                       field("options", out.options)});
}

TEST(JsonReader, ReadsKeysInAnyOrderAndIgnoresUnknownKeys) {
  // The unknown key comes first and holds every kind of JSON value, so skipping it must end
  // exactly at its closing brace for rank to be read. Inside items, one code is given and the
  // other is null.
  auto result = parse<Outer>(
      R"({"extra":{"deep":[1,2.5e10,-0,"x",true,false,null,{"k":{}}]},"rank":7,)"
      R"("items":[{"code":301,"name":"a"},{"name":"b","code":null}],"flag":true,"id":"r1",)"
      R"("options":{"k":"v"}})");
  ASSERT_TRUE(result.ok()) << result.error();
  Outer expected{"r1",
                 7,
                 true,
                 std::nullopt,
                 std::vector<Inner>{{"a", 301}, {"b", std::nullopt}},
                 std::map<std::string, std::string>{{"k", "v"}}};
  EXPECT_EQ(*result, expected);
}

// The key search starts after the last key found: every order of the same keys reads the same,
// including orders that go round the listed keys and keys listed twice found by going round.
TEST(JsonReader, EveryKeyOrderReadsTheSame) {
  const Outer expected{"r1", 7, true, std::string("n"), std::nullopt, std::nullopt};
  // The first text follows the listed order and the second reverses it, so that each later key is
  // found only by going round. The third puts an unknown key between two known ones.
  for (const char* json : {
           R"({"id":"r1","rank":7,"flag":true,"note":"n"})",
           R"({"note":"n","flag":true,"rank":7,"id":"r1"})",
           R"({"flag":true,"note":"n","x":0,"id":"r1","rank":7})",
           R"({"rank":7,"note":"n","id":"r1","flag":true})",
       }) {
    auto result = parse<Outer>(json);
    ASSERT_TRUE(result.ok()) << json << ": " << result.error();
    EXPECT_EQ(*result, expected) << json;
  }
  // After flag the search starts at note, passes items and options, and comes round to id, which
  // has already been read. The repeat must be reported and not overwrite r1 with r2.
  auto twice = parse<Outer>(R"({"note":"n","id":"r1","rank":7,"flag":true,"id":"r2"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().text(), HasSubstr(R"(key "id" given twice)"));
}

TEST(JsonReader, NullAndMissingOptionalsAreAbsent) {
  // note and items are null while options is not mentioned at all; both forms must leave the
  // member without a value.
  auto result = parse<Outer>(R"({"id":"x","rank":0,"flag":false,"note":null,"items":null})");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->note);
  EXPECT_FALSE(result->items);
  EXPECT_FALSE(result->options);
}

TEST(JsonReader, UnescapesStringsAndKeys) {
  auto result =
      parse<Outer>(R"({"i\u0064":"a\"b\\c\/d\u00e9\ud83d\ude00\n","rank":1,"flag":false})");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->id, "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonReader, AcceptsU16Bounds) {
  // Both ends of the 16-bit range must be accepted; 65536, one past the upper end, is among the
  // failure cases.
  for (const char* rank : {"0", "65535"}) {
    auto result = parse<Outer>(std::string(R"({"id":"x","flag":true,"rank":)") + rank + "}");
    ASSERT_TRUE(result.ok()) << rank << ": " << result.error();
    EXPECT_EQ(std::to_string(result->rank), rank);
  }
}

// name becomes the last part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct FailureCase {
  const char* name;
  std::string json;
  std::string message_part;  // must appear in the error
};

class JsonReaderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JsonReaderFailure, GivesAnErrorNamingTheProblem) {
  const FailureCase& c = GetParam();
  auto result = parse<Outer>(c.json);
  // The assertion ends the test here if parsing succeeded, so error() is not called on a result
  // that holds a value.
  ASSERT_FALSE(result.ok()) << c.json;
  EXPECT_THAT(result.error().text(), HasSubstr(c.message_part)) << c.json;
}

// Two required members without the braces, so that a row adds its own rank and closes the object.
// Rows that spoil id or flag spell out the whole text instead.
const std::string kBase = R"("id":"x","flag":true)";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderFailure,
    ::testing::Values(
        FailureCase{"rank_too_large", "{" + kBase + R"(,"rank":65536})",
                    "rank: expected an integer 0..65535, got 65536"},
        FailureCase{"rank_negative", "{" + kBase + R"(,"rank":-1})", "rank: expected an integer"},
        FailureCase{"rank_fraction", "{" + kBase + R"(,"rank":1.5})", "got 1.5"},
        FailureCase{"rank_integral_fraction", "{" + kBase + R"(,"rank":1.0})", "got 1.0"},
        FailureCase{"rank_exponent", "{" + kBase + R"(,"rank":1e2})", "got 1e2"},
        FailureCase{"rank_quoted", "{" + kBase + R"(,"rank":"5"})", R"(got "5")"},
        FailureCase{"rank_huge", "{" + kBase + R"(,"rank":123456789012345678901234567890})",
                    "got 123456789012345678901234567890"},
        FailureCase{"rank_null", "{" + kBase + R"(,"rank":null})", "got null"},
        FailureCase{"rank_missing", "{" + kBase + "}", R"(missing required key "rank")"},
        FailureCase{"rank_twice", "{" + kBase + R"(,"rank":1,"rank":1})",
                    R"(key "rank" given twice)"},
        FailureCase{"optional_twice", "{" + kBase + R"(,"rank":1,"note":null,"note":"a"})",
                    R"(key "note" given twice)"},
        FailureCase{"escaped_key_twice", "{" + kBase + R"(,"rank":1,"r\u0061nk":1})",
                    R"(key "rank" given twice)"},
        FailureCase{"nested_path", "{" + kBase + R"(,"rank":1,"items":[{"name":"a"},{"code":1}]})",
                    R"(items[1]: missing required key "name")"},
        FailureCase{"nested_type", "{" + kBase + R"(,"rank":1,"items":[{"name":5}]})",
                    "items[0].name: expected a string, got 5"},
        FailureCase{"object_as_string", R"({"id":{},"rank":1,"flag":true})",
                    "id: expected a string, got an object"},
        FailureCase{"bool_as_number", R"({"id":"x","rank":1,"flag":1})", "expected a boolean"},
        FailureCase{"map_value_not_text", "{" + kBase + R"(,"rank":1,"options":{"a":1}})",
                    "options.a: expected a string"},
        FailureCase{"map_key_twice", "{" + kBase + R"(,"rank":1,"options":{"a":"1","a":"2"}})",
                    R"(key "a" given twice)"},
        FailureCase{"root_array", "[]", "expected an object, got an array"},
        FailureCase{"root_scalar", "5", "expected an object"},
        FailureCase{"empty", "", "malformed JSON"},
        FailureCase{"whitespace", "  \n", "malformed JSON"},
        FailureCase{"truncated", R"({"id":"x","rank":1,"flag":true)", ""},
        FailureCase{"truncated_string", R"({"id":"x)", ""},
        FailureCase{"trailing_content", "{" + kBase + R"(,"rank":1} {})", "after the top-level"},
        FailureCase{"trailing_comma", "{" + kBase + R"(,"rank":1,})", ""},
        FailureCase{"missing_colon", R"({"id" "x","rank":1,"flag":true})", ""},
        FailureCase{"bad_escape", R"({"id":"\x","rank":1,"flag":true})", "id: invalid string"},
        FailureCase{"lone_surrogate", R"({"id":"\ud800","rank":1,"flag":true})", "id"},
        FailureCase{"invalid_utf8", "{\"id\":\"\xC3\x28\",\"rank\":1,\"flag\":true}", ""},
        FailureCase{"unknown_bad_number", "{" + kBase + R"(,"rank":1,"z":01})",
                    "z: invalid number"},
        FailureCase{"unknown_bad_literal", "{" + kBase + R"(,"rank":1,"z":nul})", "z"},
        FailureCase{"unknown_bad_string", "{" + kBase + R"(,"rank":1,"z":["\q"]})", "z[0]"},
        FailureCase{"deep_nesting",
                    "{" + kBase + R"(,"rank":1,"z":)" + std::string(5000, '[') +
                        std::string(5000, ']') + "}",
                    "nesting deeper than"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(JsonReader, UnknownContentMayRepeatKeysAndHoldHugeNumbers) {
  // Values under unknown keys are checked for syntax but not for range or repeats: 1e400 is beyond
  // a double and is still accepted. The repeated a would be an error inside options, which is a
  // map that is kept.
  auto result =
      parse<Outer>("{" + kBase +
                   R"(,"rank":1,"z":{"a":1,"a":2,"n":1e400,"m":-123456789012345678901234567890}})");
  ASSERT_TRUE(result.ok()) << result.error();
}

TEST(JsonReader, SetsCollapseRepeats) {
  struct Holder {
    std::set<std::string> names;
  };
  struct Reader {
    static bool read(Value& value, void* target) {
      return value.object({field("names", static_cast<Holder*>(target)->names)});
    }
  };
  Holder holder;
  // The set starts with an entry that is not in the input, so the test also shows that reading
  // replaces the old contents and does not add to them.
  holder.names = {"stale"};
  std::string error;
  // A repeated element in a set is merged silently, unlike a repeated key in a map, which is an
  // error.
  ASSERT_TRUE(detail::parse_document(R"({"names":["b","a","b"]})", &holder, &Reader::read, error))
      << error;
  EXPECT_EQ(holder.names, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace mavlen::json

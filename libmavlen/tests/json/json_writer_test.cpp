/*
 * Pins the exact JSON text that to_json and JsonWriter produce, then feeds writer output back
 * through the reader. Single strings go through to_json and are compared byte for byte. Whole
 * documents are built by a sequence of begin, key, value and end calls on one JsonWriter, which
 * gathers the text that text() returns.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace mavlen::json {
namespace {

// In the first test json is the whole quoted result. In the second it is only the escaped form of
// one byte, and the quotes are added around the padded text.
struct EscapeCase {
  std::string text;
  std::string json;
};

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The text starting with a NUL is given its length, 3, because a conversion from a plain literal
  // would stop at the NUL and test an empty string.
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"/a/b</script>", R"("/a/b</script>")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.text), c.json);
  }
}

// Longer texts are scanned several bytes at a time: a byte to escape is found at every position
// of such a scan, and bytes next to the escaped ranges (and their twins with the high bit set,
// which a word-wide test could confuse with them) are left as they are.
TEST(JsonWriter, EscapesAtEveryPositionOfALongText) {
  const EscapeCase bytes[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
      {"\x80", "\x80"},
      {"\xa0", "\xa0"},
      {"\xa2", "\xa2"},
      {"\xdc", "\xdc"},
      {"\xff", "\xff"},
  };
  for (const EscapeCase& byte : bytes) {
    // 8 and 16 are multiples of eight, while 9 and 21 leave tails of 1 and 5 bytes, so the ends of
    // a text are covered too.
    for (std::size_t length : {8u, 9u, 16u, 21u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = byte.text[0];
        // For a newline at 2 of 8 this gives a quote, two x, the two characters \n, five x and a
        // quote.
        std::string want =
            "\"" + std::string(at, 'x') + byte.json + std::string(length - at - 1, 'x') + "\"";
        EXPECT_EQ(to_json(text), want)
            << "byte " << static_cast<int>(byte.text[0]) << " at " << at << " of " << length;
      }
    }
  }
  // The literal is split after \x01 because the following e and f are hex digits and would be
  // taken into the escape.
  EXPECT_EQ(to_json(std::string("a\"b\\c\nd\x01"
                                "efghijklmnop\"")),
            R"("a\"b\\c\nd\u0001efghijklmnop\"")");
}

TEST(JsonWriter, WritesCompactOutputInWrittenOrderWithExplicitNulls) {
  JsonWriter out;
  out.begin_object();
  out.field("z", std::string("1"));
  out.field("a", std::optional<std::string>());
  out.field("list", std::vector<std::uint16_t>{301, 0, 65535});
  out.field("empty", std::vector<std::string>{});
  out.field("set", std::set<std::string>{"b", "a"});
  out.field("map", std::map<std::string, std::string>{{"k", "v"}, {"", "e"}});
  out.key("nested");
  out.begin_array();
  out.begin_object();
  out.end_object();
  out.null();
  out.boolean(false);
  out.number(std::int64_t{-5});
  out.end_array();
  out.field("t", true);
  out.end_object();
  EXPECT_EQ(out.text(), R"({"z":"1","a":null,"list":[301,0,65535],"empty":[],"set":["a","b"],)"
                        R"("map":{"":"e","k":"v"},"nested":[{},null,false,-5],"t":true})");
}

// Whatever the writer produces, the reader gives back the same text.
TEST(JsonWriter, EveryByteOfUtf8TextRoundTripsThroughTheReader) {
  std::string all;
  // c is an int because a signed char could never reach 0x80 and the loop would not end.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Holder {
    std::string text;
  };
  // The reader passes its target as void*, so the cast here must name the type of the object given
  // to parse_document below.
  struct Reader {
    static bool read(Value& value, void* target) {
      return value.object({field("t", static_cast<Holder*>(target)->text)});
    }
  };
  JsonWriter out;
  out.begin_object();
  out.field("t", all);
  out.end_object();
  Holder holder;
  std::string error;
  ASSERT_TRUE(detail::parse_document(out.text(), &holder, &Reader::read, error)) << error;
  EXPECT_EQ(holder.text, all);
}

}  // namespace
}  // namespace mavlen::json

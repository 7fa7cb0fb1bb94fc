/*
 * Tests the helpers that carry text, header lists and byte buffers across the C interface, and the
 * guard that stops exceptions there. Incoming text is checked as UTF-8, and outgoing text is
 * copied into malloc'd memory that the test frees. Refused input yields an empty result or a
 * skipped field plus a log record, so the tests compare the record count as well as the value.
 * RecordCapture must be alive before the calls whose records are counted.
 */
#include "ffi_helpers.h"

#include "ffi_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mavlen::ffi {
namespace {

using testing::RecordCapture;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    // Offset where the invalid sequence starts, not where it breaks off: "ab\xE2\x82" gives 2.
    // nullopt means valid text.
    std::optional<std::size_t> error;
    // A cut-off but so far valid prefix becomes one replacement character, while bytes that can't
    // continue a sequence are replaced singly. ED A0 80 gives three, since A0 may not follow ED.
    std::string lossy;
  } cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xEF\xBF\xBD", std::nullopt, kFffd},
      {"a\x80z", 1, "a" + kFffd + "z"},                        // lone continuation byte
      {"\xC0\x80", 0, kFffd + kFffd},                          // overlong NUL
      {"\xE0\x80\x80", 0, kFffd + kFffd + kFffd},              // overlong 3-byte form
      {"x\xED\xA0\x80", 1, "x" + kFffd + kFffd + kFffd},       // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5", 0, kFffd},
      {"\xFF", 0, kFffd},
      {"ab\xE2\x82", 2, "ab" + kFffd},  // truncated: one subpart
      {"\xE2\x82z", 0, kFffd + "z"},
      {"\xF0\x9F\x98", 0, kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_offset(c.in), c.error) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(TextIn, NullIsNoTextAndInvalidUtf8IsRefusedWithAReplacedCopyInTheRecord) {
  RecordCapture cap;
  EXPECT_EQ(text_in(nullptr), std::nullopt);
  EXPECT_EQ(text_in("ok \xC3\xA9"), std::optional<std::string_view>("ok \xC3\xA9"));
  // Null counts as absent text, so it leaves no record, unlike invalid bytes.
  EXPECT_TRUE(cap.records().empty());

  EXPECT_EQ(text_in("bad\xFFvalue"), std::nullopt);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].first,
            "ERROR - Unable to create string for 'bad" + kFffd + "value': invalid UTF-8 at byte 3");
  EXPECT_EQ(cap.records()[0].second, 1);
}

TEST(TextOut, CopiesIntoMallocdTextAndRefusesNulBytes) {
  RecordCapture cap;
  char* copy = text_out("{\"a\":1}");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "{\"a\":1}");
  std::free(copy);
  char* empty = text_out("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
  EXPECT_TRUE(cap.records().empty());

  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // at "a".
  EXPECT_EQ(text_out(std::string_view("a\0b", 3)), nullptr);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].first, "ERROR - Cannot create c string a\\0b: NUL byte at position 1");
}

TEST(HeadersIn, WalksFromTheFirstNodeAndSkipsNodesWithoutValidText) {
  RecordCapture cap;
  // The valid nodes sit at both ends, so the walk has to carry on past four unusable ones to reach
  // "C".
  char a[] = "A", one[] = "1", b[] = "B", two[] = "2", bad[] = "x\xFF", c[] = "C", three[] = "3";
  MAVLEN_HeaderMap n6{c, three, nullptr};
  MAVLEN_HeaderMap n5{bad, two, &n6};  // name not UTF-8
  MAVLEN_HeaderMap n4{b, bad, &n5};    // value not UTF-8
  MAVLEN_HeaderMap n3{nullptr, two, &n4};
  MAVLEN_HeaderMap n2{b, nullptr, &n3};
  MAVLEN_HeaderMap n1{a, one, &n2};
  auto got = headers_in(&n1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "A");
  EXPECT_EQ(got[0].value, "1");
  EXPECT_EQ(got[1].name, "C");
  EXPECT_EQ(got[1].value, "3");
  EXPECT_EQ(cap.records().size(), 2u);  // the two invalid texts; null ones are silent
  EXPECT_TRUE(headers_in(nullptr).empty());
}

TEST(HeadersOut, BuildsTheListLastFirstAndLeavesOutFieldsWithNulBytes) {
  RecordCapture cap;
  std::vector<HeaderField> fields = {
      {"A", "1"}, {std::string_view("N\0", 2), "x"}, {"B", "2"}, {"C", ""}};
  MAVLEN_HeaderMap* list = headers_out(fields);
  std::vector<std::pair<std::string, std::string>> seen;
  // The texts are copied into strings, so seen stays usable after the list is freed.
  for (auto* n = list; n != nullptr; n = n->next) seen.emplace_back(n->name, n->value);
  const std::vector<std::pair<std::string, std::string>> want = {{"C", ""}, {"B", "2"}, {"A", "1"}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(cap.records().size(), 1u);
  headers_free(list);
  EXPECT_EQ(headers_out({}), nullptr);
}

TEST(BufferOut, CopiesBytesAndUsesNullForEmpty) {
  // Unlike text_out, a NUL byte is accepted here because the length travels with the data.
  MAVLEN_Buffer b = buffer_out(std::string_view("x\0y", 3));
  ASSERT_EQ(b.len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), std::string("x\0y", 3));
  std::free(b.data);
  MAVLEN_Buffer e = buffer_out("");
  EXPECT_EQ(e.data, nullptr);
  EXPECT_EQ(e.len, 0u);
}

TEST(Guard, ExceptionsBecomeTheFallbackAndAnErrorRecord) {
  RecordCapture cap;
  EXPECT_EQ(guard<int>(7, [] { return 3; }), 3);
  EXPECT_EQ(guard<int>(7, []() -> int { throw std::runtime_error("boom"); }), 7);
  // An int is not a std::exception, so this checks that guard also catches other thrown types.
  EXPECT_EQ(guard<int*>(nullptr, []() -> int* { throw 42; }), nullptr);
  // Two throws give two records; the call that returned 3 adds none.
  ASSERT_EQ(cap.records().size(), 2u);
  EXPECT_EQ(cap.records()[0].first, "ERROR - internal error: boom");
}

}  // namespace
}  // namespace mavlen::ffi

/*
 * Checks percent_encode with its two sets and sorted_query_text, which splits a query into pairs,
 * decodes them, orders them by key and encodes them again. Both are driven by tables of input and
 * expected text, so a new case is one more row.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <string>

namespace mavlen::http {
namespace {

struct EncodeCase {
  std::string text;
  std::string control;
  std::string query;
};

TEST(PercentEncode, ControlAndQuerySets) {
  // The control set escapes control bytes and those from 0x7F up; the query set adds the space,
  // the double quote, #, < and >. Both leave "%" alone.
  const EncodeCase cases[] = {
      {"/caf\xC3\xA9", "/caf%C3%A9", "/caf%C3%A9"},
      {"", "", ""},
      {"/a b\"#<>", "/a b\"#<>", "/a%20b%22%23%3C%3E"},
      {std::string("\x00\x1F\x7F", 3), "%00%1F%7F", "%00%1F%7F"},
      {"\xFF\x80", "%FF%80", "%FF%80"},
      {"&=+%'`{}|\\^[]~!$()*,;:@/?", "&=+%'`{}|\\^[]~!$()*,;:@/?", "&=+%'`{}|\\^[]~!$()*,;:@/?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, EncodeSet::kControl), c.control) << c.text;
    EXPECT_EQ(percent_encode(c.text, EncodeSet::kQuery), c.query) << c.text;
  }
}

struct SortCase {
  std::string query;
  std::string sorted;
};

TEST(SortedQueryText, SortsDecodesAndReencodes) {
  // A repeated key keeps its last value. Ordering uses the decoded key: z is byte 0x7A and comes
  // before é, whose first byte is 0xC3, although the written form %C3%A9 would sort first.
  const SortCase cases[] = {
      {"b=2&a=1", "a=1&b=2"},
      {"a=1&a=2", "a=2"},
      {"x=&y", "x&y"},
      {"q=a+b", "q=a%20b"},
      {"q=a+b&q=c", "q=c"},
      {"q=%26", "q=&"},
      {"a=%26b", "a=&b"},
      {"", ""},
      {"&&", ""},
      {"=", ""},
      {"=&a=1", "&a=1"},  // an empty pair keeps its separator
      {"a=b=c", "a=b=c"},
      {"%41=%7e", "A=~"},
      {"a=%zz&b=%4", "a=%zz&b=%4"},  // no valid escape: "%" stays
      {"a=%", "a=%"},
      {"a=%2", "a=%2"},
      {"n=caf%C3%A9", "n=caf%C3%A9"},
      {"n=caf\xC3\xA9", "n=caf%C3%A9"},
      {"n=%FF", "n=%EF%BF%BD"},                          // not UTF-8: replaced by U+FFFD
      {"n=%C3", "n=%EF%BF%BD"},                          // truncated sequence
      {"n=%E0%80%80", "n=%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // overlong: one U+FFFD per byte
      {"n=%ED%A0%80", "n=%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"n=%C3x", "n=%EF%BF%BDx"},
      {"n=%22%23%3C%3E%20", "n=%22%23%3C%3E%20"},
      {"n=%2B", "n=+"},
      {"B=1&a=1&_=1", "B=1&_=1&a=1"},  // byte order
      {"\xC3\xA9=1&z=1", "z=1&%C3%A9=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_query_text(c.query), c.sorted) << c.query;
  }
}

}  // namespace
}  // namespace mavlen::http

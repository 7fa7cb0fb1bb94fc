/*
 * Checks compile_selector from three sides. A table of malformed texts pins the reason and byte
 * offset of each error; accepted texts are walked through list(), compounds and simples to check
 * what was stored, down to decoded escapes and the two numbers of an nth formula; and generated
 * texts press on the limits for nesting and chain length. A result is tested with ok() before its
 * value or error is read, and the tests share no state, so they can run in any order.
 */
#include "filter/selector/selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mavlen::filter::selector {
namespace {

// The offset counts bytes from 0 and may equal the length of the text when something is missing at
// its end: "div[" has 4 bytes and fails at 4.
struct parse_case {
  std::string selector;
  std::size_t offset;
  std::string reason;
};

class MalformedSelector : public testing::TestWithParam<parse_case> {};

TEST_P(MalformedSelector, GivesErrorWithPosition) {
  const parse_case& c = GetParam();
  const compile_result r = compile_selector(c.selector);
  // Fatal, because error() is read next and belongs to a failed result.
  ASSERT_FALSE(r.ok()) << c.selector;
  EXPECT_EQ(r.error().reason, c.reason) << c.selector;
  EXPECT_EQ(r.error().offset, c.offset) << c.selector;
  // The message is built from the same two parts, so "div[" must read "expected an attribute name
  // at offset 4".
  EXPECT_EQ(r.error().message(), c.reason + " at offset " + std::to_string(c.offset));
}

// An error points at the start of the piece that is wrong, not at its end: "[a='b]" reports 3, its
// opening quote, and ":nth-child(99999999999)" reports 11, the first digit. Something missing is
// reported where it was due, so ":not(a" gives 6. The last row passes a length to std::string,
// since construction from a bare literal would stop at the NUL and leave "a", a valid selector.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedSelector,
    testing::Values(
        parse_case{"", 0, "empty selector"}, parse_case{"   ", 3, "empty selector"},
        parse_case{"div[", 4, "expected an attribute name"}, parse_case{"div[a", 5, "expected ]"},
        parse_case{"[a=]", 3, "expected an attribute value"},
        parse_case{"[a=b c]", 5, "unknown attribute flag"},
        parse_case{"[a==b]", 3, "expected an attribute value"},
        parse_case{"[a!=b]", 2, "expected an attribute operator"},
        parse_case{"[a='b]", 3, "unterminated string"},
        parse_case{"[a='b\nc']", 5, "newline in string"},
        parse_case{"[a=1]", 3, "expected an attribute value"},
        parse_case{"[*|a]", 1, "namespaces are not supported"},
        parse_case{"svg|a", 3, "namespaces are not supported"},
        parse_case{"*|*", 1, "namespaces are not supported"},
        parse_case{"|a", 0, "namespaces are not supported"},
        parse_case{"div,", 4, "expected a selector"}, parse_case{",div", 0, "expected a selector"},
        parse_case{"a,,b", 2, "expected a selector"}, parse_case{"div >", 5, "expected a selector"},
        parse_case{"> div", 0, "expected a selector"},
        parse_case{"a > > b", 4, "expected a selector"},
        parse_case{"div)", 3, "unexpected character"},
        parse_case{"div!", 3, "unexpected character"},
        parse_case{"div .", 5, "expected a class name after ."},
        parse_case{".1a", 1, "expected a class name after ."},
        parse_case{"#", 1, "expected an identifier after #"},
        parse_case{"#1a", 1, "expected an identifier after #"},
        parse_case{"a::before", 1, "pseudo-elements are not supported"},
        parse_case{"a:before", 1, "pseudo-elements are not supported"},
        parse_case{"a:hover", 1, "unsupported pseudo-class"},
        parse_case{"a:lang(en)", 1, "unsupported pseudo-class"},
        parse_case{"a:", 2, "expected a pseudo-class name"},
        parse_case{":not()", 5, "expected a selector"}, parse_case{":not(a", 6, "expected )"},
        parse_case{":is(a b!)", 7, "expected )"},
        parse_case{":has(:has(a))", 5, ":has() cannot be nested in :has()"},
        parse_case{":has(:not(:has(a)))", 10, ":has() cannot be nested in :has()"},
        parse_case{":nth-child()", 11, "invalid an+b"},
        parse_case{":nth-child(+ 2)", 11, "invalid an+b"},
        parse_case{":nth-child(- n)", 11, "invalid an+b"},
        parse_case{":nth-child(2 n)", 13, "expected )"},
        parse_case{":nth-child(n+)", 13, "expected a number"},
        parse_case{":nth-child(n + -1)", 15, "expected a number"},
        parse_case{":nth-child(nx)", 12, "invalid an+b"},
        parse_case{":nth-child(odds)", 11, "invalid an+b"},
        parse_case{":nth-child(1.5)", 12, "expected )"},
        parse_case{":nth-child(99999999999)", 11, "number too large"},
        parse_case{":nth-of-type(2 of p)", 15, "expected )"},
        parse_case{":nth-child(2 of)", 13, "expected )"},
        parse_case{"div span.a*", 10, "type selector must come first in a compound selector"},
        parse_case{"a\xff", 1, "invalid UTF-8"}, parse_case{"a\xc3", 1, "invalid UTF-8"},
        parse_case{"\xed\xa0\x80", 0, "invalid UTF-8"},
        parse_case{std::string("a\0b", 3), 1, "NUL byte"}));

// Class and id selectors count as uses of the "class" and "id" attributes, and names come out in
// lower case. Arguments of :not, :is, :has, :where and :nth-child are searched too, even two :not
// deep as in the last row.
TEST(Selector, ListsTheAttributesItCanLookAt) {
  const struct {
    const char* selector;
    std::vector<std::string> names;
  } cases[] = {
      {"div > p + span", {}},
      {"#a.b.c", {"id", "class"}},
      {"[DATA-X=\"1\"][data-x^=a i], a[href]", {"data-x", "href"}},
      {":not(.x) :is([lang|=en], :has(> [title])) :nth-child(2 of #y)",
       {"class", "lang", "title", "id"}},
      {":where(:not(:not([rel~=a])))", {"rel"}},
  };
  for (const auto& c : cases) {
    const compile_result r = compile_selector(c.selector);
    ASSERT_TRUE(r.ok()) << c.selector;
    // Each name once, in no particular order.
    std::vector<std::string> names = attribute_names_used(r.value());
    std::vector<std::string> expected = c.names;
    // Sorting both sides removes the order but keeps duplicates, so a name listed twice still
    // fails: [DATA-X="1"][data-x^=a i] must give a single "data-x".
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.selector;
  }
}

// The compounds run from the right end of the text to the left, and left holds the combinator
// between a compound and its neighbour on that side, so "~" belongs to q, "+" to p and ">" to li.
// Type names are lower-cased: P and UL are stored as p and ul.
TEST(Selector, ParsesStructure) {
  const compile_result r = compile_selector("UL > li.a#b[Data-X ^= 'y' i]:not(.c, .d) + P ~ q");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const selector_list& list = r.value().list();
  ASSERT_EQ(list.items.size(), 1u);
  const complex_selector& c = list.items[0];
  // Fatal, since indexes 0 to 3 are read below.
  ASSERT_EQ(c.compounds.size(), 4u);
  // Right to left: q ~ P + li... > UL
  EXPECT_EQ(c.compounds[0].simples[0].name, "q");
  EXPECT_EQ(c.compounds[0].left, combinator::subsequent_sibling);
  EXPECT_EQ(c.compounds[1].simples[0].name, "p");
  EXPECT_EQ(c.compounds[1].left, combinator::next_sibling);
  const compound_selector& li = c.compounds[2];
  EXPECT_EQ(li.left, combinator::child);
  // Simple selectors keep the order of the text: li, .a, #b, the attribute, then :not.
  ASSERT_EQ(li.simples.size(), 5u);
  EXPECT_EQ(li.simples[1].kind, simple_kind::class_name);
  EXPECT_EQ(li.simples[2].kind, simple_kind::id);
  EXPECT_EQ(li.simples[3].kind, simple_kind::attribute);
  EXPECT_EQ(li.simples[3].name, "data-x");
  EXPECT_EQ(li.simples[3].op, attribute_operator::prefix);
  // Comes from the i flag after the quoted value.
  EXPECT_TRUE(li.simples[3].ignore_case);
  EXPECT_EQ(li.simples[4].kind, simple_kind::not_);
  // The comma inside :not(.c, .d) splits its argument into two list items and leaves the outer
  // list at one.
  EXPECT_EQ(li.simples[4].arguments.at(0).items.size(), 2u);
  EXPECT_EQ(c.compounds[3].simples[0].name, "ul");
}

// Each CSS backslash is doubled in the C++ literals. In .\31 23 the digits 31 are the code of "1"
// and the space only ends the escape, so the name is "123". An escaped digit may also start an
// identifier: [a=\31] is accepted here, while the table of malformed selectors rejects [a=1].
TEST(Selector, DecodesEscapesInIdentifiersAndStrings) {
  struct row {
    std::string selector;
    std::string name;
    std::string value;
  };
  const std::vector<row> rows = {
      {".a\\:b", "a:b", ""},
      {".\\31 23", "123", ""},
      {".\\000031x", "1x", ""},  // six hex digits, no space needed after them
      {".a\\\"b", "a\"b", ""},
      {".\\0", "\xef\xbf\xbd", ""},       // U+0000 becomes U+FFFD
      {".\\110000", "\xef\xbf\xbd", ""},  // beyond Unicode
      {".\\E9t\\E9", "\xc3\xa9t\xc3\xa9", ""},
      {".caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"[a='x\\'y']", "a", "x'y"},
      {"[a=\"x\\\ny\"]", "a", "xy"},  // escaped newline continues the string
      {"[a=\"\\41\"]", "a", "A"},
      {"[a=-b]", "a", "-b"},
      {"[a=\\31]", "a", "1"},
  };
  for (const row& r : rows) {
    const compile_result c = compile_selector(r.selector);
    ASSERT_TRUE(c.ok()) << r.selector << ": " << c.error().message();
    // Each row holds one simple selector, so the first of everything is the one to check.
    const simple_selector& s = c.value().list().items[0].compounds[0].simples[0];
    EXPECT_EQ(s.name, r.name) << r.selector;
    EXPECT_EQ(s.value, r.value) << r.selector;
  }
}

// A row's two numbers are the factor of n and the constant: "-2n+ 4" expects -2 and 4, a bare "5"
// expects 0 and 5, and "odd" stands for 2 and 1. Spaces may surround the sign between the two
// terms and the whole formula, but not follow a leading sign or split "2n", which the table of
// malformed selectors covers.
TEST(Selector, ParsesNthFormulas) {
  struct row {
    std::string argument;
    std::int64_t a;
    std::int64_t b;
  };
  const std::vector<row> rows = {
      {"odd", 2, 1},     {"EVEN", 2, 0},     {"5", 0, 5},        {"+5", 0, 5},     {"-5", 0, -5},
      {"n", 1, 0},       {"N", 1, 0},        {"+n", 1, 0},       {"-n", -1, 0},    {"2n", 2, 0},
      {"2n+1", 2, 1},    {"2n-1", 2, -1},    {"-n+3", -1, 3},    {"0n+0", 0, 0},   {"n-1", 1, -1},
      {"-n-1", -1, -1},  {" 3n + 2 ", 3, 2}, {"3n - 2", 3, -2},  {"3n- 2", 3, -2}, {"3n -2", 3, -2},
      {"-2n+ 4", -2, 4}, {"+0n", 0, 0},      {"10N+10", 10, 10},
  };
  for (const row& r : rows) {
    const std::string text = ":nth-child(" + r.argument + ")";
    const compile_result c = compile_selector(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message();
    const simple_selector& s = c.value().list().items[0].compounds[0].simples[0];
    EXPECT_EQ(s.nth.a, r.a) << text;
    EXPECT_EQ(s.nth.b, r.b) << text;
  }
}

// A position matches when some n of 0 or more gives it. For {3, -2} the values are -2, 1, 4, 7,
// 10, and the first is no position; {-1, 3} gives 3, 2, 1 and then leaves the range.
TEST(Selector, NthFormulaMatchesPositions) {
  auto positions = [](nth_formula f) {
    std::string out;
    // Positions start at 1, which is why {0, 0} matches nothing.
    for (int i = 1; i <= 10; ++i) {
      if (f.matches(i)) out += std::to_string(i) + " ";
    }
    return out;
  };
  EXPECT_EQ(positions({2, 1}), "1 3 5 7 9 ");
  EXPECT_EQ(positions({2, 0}), "2 4 6 8 10 ");
  EXPECT_EQ(positions({-1, 3}), "1 2 3 ");
  EXPECT_EQ(positions({0, 0}), "");
  EXPECT_EQ(positions({0, 4}), "4 ");
  EXPECT_EQ(positions({3, -2}), "1 4 7 10 ");
  EXPECT_EQ(positions({-2, 5}), "1 3 5 ");
  EXPECT_EQ(positions({1, 0}), "1 2 3 4 5 6 7 8 9 10 ");
  EXPECT_EQ(positions({-1, -1}), "");
}

TEST(Selector, HostileInputFailsCleanly) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += ":not(";
  deep += "a";
  for (int i = 0; i < 5000; ++i) deep += ")";
  compile_result r = compile_selector(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "selector nesting too deep");
  // Each ":not(" takes 5 bytes, so max_nesting accepted levels fill offsets 0 to 5 * max_nesting -
  // 1 and the error sits on the colon of the first level too many.
  EXPECT_EQ(r.error().offset, 5u * max_nesting);

  // Exactly max_nesting levels must still compile; with the case above this fixes the limit from
  // both sides.
  std::string nested_ok;
  for (int i = 0; i < max_nesting; ++i) nested_ok += ":is(";
  nested_ok += "a";
  for (int i = 0; i < max_nesting; ++i) nested_ok += ")";
  EXPECT_TRUE(compile_selector(nested_ok).ok());

  std::string long_list;
  for (int i = 0; i < 2000; ++i) long_list += ".c" + std::to_string(i) + ",";
  long_list += "p";
  EXPECT_TRUE(compile_selector(long_list).ok());  // over 10,000 characters

  // The limit is on compounds in one chain, not on text length: the list above is longer (12,891
  // bytes against 10,000) and passes.
  std::string long_chain;
  for (int i = 0; i < 5000; ++i) long_chain += "a ";
  r = compile_selector(long_chain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "too many compound selectors");

  std::string garbage;
  // 7919 is odd, so i * 7919 runs through all 256 byte values before it repeats, and does so
  // identically on each run. The largest product, 9999 * 7919, is about 79 million and fits an
  // int.
  for (int i = 0; i < 10000; ++i) garbage += static_cast<char>((i * 7919) % 256);
  EXPECT_FALSE(compile_selector(garbage).ok());

  // Every prefix of a rich selector either parses or fails with an offset inside the text.
  const std::string rich =
      "div#m.a\\:b > p:nth-last-child(-2n + 3 of .x, [y]) ~ [data-v|='en' s]:has(+ b, > i)"
      ":is(a, b):where(c) :not(:first-child):only-of-type:empty, :root /* c */ span";
  // The whole text must compile first, or its prefixes would say little about a rich selector.
  ASSERT_TRUE(compile_selector(rich).ok()) << compile_selector(rich).error().message();
  for (std::size_t n = 0; n < rich.size(); ++n) {
    const compile_result p = compile_selector(rich.substr(0, n));
    if (!p.ok()) {
      // An offset of n itself is allowed: an error at the end of the prefix is reported one past
      // its last byte, as with "div[" at 4.
      EXPECT_LE(p.error().offset, n) << rich.substr(0, n);
    }
  }
}

TEST(Selector, AcceptsCommentsAndWhitespace) {
  // Only acceptance is checked here, not the structure that results.
  for (const char* text : {"div/* x */ span", "div /* x */> span", "a/**/.b", "\n\ta\f,\r\nb ",
                           "[ a = 'b' i ]", ":not( a , b )", "[a='b'i]", "/* only */ a"}) {
    const compile_result r = compile_selector(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  }
  // A comment has to be closed; the end of the text does not end it.
  EXPECT_FALSE(compile_selector("/* unterminated").ok());
}

}  // namespace
}  // namespace mavlen::filter::selector

/*
 * Checks how HtmlTokenizer cuts a text into tokens and what its accessors say about the current
 * one. tokens_of writes tokens as short strings for comparison with a table, and the same table
 * drives a second test in which next_tokens must store what one next_token call per token gives.
 * Single tests then cover names, attributes, context tags and the end of input. TokenKind::error
 * stands for the end of the input as well as for an unfinished tag, and the accessors describe the
 * latest token, so they are read before the next call.
 */
#include "html/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavlen::html {
namespace {

// One token as the tests write it: a letter for the kind, then the raw text; tags add "|name".
// Kinds: T text, S start, E end, C self-closing, M comment, D doctype, X error (unfinished tag).
std::vector<std::string> tokens_of(std::string_view input, std::string_view context = {}) {
  HtmlTokenizer tokenizer(input, context);
  std::vector<std::string> out;
  // Bounds the loop, so a tokenizer that never reports error fails the test instead of hanging it.
  for (int guard = 0; guard < 10000; ++guard) {
    const TokenKind kind = tokenizer.next_token();
    std::string entry;
    switch (kind) {
      case TokenKind::text:
        entry = "T";
        break;
      case TokenKind::start_tag:
        entry = "S";
        break;
      case TokenKind::end_tag:
        entry = "E";
        break;
      case TokenKind::self_closing_tag:
        entry = "C";
        break;
      case TokenKind::comment:
        entry = "M";
        break;
      case TokenKind::doctype:
        entry = "D";
        break;
      case TokenKind::error:
        entry = "X";
        break;
      // No expected entry starts with "?", so this kind makes the comparison fail.
      case TokenKind::none:
        entry = "?";
        break;
    }
    entry += tokenizer.raw();
    // Called once per token, because a second call for the same tag gives nullopt. The name is in
    // lower case while raw() keeps the source: "<BR/>" becomes "C<BR/>|br".
    if (auto name = tokenizer.tag_name()) entry += "|" + std::string(*name);
    if (kind == TokenKind::error) {
      // The end of the input adds no entry unless bytes of an unfinished tag are left: "x<di"
      // gives "Tx" and "X<di", but "a<" just "Ta<".
      if (!tokenizer.raw().empty()) out.push_back(entry);
      EXPECT_EQ(tokenizer.buffered(), "");
      return out;
    }
    out.push_back(entry);
  }
  ADD_FAILURE() << "tokenizer did not end";
  return out;
}

using Tokens = std::vector<std::string>;

struct Case {
  // A std::string, so that rows can carry a NUL byte.
  std::string input;
  Tokens expected;
};

// Both parameterised tests below use this fixture, so each row of the table is run through
// next_token and next_tokens alike.
class TokenizerCases : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizerCases, CutsTheInputIntoTheseTokens) {
  const Case& c = GetParam();
  EXPECT_EQ(tokens_of(c.input), c.expected) << "input: " << c.input;
}

// The pull interface's answers for every token, as a batch would hold them.
std::vector<Token> pulled(std::string_view input, std::string_view context) {
  HtmlTokenizer tokenizer(input, context);
  std::vector<Token> out;
  // The error token is not stored, to match next_tokens, which leaves it out too.
  while (tokenizer.next_token() != TokenKind::error) {
    // The pointer difference below needs a view into input, which the lower-cased name from
    // tag_name could not give.
    const std::string_view name = tokenizer.raw_tag_name();
    // In "a <b>c</b> d" the token "<b>" has offset 2 and size 3, with its name at offset 3 and
    // size 1. A token without a name takes its own offset as the name offset.
    out.push_back({tokenizer.raw_offset(), tokenizer.raw().size(),
                   name.empty() ? tokenizer.raw_offset()
                                : static_cast<std::size_t>(name.data() - input.data()),
                   name.size(), tokenizer.kind(), tokenizer.reached_end()});
  }
  return out;
}

TEST_P(TokenizerCases, BatchesCutTheSameTokensAsOneCallPerToken) {
  const std::string& input = GetParam().input;
  // A context changes the cut, and the table has no expected tokens for that; only the agreement
  // of the two interfaces is checked here.
  for (std::string_view context : {"", "script", "title", "plaintext"}) {
    const std::vector<Token> expected = pulled(input, context);
    // Run to its end to supply the accessor values that the batch tokenizer must show once it has
    // reached error.
    HtmlTokenizer last_pull(input, context);
    while (last_pull.next_token() != TokenKind::error) {
    }
    // Size 1 stops after each token, 2 and 3 break the input at other places, and 64 is more than
    // a row has tokens.
    for (std::size_t batch_size : {1, 2, 3, 64}) {
      SCOPED_TRACE(::testing::Message()
                   << "input: " << input << " context: " << context << " batch: " << batch_size);
      HtmlTokenizer tokenizer(input, context);
      std::vector<Token> batch(batch_size);
      std::vector<Token> got;
      for (int guard = 0; guard < 10000 && tokenizer.kind() != TokenKind::error; ++guard) {
        const std::size_t stored = tokenizer.next_tokens(batch);
        // Fatal, because the insert below would otherwise read past the end of the batch.
        ASSERT_LE(stored, batch_size);
        // Only the first stored entries are new; the rest may be left from an earlier call.
        got.insert(got.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(stored));
        // Once error is reached the accessors describe that token and no longer the last one
        // stored, and the call may have stored nothing.
        if (tokenizer.kind() != TokenKind::error) {
          // The accessors describe the last token stored.
          ASSERT_GT(stored, 0u);
          EXPECT_EQ(tokenizer.raw_offset(), got.back().offset);
          EXPECT_EQ(tokenizer.raw().size(), got.back().size);
          EXPECT_EQ(tokenizer.kind(), got.back().kind);
        }
      }
      // Fatal, so that the loop can index both vectors with i.
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, expected[i].offset) << i;
        EXPECT_EQ(got[i].size, expected[i].size) << i;
        EXPECT_EQ(got[i].name_offset, expected[i].name_offset) << i;
        EXPECT_EQ(got[i].name_size, expected[i].name_size) << i;
        EXPECT_EQ(got[i].kind, expected[i].kind) << i;
        EXPECT_EQ(got[i].reached_end, expected[i].reached_end) << i;
      }
      // At the end the accessors describe the same error token as the pull interface's.
      EXPECT_EQ(tokenizer.kind(), TokenKind::error);
      EXPECT_EQ(tokenizer.raw(), last_pull.raw());
      EXPECT_EQ(tokenizer.raw_offset(), last_pull.raw_offset());
      EXPECT_EQ(tokenizer.reached_end(), last_pull.reached_end());
      EXPECT_EQ(tokenizer.raw_text_context(), last_pull.raw_text_context());
      EXPECT_EQ(tokenizer.raw_tag_name(), last_pull.raw_tag_name());
      // The end is lasting: one more call stores nothing.
      EXPECT_EQ(tokenizer.next_tokens(batch), 0u);
    }
  }
}

// Rows that look alike mark the borders. A "/" makes a tag self-closing only directly before ">",
// so "<br / >" is a start tag. "<![CDATA[" gives text, its lower-case form a comment. Inside
// script, "</scriptx>" closes nothing, and a "</script>" after "<!--<script>" belongs to the inner
// script, while after "<!--" alone it ends the element. In "<a b==">">" the second "=" starts the
// value, so the quote is a plain byte and the first ">" ends the tag. Rows with a NUL pass
// explicit lengths, as a bare literal would be cut short.
INSTANTIATE_TEST_SUITE_P(
    Html, TokenizerCases,
    ::testing::Values(
        Case{"a <b>c</b> d", {"Ta ", "S<b>|b", "Tc", "E</b>|b", "T d"}},
        Case{"x<di", {"Tx", "X<di"}}, Case{"x<div class=\"a", {"Tx", "X<div class=\"a"}},
        Case{"x</di", {"Tx", "X</di"}}, Case{"a<", {"Ta<"}}, Case{"a</", {"Ta", "T</"}},
        Case{"<", {"T<"}}, Case{"a < b", {"Ta < b"}}, Case{"1<2 and 3>2", {"T1<2 and 3>2"}},
        Case{"<a title=\"x>y\">z", {"S<a title=\"x>y\">|a", "Tz"}},
        Case{"<a title='x>y' b=c>", {"S<a title='x>y' b=c>|a"}}, Case{"<BR/>", {"C<BR/>|br"}},
        Case{"<a href=x/>", {"C<a href=x/>|a"}}, Case{"<br / >", {"S<br / >|br"}},
        Case{"</>", {"M</>"}}, Case{"</ x>y", {"M</ x>", "Ty"}},
        Case{"<?xml version=\"1.0\"?>", {"M<?xml version=\"1.0\"?>"}},
        Case{"<!doctype html><p>", {"D<!doctype html>", "S<p>|p"}},
        Case{"<!DocType html>", {"D<!DocType html>"}}, Case{"<!-->a", {"M<!-->", "Ta"}},
        Case{"<!--->a", {"M<!--->", "Ta"}}, Case{"<!-- a -- b -->c", {"M<!-- a -- b -->", "Tc"}},
        Case{"<!-- x --!>y", {"M<!-- x --!>", "Ty"}}, Case{"<!-- never ends", {"M<!-- never ends"}},
        Case{"<!", {"M<!"}}, Case{"<!x", {"M<!x"}}, Case{"<!x>y", {"M<!x>", "Ty"}},
        Case{"<![CDATA[a]]>b", {"T<![CDATA[a]]>", "Tb"}},
        Case{"<![CDATA[a]>]]]>", {"T<![CDATA[a]>]]]>"}}, Case{"<![cdata[a]]>", {"M<![cdata[a]]>"}},
        Case{"<script>if (a<b) {}</script>",
             {"S<script>|script", "Tif (a<b) {}", "E</script>|script"}},
        Case{"<script><!--<script></script>--></script>",
             {"S<script>|script", "T<!--<script></script>-->", "E</script>|script"}},
        Case{"<script><!--</script>-->",
             {"S<script>|script", "T<!--", "E</script>|script", "T-->"}},
        Case{"<script>a</scriptx></script>",
             {"S<script>|script", "Ta</scriptx>", "E</script>|script"}},
        Case{"<style><</style>", {"S<style>|style", "T<", "E</style>|style"}},
        Case{"<title>a</TITLE >b", {"S<title>|title", "Ta", "E</TITLE >|title", "Tb"}},
        Case{"<textarea><b></textarea>", {"S<textarea>|textarea", "T<b>", "E</textarea>|textarea"}},
        Case{"<style></style>", {"S<style>|style", "E</style>|style"}},
        Case{"<style>a</sty", {"S<style>|style", "Ta</sty"}},
        Case{"<plaintext>a</plaintext><b>", {"S<plaintext>|plaintext", "Ta</plaintext><b>"}},
        Case{"<SCRIPT>x</Script>", {"S<SCRIPT>|script", "Tx", "E</Script>|script"}},
        Case{"<div\ta\nb=1 c = '2'>", {"S<div\ta\nb=1 c = '2'>|div"}},
        Case{"<p>\xc3\xa9</p>", {"S<p>|p", "T\xc3\xa9", "E</p>|p"}},
        Case{"<DIV\xc3\x89>", {"S<DIV\xc3\x89>|div\xc3\xa9"}},
        Case{std::string("<a\0b>", 5), {std::string("S<a\0b>|a\0b", 10)}},
        Case{std::string("x\0y", 3), {std::string("Tx\0y", 4)}},
        // A quote opens a value only right after the "=" that ends a key: elsewhere it is a byte
        // of a name, key or unquoted value, and the first ">" ends the tag.
        Case{"<a b=c\"d>e\">", {"S<a b=c\"d>|a", "Te\">"}},
        Case{"<a b\"c='>'>x", {"S<a b\"c='>'>|a", "Tx"}}, Case{"<a ='>'>x", {"S<a ='>'>|a", "Tx"}},
        Case{"<a/='>'>x", {"S<a/='>'>|a", "Tx"}},
        Case{"<a b = \"x>y\">z", {"S<a b = \"x>y\">|a", "Tz"}},
        Case{"<a b==\">\">", {"S<a b==\">|a", "T\">"}}, Case{"<a=\">\">", {"S<a=\">|a=\"", "T\">"}},
        Case{"<a b=>c", {"S<a b=>|a", "Tc"}}, Case{"<a b='x' c=\"", {"X<a b='x' c=\""}}));

// tag_name hands over the lower-cased name and then reports nothing for the same tag, so a caller
// must keep the first answer.
TEST(Tokenizer, TagNameIsHandedOutOnce) {
  HtmlTokenizer tokenizer("</Div>");
  ASSERT_EQ(tokenizer.next_token(), TokenKind::end_tag);
  EXPECT_EQ(tokenizer.tag_name(), "div");
  EXPECT_EQ(tokenizer.tag_name(), std::nullopt);
}

TEST(Tokenizer, ErrorRepeatsAndLeavesTheUnfinishedTagAsRaw) {
  HtmlTokenizer tokenizer("ab<di");
  EXPECT_EQ(tokenizer.next_token(), TokenKind::text);
  // buffered() is the part not yet cut; the first error token then takes these three bytes as its
  // raw text.
  EXPECT_EQ(tokenizer.buffered(), "<di");
  EXPECT_EQ(tokenizer.next_token(), TokenKind::error);
  EXPECT_EQ(tokenizer.raw(), "<di");
  EXPECT_EQ(tokenizer.buffered(), "");
  EXPECT_EQ(tokenizer.next_token(), TokenKind::error);
  EXPECT_EQ(tokenizer.raw(), "");
}

// Values are source bytes, so "&amp;" stays undecoded. Of the six pieces after the tag name, "/"
// and "=z" give no attribute, which leaves four.
TEST(Tokenizer, AttributesAreSpansOfTheSourceWithEmptyKeysDropped) {
  HtmlTokenizer tokenizer("<a href=\"/x?a=1&amp;b\" data-k = v  checked / =z class='c d'>");
  ASSERT_EQ(tokenizer.next_token(), TokenKind::start_tag);
  const auto& attributes = tokenizer.attributes();
  ASSERT_EQ(attributes.size(), 4u);
  EXPECT_EQ(attributes[0].key, "href");
  EXPECT_EQ(attributes[0].value, "/x?a=1&amp;b");
  EXPECT_EQ(attributes[1].key, "data-k");
  EXPECT_EQ(attributes[1].value, "v");
  EXPECT_EQ(attributes[2].key, "checked");
  // Marks a key written without "=".
  EXPECT_FALSE(attributes[2].has_value);
  EXPECT_EQ(attributes[3].key, "class");
  EXPECT_EQ(attributes[3].value, "c d");
}

// Attributes of an end tag are passed over, and none of them may turn up in the list of the tag
// that follows.
TEST(Tokenizer, EndTagsHaveNoAttributes) {
  HtmlTokenizer tokenizer("</a b=\"c\" d><a e=f>");
  ASSERT_EQ(tokenizer.next_token(), TokenKind::end_tag);
  EXPECT_TRUE(tokenizer.attributes().empty());
  ASSERT_EQ(tokenizer.next_token(), TokenKind::start_tag);
  ASSERT_EQ(tokenizer.attributes().size(), 1u);
  EXPECT_EQ(tokenizer.attributes()[0].key, "e");
  EXPECT_EQ(tokenizer.attributes()[0].value, "f");
}

// The context acts as if its start tag had just been read, whatever its letter case. Script text
// runs to the matching end tag and normal cutting resumes after it; div changes nothing, and
// plaintext has no end.
TEST(Tokenizer, ContextTagMakesTheInputRawText) {
  EXPECT_EQ(tokens_of("a<b></ScRiPt>c", "SCRIPT"), (Tokens{"Ta<b>", "E</ScRiPt>|script", "Tc"}));
  EXPECT_EQ(tokens_of("a<b>", "div"), (Tokens{"Ta", "S<b>|b"}));
  EXPECT_EQ(tokens_of("a<b>", "PLAINTEXT"), (Tokens{"Ta<b>"}));
}

// No byte may be lost, doubled or changed between tokens. The raw text of the error token is not
// added, so the input has to end in a finished tag.
TEST(Tokenizer, TokensTileTheInputExactly) {
  const std::string input =
      "<!DOCTYPE html><html><head><script>var a = '<b>'; // </scr</script><style>p{}</style>"
      "</head><body class=x><!-- c --><p>a &amp; b<br/>c</p><![CDATA[x]]><? pi ?></ bogus>"
      "<div a='1' b=\"2\" c=3 d>t</div></body></html>";
  HtmlTokenizer tokenizer(input);
  std::string joined;
  while (tokenizer.next_token() != TokenKind::error) joined += tokenizer.raw();
  EXPECT_EQ(joined, input);
}

}  // namespace
}  // namespace mavlen::html

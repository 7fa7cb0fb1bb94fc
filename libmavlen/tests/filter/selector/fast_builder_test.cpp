/*
 * Checks a tree builder that may either build a fragment's element tree itself or refuse it with a
 * stated reason. For accepted markup the outcome is compared, as a text dump, with the tree that
 * gumbo builds from the same bytes, so the two must agree on nesting, names and attributes. The
 * refusal tables cover markup where HTML5 rearranges, drops or rewrites what the tags say. Their
 * reason strings are compared exactly, so changing a message in the builder means changing the
 * rows here.
 */
#include "filter/selector/fast_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/selector/element_tree.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/matcher.h"
#include "filter/selector/selector.h"

namespace mavlen::filter::selector {
namespace {

// Gives the reference result: a fresh tree filled by the full HTML5 parser and dumped in the same
// format as the fast one.
std::string gumbo_dump(const std::string& html) {
  element_tree tree;
  build_with_gumbo(html, tree);
  return tree.dump();
}

TEST(FastBuilder, DumpsTheTreeItBuilds) {
  element_tree tree;
  // The input mixes cases so the dump shows names folded to lower case, while the attribute value
  // is kept. Text and comments get no line of their own, but text still counts: p holds "t" and is
  // not marked (empty), whereas br and span are. Each level indents by two spaces below the html
  // root, which the input never mentions.
  ASSERT_TRUE(build_fast("<div ID=a class=\"x y\"><P>t</P><br/><!-- c --><span></span></div>", tree)
                  .accepted);
  EXPECT_EQ(tree.dump(),
            "<html>\n"
            "  <div id=\"a\" class=\"x y\">\n"
            "    <p>\n"
            "    <br> (empty)\n"
            "    <span> (empty)\n");
}

// Common, well-formed markup: accepted, and the tree equals the HTML5 parse.
TEST(FastBuilder, AcceptsCommonMarkup) {
  // Several rows sit just inside the limits that the refusal tables test from the other side. A
  // nested ul shields the outer li, so the inner li closes nothing. A button likewise shields an
  // open p from the div inside it. The "</div>" within the script is raw text and must not end the
  // outer div. In a=1 a=2 A=3 the names are equal once lower-cased, and HTML5 keeps the first
  // value.
  const std::vector<std::string> accepted = {
      "",
      "plain text & more < less",
      "<div></div>",
      "<div class=\"ad banner\" id='top' data-x=1 hidden><span>x</span></div>",
      "<section><article><h1>T</h1><p>a <a href=\"/x?y=1\">b</a> <strong>c</strong><em>d</em>"
      "<br><img src=\"a.png\" alt=\"\"></p></article></section>",
      "<ul><li><a href=\"#\">1</a></li><li>2<ul><li>nested</li></ul></li></ul>",
      "<ol><li><p>para in li</p></li><li><div>div in li</div></li></ol>",
      "<dl><dt>a</dt><dd>b</dd></dl>",
      "<nav><header><footer><aside><figure><figcaption>x</figcaption></figure></aside>"
      "</footer></header></nav>",
      "<div><script>if (a < b && c > d) { x = \"</div>\"; }</script></div>",
      "<style>.a > .b { color: red }</style><div></div>",
      "<button type=button><span>go</span></button>",
      "<p><button><div>block in button in p</div></button></p>",
      "<h1><span>a</span></h1><h2>b</h2>",
      "<my-widget some-attr=\"1\"><inner-part></inner-part></my-widget>",
      "<div a=1 a=2 A=3></div>",
      "<IMG SRC=x /><BR><HR><INPUT TYPE=text><WBR>",
      "<p>caf\xc3\xa9 <span title=\"\xc3\xa9t\xc3\xa9\">x</span></p>",
      "<div\n class=a\tid=b\r\n></div>",
      "<!----><!-- a - b --><div></div>",
      "<pre>x\ny</pre>",
      "<main><div></div></main>",
      "<audio><source src=a><track src=b></audio><video></video><picture><img></picture>",
      "<label><input type=checkbox> x</label>",
      "<b><b><b><b><b>x</b></b></b></b></b>",
      "<div>&amp; &lt; &#x41; text with refs</div>",
      "<span meta=1><meta charset=utf-8><link rel=x></span>",
      "<div x:y_z @click=f v-on:a.b=c></div>",
      // Values past eight bytes (read a word at a time), with the other quote, UTF-8, ">".
      "<a href=\"/product/1234?utm_source=list\" title='say \"hi\" to everyone'>x</a>",
      "<span title=\"0123456789abcdef\xc3\xa9t\xc3\xa9 and more > text\">y</span>",
      // Left open at the end: a buffered element ends at the first end tag of its name.
      "<div class=ad><div>inner</div>",
      "<p>a",
      "<ul><li>a</li><li><a href=x>b",
  };
  for (const std::string& html : accepted) {
    element_tree tree;
    const fast_build_result r = build_fast(html, tree);
    EXPECT_TRUE(r.accepted) << html << ": " << (r.refusal ? r.refusal : "");
    // A refusal was already reported by the expectation above, so the trees are compared only
    // after acceptance. Both checks are non-fatal, which lets the loop go on to the remaining
    // fragments.
    if (r.accepted) {
      EXPECT_EQ(tree.dump(), gumbo_dump(html)) << html;
    }
  }
}

struct refusal_case {
  // Held as std::string, not as a C string, because some rows contain a NUL byte that would
  // otherwise cut the markup short.
  std::string html;
  std::string why;
};

class FastBuilderRefuses : public testing::TestWithParam<refusal_case> {};

TEST_P(FastBuilderRefuses, WhenTheHtml5TreeCouldDiffer) {
  const refusal_case& c = GetParam();
  element_tree tree;
  const fast_build_result r = build_fast(c.html, tree);
  ASSERT_FALSE(r.accepted) << c.html;
  // The refusal is a C string, so this compares its characters rather than the pointer.
  EXPECT_STREQ(r.refusal, c.why.c_str()) << c.html;
}

// In these rows HTML5 builds a tree that differs from the written nesting, or could. A block start
// tag closes an open p even through a span, and a new li closes an open li even through an
// address. </br> becomes a br element, the slash in <div/> is ignored so the div stays open, and a
// line break right after <pre> is dropped. An a inside an a closes the outer one.
INSTANTIATE_TEST_SUITE_P(
    ImpliedAndMisnestedTags, FastBuilderRefuses,
    testing::Values(
        refusal_case{"<p><div></div></p>", "block inside p"},
        refusal_case{"<p><span><ul></ul></span></p>", "block inside p"},
        refusal_case{"<p><hr></p>", "block inside p"},
        refusal_case{"<p><p></p></p>", "block inside p"},
        refusal_case{"<p><li></li></p>", "block inside p"},
        refusal_case{"<p><main></main></p>", "block inside p"},
        refusal_case{"<ul><li>a<li>b</li></ul>", "list item would close an open item"},
        refusal_case{"<li><span><li></li></span></li>", "list item would close an open item"},
        refusal_case{"<li><address><li></li></address></li>", "list item would close an open item"},
        refusal_case{"<dl><dt>a<dd>b</dd></dt></dl>", "list item would close an open item"},
        refusal_case{"<li><main><li></li></main></li>",
                     "list item inside an element of unsure kind"},
        refusal_case{"<div></span></div>", "end tag does not close the current element"},
        refusal_case{"<b><i></b></i>", "end tag does not close the current element"},
        refusal_case{"</div>", "stray end tag"}, refusal_case{"</br>", "stray end tag"},
        refusal_case{"<h1><h2></h2></h1>", "heading inside heading"},
        refusal_case{"<a><span><a></a></span></a>", "a inside a"},
        refusal_case{"<button><span><button></button></span></button>", "button inside button"},
        refusal_case{"<div/>", "self-closing non-void element"},
        refusal_case{"<span/>x", "self-closing non-void element"},
        refusal_case{"<pre>\nx</pre>", "line break right after <pre>"},
        refusal_case{"<div", "unfinished tag"}));

// HTML5 has special handling for most of these names: table parts get implied parents or are
// dropped outside a table, svg and math switch to foreign content, image turns into img, and
// plaintext never ends. The last row shows that an unknown name without a hyphen is refused too,
// while my-widget is accepted above.
INSTANTIATE_TEST_SUITE_P(
    OwnParsingRules, FastBuilderRefuses,
    testing::Values(
        refusal_case{"<table><tr><td>x</td></tr></table>", "element with its own parsing rules"},
        refusal_case{"<td>x</td>", "element with its own parsing rules"},
        refusal_case{"<tr></tr>", "element with its own parsing rules"},
        refusal_case{"<form></form>", "element with its own parsing rules"},
        refusal_case{"<select><option>a</option></select>", "element with its own parsing rules"},
        refusal_case{"<option></option>", "element with its own parsing rules"},
        refusal_case{"<template></template>", "element with its own parsing rules"},
        refusal_case{"<svg><circle/></svg>", "element with its own parsing rules"},
        refusal_case{"<math></math>", "element with its own parsing rules"},
        refusal_case{"<html></html>", "element with its own parsing rules"},
        refusal_case{"<body></body>", "element with its own parsing rules"},
        refusal_case{"<head></head>", "element with its own parsing rules"},
        refusal_case{"<frameset></frameset>", "element with its own parsing rules"},
        refusal_case{"<image src=x>", "element with its own parsing rules"},
        refusal_case{"<noscript></noscript>", "element with its own parsing rules"},
        refusal_case{"<iframe></iframe>", "element with its own parsing rules"},
        refusal_case{"<noembed></noembed>", "element with its own parsing rules"},
        refusal_case{"<noframes></noframes>", "element with its own parsing rules"},
        refusal_case{"<xmp></xmp>", "element with its own parsing rules"},
        refusal_case{"<plaintext>", "element with its own parsing rules"},
        refusal_case{"<textarea></textarea>", "element with its own parsing rules"},
        refusal_case{"<title></title>", "element with its own parsing rules"},
        refusal_case{"<object></object>", "element with its own parsing rules"},
        refusal_case{"<ruby>a<rt>b</rt></ruby>", "element with its own parsing rules"},
        refusal_case{"<nobr></nobr>", "element with its own parsing rules"},
        refusal_case{"<dialog></dialog>", "element with its own parsing rules"},
        refusal_case{"<col>", "element with its own parsing rules"},
        refusal_case{"<foo></foo>", "element with its own parsing rules"}));

// Rows starting with 0123456789 put the offending byte at offset 10 or 16, beyond the first
// eight-byte word, so the word-wise scan has to find it; the short values test the same kinds of
// byte near the start. Well-formed UTF-8 is not enough: C2 85 is the control U+0085, and EF B7 90
// and F0 9F BF BF are the noncharacters U+FDD0 and U+1FFFF. Some literals are split because a \x
// escape would swallow the hex digits a to f that follow it.
INSTANTIATE_TEST_SUITE_P(
    TagsNotOfPlainForm, FastBuilderRefuses,
    testing::Values(
        refusal_case{"<div title=\"a&amp;b\"></div>", "start tag not of plain form"},
        refusal_case{"<div title=a&b></div>", "start tag not of plain form"},
        refusal_case{"<div a = b></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"x\"b=c></div>", "start tag not of plain form"},
        refusal_case{"<a href=x/>y</a>", "start tag not of plain form"},
        refusal_case{"<div a=`x`></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"x\ry\"></div>", "start tag not of plain form"},
        refusal_case{"<div title=\"0123456789&amp;\"></div>", "start tag not of plain form"},
        refusal_case{"<div title=\"0123456789abcdef\x07\"></div>", "start tag not of plain form"},
        refusal_case{"<div title=\"0123456789\x7f"
                     "abcdefgh\"></div>",
                     "start tag not of plain form"},
        refusal_case{"<div title=\"0123456789\xff"
                     "abcdefgh\"></div>",
                     "start tag not of plain form"},
        refusal_case{"<div title=\"0123456789abcdef\xef\xb7\x90\"></div>",
                     "start tag not of plain form"},
        refusal_case{"<div a=\"\xff\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"\xc3\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"x\x07\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"\x7f\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"\xc2\x85\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"\xef\xb7\x90\"></div>", "start tag not of plain form"},
        refusal_case{"<div a=\"\xf0\x9f\xbf\xbf\"></div>", "start tag not of plain form"},
        refusal_case{"<d\xc3\xa9v></d\xc3\xa9v>", "start tag not of plain form"},
        refusal_case{"<div \xc3\xa9=1></div>", "start tag not of plain form"},
        refusal_case{"<div a<b=1></div>", "start tag not of plain form"},
        refusal_case{"<div =a></div>", "start tag not of plain form"},
        refusal_case{"<div/ class=a></div>", "start tag not of plain form"},
        refusal_case{"<div></div foo>", "end tag not of plain form"},
        refusal_case{"<div></div/>", "end tag not of plain form"}));

// The explicit lengths 12 and 17 count the NUL, at which a plain C string would end. HTML5 closes
// <!--> and <!---> early, while <!----> is an ordinary empty comment and is accepted above. After
// <!--<script> inside a script, the first </script> does not end the element. Raw text left open
// is refused, unlike the ordinary elements left open at the end of the accepted list.
INSTANTIATE_TEST_SUITE_P(
    OtherConstructs, FastBuilderRefuses,
    testing::Values(refusal_case{std::string("<div>\0</div>", 12), "NUL byte"},
                    refusal_case{std::string("<div a='\0'></div>", 17), "NUL byte"},
                    refusal_case{"<![CDATA[x]]>", "CDATA section or markup declaration"},
                    refusal_case{"<!doctype html><div></div>", "doctype"},
                    refusal_case{"<?xml version=1?>", "comment not of plain form"},
                    refusal_case{"</>", "comment not of plain form"},
                    refusal_case{"</ div>", "comment not of plain form"},
                    refusal_case{"<!x>", "comment not of plain form"},
                    refusal_case{"<!-->", "comment not of plain form"},
                    refusal_case{"<!--->", "comment not of plain form"},
                    refusal_case{"<!-- a -- b -->", "comment not of plain form"},
                    refusal_case{"<!-- a --!>", "comment not of plain form"},
                    refusal_case{"<!-- a ---->", "comment not of plain form"},
                    refusal_case{"<!-- open", "comment not of plain form"},
                    refusal_case{"<script><!--<script></script>--></script>",
                                 "script text with <!"},
                    refusal_case{"<script>x", "raw text left open"},
                    refusal_case{"<div><style>x", "raw text left open"}));

}  // namespace
}  // namespace mavlen::filter::selector

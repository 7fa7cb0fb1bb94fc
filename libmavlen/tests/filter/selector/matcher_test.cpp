/*
 * Pins down which selectors match which HTML fragments. Most of it is rows of selector, markup and
 * expected answer, grouped by selector feature and fed to one parameterized test that compiles the
 * selector before trying the markup. An expected true means that at least one element of the
 * fragment matches, not that all do. The tests at the end address single nodes of a tree to tell
 * the synthetic root from the candidates, and then bound the work done on very deep and very wide
 * trees.
 */
#include "filter/selector/matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/selector/element_tree.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/selector_matches.h"

namespace mavlen::filter::selector {
namespace {

// Both strings are plain pointers, so rows must use literals or other storage that outlives the
// test run, and the markup cannot contain a NUL byte.
struct match_case {
  const char* selector;
  const char* html;
  bool expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a row's parameter. It
// therefore has to stay in the same namespace as match_case.
std::ostream& operator<<(std::ostream& os, const match_case& c) {
  return os << c.selector << " on " << c.html;
}

// Seven list items with the classes c1 .. c7, for the nth formulas.
#define SEVEN                                                                                 \
  "<ul><li class=c1></li><li class=c2></li><li class=c3></li><li class=c4></li><li class=c5>" \
  "</li><li class=c6></li><li class=c7></li></ul>"

class SelectorMatches : public testing::TestWithParam<match_case> {};

// Every row is answered through the public entry (fast path when it accepts) and through the
// full HTML5 parse alone; both must give the expected answer.
TEST_P(SelectorMatches, AnswersAsExpected) {
  const match_case& c = GetParam();
  const compile_result compiled = compile_selector(c.selector);
  // Fatal on purpose: the checks below read value(), which needs a selector that compiled.
  ASSERT_TRUE(compiled.ok()) << compiled.error().message();
  EXPECT_EQ(selector_matches(c.html, compiled.value()), c.expected);
  element_tree tree;
  build_with_gumbo(c.html, tree);
  EXPECT_EQ(matches_any(tree, compiled.value()), c.expected) << tree.dump();
}

// Type names ignore case on both sides, while ids and classes keep it. A class must equal a whole
// token, so adx is no match for .ad, and a tab separates tokens as a space does. The rows for * on
// bare text and for html are false because the root is not a candidate. In "#\\31 23" the selector
// text is #\31 23: the escape is hex 31, the digit 1, and the space ends it, giving the id 123.
// Without the space the escape would go on to take in 23.
INSTANTIATE_TEST_SUITE_P(
    TypeIdClass, SelectorMatches,
    testing::Values(match_case{"div", "<div></div>", true}, match_case{"DIV", "<div></div>", true},
                    match_case{"div", "<DIV></DIV>", true},
                    match_case{"span", "<div></div>", false}, match_case{"*", "<div></div>", true},
                    match_case{"*", "text only", false},
                    match_case{"span", "<div><b><span>x</span></b></div>", true},
                    match_case{"html", "<div></div>", false},
                    match_case{"my-widget", "<My-Widget></my-widget>", true},
                    match_case{"#main", "<div id=main></div>", true},
                    match_case{"#Main", "<div id=main></div>", false},
                    match_case{"div#a#a", "<div id=a></div>", true},
                    match_case{".ad", "<div class='x ad y'></div>", true},
                    match_case{".AD", "<div class=ad></div>", false},
                    match_case{".ad", "<div class='adx'></div>", false},
                    match_case{".ad", "<div data-class='ad'></div>", false},
                    match_case{".a.b", "<div class='b\ta'></div>", true},
                    match_case{".a.b", "<div class='a'><span class=b></span></div>", false},
                    match_case{"div.a", "<span class=a></span>", false},
                    match_case{"SPAN.a", "<span class=a></span>", true},
                    match_case{".a\\:b", "<div class='a:b'></div>", true},
                    match_case{"#\\31 23", "<div id=123></div>", true},
                    match_case{".caf\\E9", "<div class='caf\xc3\xa9'></div>", true}));

// Values compare with case unless the i flag is given, but type is one of the attributes whose
// values HTML compares without case, so TEXT matches until the s flag forces an exact comparison.
// ~= looks for one whitespace-separated token, so an operand containing a space cannot match. |=
// wants the whole value or a prefix followed by a hyphen: en and en-US, not english. Values are
// compared after decoding, so a&amp;b equals a&b. Of duplicate attributes the first counts, also
// when they differ only in case.
INSTANTIATE_TEST_SUITE_P(
    Attributes, SelectorMatches,
    testing::Values(match_case{"[data-x]", "<div data-x></div>", true},
                    match_case{"[DATA-X]", "<div Data-X=1></div>", true},
                    match_case{"[data-x]", "<div data-y></div>", false},
                    match_case{"[a=b]", "<div a=b></div>", true},
                    match_case{"[a=b]", "<div a=B></div>", false},
                    match_case{"[a=b i]", "<div a=B></div>", true},
                    match_case{"[a=B i]", "<div a=b></div>", true},
                    match_case{"[a=b s]", "<div a=B></div>", false},
                    match_case{"[type=text]", "<input type=TEXT>", true},
                    match_case{"[type=text s]", "<input type=TEXT>", false},
                    match_case{"[a='']", "<div a></div>", true},
                    match_case{"[a=\"x y\"]", "<p a='x y'></p>", true},
                    match_case{"[a~=b]", "<div a='x b\ny'></div>", true},
                    match_case{"[a~=b]", "<div a='xb'></div>", false},
                    match_case{"[a~='']", "<div a=''></div>", false},
                    match_case{"[a~='b c']", "<div a='b c'></div>", false},
                    match_case{"[a~=B i]", "<div a='x b'></div>", true},
                    match_case{"[lang|=en]", "<div lang=en-US></div>", true},
                    match_case{"[lang|=en]", "<div lang=en></div>", true},
                    match_case{"[lang|=en]", "<div lang=english></div>", false},
                    match_case{"[a|=x]", "<div a=X-y></div>", false},
                    match_case{"[a|=x i]", "<div a=X-y></div>", true},
                    match_case{"[href^=http]", "<a href='https://x'></a>", true},
                    match_case{"[href^='']", "<a href='x'></a>", false},
                    match_case{"[href^=HTTP i]", "<a href='https://x'></a>", true},
                    match_case{"[href$='.pdf']", "<a href='/a.pdf'></a>", true},
                    match_case{"[href$='.PDF']", "<a href='/a.pdf'></a>", false},
                    match_case{"[href$='.PDF' i]", "<a href='/a.pdf'></a>", true},
                    match_case{"[href$='']", "<a href='/a.pdf'></a>", false},
                    match_case{"[href*=ample]", "<a href='example'></a>", true},
                    match_case{"[href*=AMPLE i]", "<a href='example'></a>", true},
                    match_case{"[href*=AMPLE]", "<a href='example'></a>", false},
                    match_case{"[href*='']", "<a href=x></a>", false},
                    match_case{"[title='a&b']", "<div title='a&amp;b'></div>", true},
                    match_case{"[a=caf\xc3\xa9]", "<div a='caf\xc3\xa9'></div>", true},
                    match_case{"[a='1']", "<div a=1 a=2></div>", true},
                    match_case{"[a='2']", "<div a=1 A=2></div>", false},
                    match_case{".x", "<div class=x class=y></div>", true},
                    match_case{".y", "<div class=x class=y></div>", false},
                    match_case{".ad", "<div hidden hidden class=ad></div>", true},
                    match_case{"[sc]", "<img s c s c -->", false}));

// Adjacency is between elements, so the text and comment between h1 and p do not break h1 + p, but
// a span does. In "div + div > span" the span's parent must itself follow a div: the first row has
// the span in the second div, the other has it in the first, which has no earlier sibling. The
// root can serve as the left side of a combinator through html or :root, but the tree has no body
// element, hence "body div" is false.
INSTANTIATE_TEST_SUITE_P(
    Combinators, SelectorMatches,
    testing::Values(match_case{"div span", "<div><p><span></span></p></div>", true},
                    match_case{"div > span", "<div><p><span></span></p></div>", false},
                    match_case{"div > span", "<div><span></span></div>", true},
                    match_case{"h1 + p", "<h1>a</h1><p>b</p>", true},
                    match_case{"h1 + p", "<h1>a</h1>text<!--c--><p>b</p>", true},
                    match_case{"h1 + p", "<h1>a</h1><span></span><p>b</p>", false},
                    match_case{"h1 ~ p", "<h1>a</h1><span></span><p>b</p>", true},
                    match_case{"p ~ h1", "<h1>a</h1><p>b</p>", false},
                    match_case{"ul li a", "<ul><li><a href=x>y</a></li></ul>", true},
                    match_case{"ul > a", "<ul><li><a href=x>y</a></li></ul>", false},
                    match_case{"div + div > span", "<div></div><div><span></span></div>", true},
                    match_case{"div + div > span", "<div><span></span></div><div></div>", false},
                    match_case{"section div ~ p span",
                               "<section><div></div><p><span></span></p></section>", true},
                    match_case{"section div ~ p span",
                               "<section><p><span></span></p><div></div></section>", false},
                    match_case{"ul li > b ~ i", "<ul><li><b></b><em></em><i></i></li></ul>", true},
                    match_case{"div p div p", "<div><p><span></span></p></div>", false},
                    match_case{":root > div", "<div></div>", true},
                    match_case{"html > div", "<div></div>", true},
                    match_case{"html > span", "<div><span></span></div>", false},
                    match_case{"body div", "<div></div>", false},
                    match_case{":root", "<div></div>", false},
                    match_case{"span, .x", "<div class=x></div>", true},
                    match_case{"span, em", "<div></div>", false}));

// With div:not(.a), a second div without the class is enough for true. The argument of :not may be
// a whole chain: "div span" excludes the span but not the div. For :has the entire relative
// selector is anchored at the tested element, so div:has(b i) is false when the b lies outside the
// div. li:has(+ li + li) needs two later siblings, which the first of three items has; asking for
// three fails. :has(.x) is false on a lone div.x because only the root contains it.
INSTANTIATE_TEST_SUITE_P(
    LogicalAndHas, SelectorMatches,
    testing::Values(
        match_case{"div:not(.a)", "<div class=a></div>", false},
        match_case{"div:not(.a)", "<div class=a></div><div></div>", true},
        match_case{":not(div)", "<div><span></span></div>", true},
        match_case{":not(div, span)", "<div><span></span></div>", false},
        match_case{"div:not(div span)", "<div><span></span></div>", true},
        match_case{"span:not(div span)", "<div><span></span></div>", false},
        match_case{":not(:not(.a))", "<b class=a></b>", true},
        match_case{":is(h1, h2) + p", "<h2>a</h2><p>b</p>", true},
        match_case{":is(h1, h2) + p", "<h3>a</h3><p>b</p>", false},
        match_case{":where(.a) span", "<div class=a><b><span></span></b></div>", true},
        match_case{":is(.x)", "<div></div>", false},
        match_case{"div:has(> a)", "<div><a>x</a></div>", true},
        match_case{"div:has(> a)", "<div><span><a>x</a></span></div>", false},
        match_case{"div:has(a)", "<div><span><a>x</a></span></div>", true},
        match_case{"div:has(a)", "<a></a><div></div>", false},
        match_case{"h1:has(+ p)", "<h1></h1><p></p>", true},
        match_case{"h1:has(+ p)", "<h1></h1><span></span><p></p>", false},
        match_case{"h1:has(~ p)", "<h1></h1><span></span><p></p>", true},
        match_case{"h1:has(~ p)", "<p></p><h1></h1>", false},
        match_case{":has(.x)", "<div class=x></div>", false},
        match_case{":has(.x)", "<div><b class=x></b></div>", true},
        match_case{"div:has(> p span)", "<div><p><span></span></p></div>", true},
        match_case{"div:has(> span)", "<div><p><span></span></p></div>", false},
        match_case{"li:has(+ li + li)", "<ul><li></li><li></li><li></li></ul>", true},
        match_case{"li:has(+ li + li + li)", "<ul><li></li><li></li><li></li></ul>", false},
        match_case{"section:has(+ div span)", "<section></section><div><span></span></div>", true},
        match_case{"section:has(+ div span)", "<section></section><p></p><div><span></span></div>",
                   false},
        match_case{"section:has(~ div span)", "<section></section><p></p><div><span></span></div>",
                   true},
        match_case{"div:has(span, em)", "<div><em></em></div>", true},
        match_case{"span:not(:has(span))", "<div><span></span></div>", true},
        match_case{"div:has(:is(b i))", "<div><b><i></i></b></div>", true},
        match_case{"div:has(b i)", "<b><div><i></i></div></b>", false},
        match_case{"div:has(~ p > a)", "<div></div><p><a></a></p>", true}));

// Positions start at 1 and n at 0, so 3n-1 gives 2, 5, 8 (c2 and c5, not c4), -2n+5 gives 5, 3, 1,
// and -n+3 gives 3, 2, 1. 0n+0 and -n-1 reach no position at all. Counting from the end, position
// 2 of seven is c6. With "2 of .x" only siblings matching .x are counted and the element must
// match .x too, so the third li is number 2 and adding :not(.x) can never succeed. For :empty a
// single space counts as content, a comment does not.
INSTANTIATE_TEST_SUITE_P(
    Structural, SelectorMatches,
    testing::Values(
        match_case{":first-child", "<div></div>", true},
        match_case{"span:first-child", "<div>text<span></span></div>", true},
        match_case{"span:first-child", "<div><b></b><span></span></div>", false},
        match_case{"span:last-child", "<div><span></span>text<!--x--></div>", true},
        match_case{"span:last-child", "<div><span></span><br></div>", false},
        match_case{"p:only-child", "<div><p></p></div>", true},
        match_case{"p:only-child", "<div><p></p><b></b></div>", false},
        match_case{"div:only-child", "<div></div>", true},
        match_case{"div:only-child", "<div></div><div></div>", false},
        match_case{".a:first-of-type", "<div><b></b><p class=a></p><p class=b></p></div>", true},
        match_case{".b:first-of-type", "<div><b></b><p class=a></p><p class=b></p></div>", false},
        match_case{".b:last-of-type", "<div><p class=a></p><p class=b></p><b></b></div>", true},
        match_case{".a:last-of-type", "<div><p class=a></p><p class=b></p><b></b></div>", false},
        match_case{"p:only-of-type", "<div><b></b><p></p><b></b></div>", true},
        match_case{"b:only-of-type", "<div><b></b><p></p><b></b></div>", false},
        match_case{"div:empty", "<div></div>", true},
        match_case{"div:empty", "<div> </div>", false},
        match_case{"div:empty", "<div><!--c--></div>", true},
        match_case{"div:empty", "<div><br></div>", false},
        match_case{"div:empty", "<div>x</div>", false},
        match_case{"img:empty", "<img src=x>", true}, match_case{".c3:nth-child(odd)", SEVEN, true},
        match_case{".c4:nth-child(odd)", SEVEN, false},
        match_case{".c4:nth-child(even)", SEVEN, true},
        match_case{".c3:nth-child(-n+3)", SEVEN, true},
        match_case{".c4:nth-child(-n+3)", SEVEN, false},
        match_case{"li:nth-child(0n+0)", SEVEN, false},
        match_case{".c5:nth-child( 0n + 5 )", SEVEN, true},
        match_case{".c6:nth-last-child(2)", SEVEN, true},
        match_case{".c7:nth-last-child(1)", SEVEN, true},
        match_case{".c1:nth-last-child(-n+2)", SEVEN, false},
        match_case{".c2:nth-child(3n-1)", SEVEN, true},
        match_case{".c5:nth-child(3n-1)", SEVEN, true},
        match_case{".c4:nth-child(3n-1)", SEVEN, false},
        match_case{".c3:nth-child(-2n+5)", SEVEN, true},
        match_case{".c2:nth-child(-2n+5)", SEVEN, false},
        match_case{".c7:nth-child(n+7)", SEVEN, true},
        match_case{".c6:nth-child(n+7)", SEVEN, false},
        match_case{".c6:nth-child(-n- 1)", SEVEN, false},
        match_case{"li:nth-child(2 of .x).y",
                   "<ul><li class=x></li><li></li><li class='x y'></li></ul>", true},
        match_case{"li:nth-child(2 of .x):not(.x)",
                   "<ul><li class=x></li><li></li><li class=x></li></ul>", false},
        match_case{".y:nth-last-child(1 of .x)",
                   "<ul><li class='x y'></li><li></li><li class=x></li></ul>", false},
        match_case{".y:nth-last-child(2 OF .x)",
                   "<ul><li class='x y'></li><li></li><li class=x></li></ul>", true},
        match_case{".b:nth-of-type(2)", "<div><b></b><p class=a></p><b></b><p class=b></p></div>",
                   true},
        match_case{".a:nth-of-type(2)", "<div><b></b><p class=a></p><b></b><p class=b></p></div>",
                   false},
        match_case{".a:nth-last-of-type(2)",
                   "<div><b></b><p class=a></p><b></b><p class=b></p></div>", true},
        match_case{"p:nth-of-type(3)", "<div><b></b><p class=a></p><b></b><p class=b></p></div>",
                   false}));

// Rows whose markup the HTML5 tree builder rearranges: the answers follow its tree, not the tags.
INSTANTIATE_TEST_SUITE_P(
    Html5Trees, SelectorMatches,
    testing::Values(match_case{"p > div", "<p><div></div></p>", false},
                    match_case{"p + div", "<p><div></div></p>", true},
                    match_case{"table > tr", "<table><tr><td>x</td></tr></table>", false},
                    match_case{"tbody > tr", "<table><tr><td>x</td></tr></table>", true},
                    match_case{"li + li", "<ul><li>a<li>b</ul>", true},
                    match_case{"a a", "<a><a></a></a>", false},
                    match_case{"svg circle", "<svg><circle/></svg>", true},
                    match_case{"template span", "<template><span></span></template>", false},
                    match_case{"template:empty", "<template><span></span></template>", true},
                    match_case{"div", "<html><body><div></div></body></html>", true},
                    match_case{"body", "<html><body><div></div></body></html>", false},
                    match_case{"span:empty", "<span>&amp;</span>", false},
                    match_case{"i", "<b><i>x</b>y</i>", true}));

TEST(Matcher, SyntheticRootTakesPartInCombinatorsButIsNoCandidate) {
  element_tree tree;
  build_with_gumbo("<div><span></span></div>", tree);
  // The root, the div and the span. Fatal because index 2 is used for the span further down.
  ASSERT_EQ(tree.size(), 3u);
  // The root has no parent or siblings, yet it is expected to count as a first and only child. It
  // is not empty, since it holds the div.
  const compile_result root = compile_selector(":root:first-child:only-child:not(:empty)");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(matches(tree, element_tree::root(), root.value()));
  // The same selector that holds for the root finds nothing here: the search over candidates
  // leaves the root out, while matches tests whichever node it is given.
  EXPECT_FALSE(matches_any(tree, root.value()));
  // The span is reached by going through the root, so the root still counts as an ancestor. The
  // temporary compile result lives until the call has returned.
  EXPECT_TRUE(matches(tree, 2, compile_selector(":root > div > span").value()));
}

TEST(Matcher, DeepTreesAndLongChainsNeedNoBacktracking) {
  // A tree as deep as allowed and a chain of 60 descendant combinators that fails at its left
  // end: matched without trying every ancestor for every compound (which would never finish).
  std::string html;
  // Starting at 1 opens one div fewer than the limit, and the span then brings the nesting to
  // exactly max_fragment_depth. One more level would have the fragment refused instead of matched.
  for (std::size_t i = 1; i < max_fragment_depth; ++i) html += "<div>";
  html += "<span></span>";
  for (std::size_t i = 1; i < max_fragment_depth; ++i) html += "</div>";
  std::string sel;
  for (int i = 0; i < 60; ++i) sel += "div ";
  // The markup has no p, so the chain cannot match, although the span fits the last compound and
  // there are hundreds of div ancestors to try for the others.
  sel += "p span";
  const compile_result compiled = compile_selector(sel);
  ASSERT_TRUE(compiled.ok());
  EXPECT_FALSE(selector_matches(html, compiled.value()));
  // A refused fragment also answers false, so this match on the same markup shows that the false
  // above came from the matcher and not from the depth limit.
  EXPECT_TRUE(selector_matches(html, compile_selector("div div div > span").value()));
  std::string siblings = "<div>";
  // The wide counterpart of the deep tree. No i exists, so the answer is false, but trying every
  // way to place the five b compounds among 3000 siblings would mean about 2 * 10^15 combinations.
  for (int i = 0; i < 3000; ++i) siblings += "<b></b>";
  siblings += "</div>";
  EXPECT_FALSE(selector_matches(siblings, compile_selector("i ~ b ~ b ~ b ~ b ~ b").value()));
}

}  // namespace
}  // namespace mavlen::filter::selector

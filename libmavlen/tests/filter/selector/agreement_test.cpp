// The fast tree builder against the full HTML5 parse on many generated fragments: whenever the
// fast path accepts a fragment, its tree (canonical dump) and the matcher's answers must be those
// of the HTML5 parse. The same fast path fed token by token (as the body filter feeds it while it
// buffers, text runs cut where a stream may cut them) must give the same answer and tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/matcher.h"
#include "filter/selector/selector.h"
#include "html/tokenizer.h"

namespace mavlen::filter::selector {
namespace {

// Order matters: pick_name draws most names from the first 20 entries, "div" to "pre", so a new
// name with special parsing belongs after them. The upper-case entries at the end exercise the
// folding of tag names.
const std::vector<std::string> element_names = {
    "div",     "p",       "span",      "a",        "b",      "i",      "em",       "strong",
    "ul",      "ol",      "li",        "dl",       "dt",     "dd",     "h1",       "h2",
    "section", "article", "nav",       "pre",      "main",   "button", "header",   "footer",
    "script",  "style",   "custom-el", "img",      "br",     "hr",     "input",    "table",
    "tr",      "td",      "form",      "select",   "option", "svg",    "template", "textarea",
    "title",   "details", "foo",       "noscript", "P",      "DIV"};

// The first seven entries, up to " type=TEXT", are the plain ones that balanced() prefers; the
// rest bring duplicates, odd quoting, character references and bytes that are not valid UTF-8.
// Each piece carries its own leading space except "/", which goes straight after what precedes it.
const std::vector<std::string> attributes = {" class=a",
                                             " class=\"a b\"",
                                             " CLASS='A'",
                                             " id=x",
                                             " hidden",
                                             " lang=en-US",
                                             " type=TEXT",
                                             " data-v=\"\xc3\xa9\"",
                                             " class=a class=b",
                                             " title='x>y'",
                                             " a=\"<b>\"",
                                             " a=b/",
                                             " title=\"x&amp;y\"",
                                             " a = b",
                                             " x=\"1\"y=2",
                                             " a=\"\r\"",
                                             " a=`q`",
                                             " A=1 a=2",
                                             " a=\"\xff\"",
                                             "/",
                                             " \xc3\xa9=1",
                                             " title=\"a longer value, past a word\"",
                                             " title='0123456789&amp;'",
                                             " alt=\"0123456789\r\n\""};

// Here too the first seven entries, up to the two-byte character, are the common draw in
// balanced(): plain text, a reference and stray "<" signs. Comments, declarations and unmatched
// end tags follow them.
const std::vector<std::string> loose_pieces = {"x",
                                               " ",
                                               "\n",
                                               "&amp;",
                                               "a < b",
                                               "<",
                                               "\xc3\xa9",
                                               "\xff",
                                               "<!-- c -->",
                                               "<!-->",
                                               "<!-- a -- b -->",
                                               "<!doctype html>",
                                               "<![CDATA[x]]>",
                                               "<?pi?>",
                                               "</>",
                                               "<br/>",
                                               "<div/>",
                                               "</p>",
                                               "</div>",
                                               "</li>",
                                               "</br>",
                                               "<!-- a --!>",
                                               "</ x>"};

// Holds one random stream that both fragment makers draw from, so adding or reordering a draw
// changes what a given seed produces from there on.
class generator {
 public:
  explicit generator(std::uint32_t seed) : rng_(seed) {}

  // Elements nested and closed in order; attributes and names drawn so that most fragments stay
  // plain and some hit each construct the fast path must refuse.
  std::string balanced(int depth) {
    std::string out;
    // Gives 0 to 3 children, so a whole fragment can be empty.
    const int children = pick(4);
    for (int c = 0; c < children; ++c) {
      const int what = pick(10);
      // Bounds the recursion. At depth 6 the draws that would have opened an element fall through
      // to the loose pieces below.
      if (what < 6 && depth < 6) {
        const std::string& name = element_names[pick_name()];
        out += "<" + name;
        const int attrs = pick(3);
        for (int k = 0; k < attrs; ++k) {
          out += chance(85) ? attributes[pick(7)] : attributes[pick(attributes.size())];
        }
        // A void element has no content and no end tag, so the rest of the loop body is skipped
        // for it.
        if (is_void(name)) {
          out += chance(30) ? "/>" : ">";
          continue;
        }
        out += ">";
        if (is_raw(name)) {
          // Markup would be plain text in these elements, so fixed content is used instead of a
          // recursive call. In a script, "<!--<script>" enters the double-escaped state and "-->"
          // leaves it again, so the end tag that follows still closes the element.
          out += chance(70) ? "a < b" : "<!--<script>-->";
        } else {
          out += balanced(depth + 1);
        }
        out += "</" + name + ">";
      } else if (what < 9) {
        // Four draws in five use the seven plain pieces. The others can be stray end tags such as
        // "</p>", so even a balanced fragment may hold markup that does not nest.
        out += loose_pieces[pick(chance(80) ? 7 : loose_pieces.size())];
      } else {
        out += "<!-- note -->";
      }
    }
    return out;
  }

  // A soup of tags, text and markup in any order.
  std::string soup() {
    std::string out;
    const int n = 1 + pick(12);
    for (int i = 0; i < n; ++i) {
      // A quarter start tags, a quarter end tags and half loose pieces, with nothing matching ends
      // to starts.
      switch (pick(4)) {
        case 0:
          out += "<" + element_names[pick_name()] +
                 (chance(50) ? attributes[pick(attributes.size())] : "") +
                 (chance(10) ? "/>" : ">");
          break;
        case 1:
          out += "</" + element_names[pick_name()] + ">";
          break;
        default:
          out += loose_pieces[pick(loose_pieces.size())];
      }
    }
    return out;
  }

 private:
  // n must not be zero. Plain modulo on mt19937 gives the same numbers with each standard library,
  // which std::uniform_int_distribution does not promise.
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  bool chance(int percent) { return pick(100) < percent; }
  // Mostly the plain elements at the front of the list.
  std::size_t pick_name() {
    // The second draw covers the whole list of 46 and can hit the front again, so about 86 names
    // in 100 come from the first 20: 75 plus 25 * 20 / 46.
    return static_cast<std::size_t>(chance(75) ? pick(20) : pick(element_names.size()));
  }
  // Covers just the void names present in element_names. A void name added there must be added
  // here too, or balanced() would give it children and an end tag.
  static bool is_void(const std::string& n) {
    return n == "img" || n == "br" || n == "hr" || n == "input";
  }
  static bool is_raw(const std::string& n) {
    return n == "script" || n == "style" || n == "textarea" || n == "title" || n == "noscript";
  }

  std::mt19937 rng_;
};

// Chosen to hit the generated names and attributes: "[LANG|=en]" can match " lang=en-US", and
// "[type=text i]" can match " type=TEXT" through its case flag.
const char* const probe_selectors[] = {
    "div",          "p > div",         "li + li",        "span:empty",       ".a",
    "[class~=b]",   "li:nth-child(2)", ":has(> p)",      "div :first-child", "a a",
    "[title*='y']", "custom-el",       "b:last-of-type", ":not(p) > li",     "*:only-child",
    "#x",           "[LANG|=en]",      ":not([hidden])", "[type=text i]",    ":has([a])"};

// Shared by all fragments of one test. Besides serving the final ratio, total seeds the text
// cutting for each fragment.
struct agreement_counts {
  int accepted = 0;
  int total = 0;
};

// The fragment's tokens fed one by one to a reader, each text run outside raw-text elements cut
// into pieces at random bytes.
fast_build_result read_token_by_token(const std::string& html, element_tree& tree,
                                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  fast_tree_reader reader;
  reader.start(tree);
  html::HtmlTokenizer tokens(html);
  for (;;) {
    // The body filter holds the content of raw-text elements until it is whole: only other text
    // comes in pieces.
    const bool raw_text = !tokens.raw_text_context().empty();
    // The raw-text state is read before this call because the call moves the tokenizer past the
    // token that the state applies to.
    const html::TokenKind kind = tokens.next_token();
    const std::string_view raw = tokens.raw();
    if (kind == html::TokenKind::error) {
      // The error kind also marks the normal end of input. Bytes left in raw mean that the input
      // stopped inside a tag, which counts as a refusal without asking the reader to finish.
      if (!raw.empty()) return {false, "unfinished tag"};
      return reader.finish();
    }
    // Markup tokens and raw-text content are fed whole; only ordinary text goes on to be cut.
    if (kind != html::TokenKind::text || raw_text) {
      reader.feed(kind, raw);
      continue;
    }
    std::size_t at = 0;
    while (at < raw.size()) {
      // One time in four the whole rest is taken, otherwise 0 to all remaining bytes: with 5 bytes
      // left, a length from 0 to 5. A length of 0 feeds an empty piece and loops again. Cuts fall
      // on bytes, so they can split "&amp;" or a two-byte character.
      const std::size_t len = rng() % 4 == 0 ? raw.size() - at : rng() % (raw.size() - at + 1);
      reader.feed(kind, raw.substr(at, len));
      at += len;
    }
  }
}

// The ASSERT macros return from this function only, so callers must test HasFatalFailure to stop
// their own loops.
void check_agreement(const std::string& html, agreement_counts& counts,
                     const std::vector<compiled_selector>& selectors) {
  element_tree fast;
  element_tree full;
  element_tree read;
  // Counted before use, so the first fragment is cut with seed 1. Inserting a fragment earlier in
  // a test shifts the cuts of those after it.
  ++counts.total;
  build_with_gumbo(html, full);
  const bool accepted = build_fast(html, fast).accepted;
  const fast_build_result by_tokens =
      read_token_by_token(html, read, static_cast<std::uint32_t>(counts.total));
  // Only the verdicts must be equal; the refusal text is just shown on failure. It can be null,
  // hence the fallback before streaming it.
  ASSERT_EQ(by_tokens.accepted, accepted)
      << "fragment: " << html << " refusal: " << (by_tokens.refusal ? by_tokens.refusal : "");
  // A refused fragment has no fast tree to compare, so the test ends here for it and it adds
  // nothing to accepted.
  if (!accepted) return;
  ++counts.accepted;
  ASSERT_EQ(fast.dump(), full.dump()) << "fragment: " << html;
  ASSERT_EQ(read.dump(), full.dump()) << "fragment: " << html;
  // A tree with only the attributes a selector can look at answers it as the full tree does.
  for (const compiled_selector& s : selectors) {
    // Passed to the reader by address, so it is declared outside the reader and outlives it.
    const std::vector<std::string> kept = attribute_names_used(s);
    element_tree reduced;
    fast_tree_reader reader;
    reader.start(reduced, &kept);
    html::HtmlTokenizer tokens(html);
    // No check for leftover bytes is needed at the end: a fragment with an unfinished tag was
    // refused by read_token_by_token and never gets this far.
    for (html::TokenKind kind; (kind = tokens.next_token()) != html::TokenKind::error;) {
      reader.feed(kind, tokens.raw());
    }
    ASSERT_TRUE(reader.finish().accepted) << html;
    // The reduced tree may lack attributes that the full one has, so the answers are compared and
    // not the dumps.
    ASSERT_EQ(matches_any(reduced, s), matches_any(full, s)) << s.text() << " on " << html;
  }
  for (const compiled_selector& s : selectors) {
    ASSERT_EQ(matches_any(fast, s), matches_any(full, s)) << s.text() << " on " << html;
  }
}

std::vector<compiled_selector> compile_probes() {
  std::vector<compiled_selector> out;
  // Each probe has to compile, since value() is taken without a check. The result is built once
  // per test and reused for its fragments.
  for (const char* text : probe_selectors) out.push_back(compile_selector(text).value());
  return out;
}

TEST(FastPathAgreement, BalancedFragments) {
  const auto selectors = compile_probes();
  agreement_counts counts;
  // A fresh generator per seed keeps fragments independent, so one failing seed can be run alone
  // to get the same fragment, though the text cuts depend on the running count.
  for (std::uint32_t seed = 1; seed <= 800; ++seed) {
    generator g(seed);
    check_agreement(g.balanced(0), counts, selectors);
    if (HasFatalFailure()) return;
  }
  // The fast path is worth having only when it takes a good share of ordinary markup.
  EXPECT_GT(counts.accepted, counts.total / 5) << counts.accepted << " of " << counts.total;
}

TEST(FastPathAgreement, TagSoup) {
  const auto selectors = compile_probes();
  agreement_counts counts;
  for (std::uint32_t seed = 1; seed <= 800; ++seed) {
    // The factor spreads the seeds from 7919 to 6335200, so none repeats a seed of the balanced
    // test.
    generator g(seed * 7919);
    check_agreement(g.soup(), counts, selectors);
    if (HasFatalFailure()) return;
  }
  // A low bar that only proves the tree comparisons ran at least once; without it the test could
  // pass with every fragment refused.
  EXPECT_GT(counts.accepted, 0);
}

// Hand-written fragments around every refusal reason, plus their accepted neighbours.
TEST(FastPathAgreement, HandWrittenFragments) {
  const auto selectors = compile_probes();
  agreement_counts counts;
  // Neighbours differ in one detail. In "<p><div>" the div start tag closes the open p, while in
  // "<p><button><div>" the button shields it and the p stays open. Likewise "<pre>" drops one
  // newline right after its start tag, so "\n\nx" keeps one and "x\n" keeps its own. The last
  // entries leave elements open at the end of input.
  const std::vector<std::string> fragments = {
      "<p><span>x</span></p><div></div>",
      "<p><div>x</div></p>",
      "<p><button><div></div></button></p>",
      "<p><button></button><div></div></p>",
      "<ul><li>a</li><li>b</li></ul>",
      "<ul><li>a<li>b</ul>",
      "<li><div><li></li></div></li>",
      "<li><p><li></li></p></li>",
      "<li><ul><li></li></ul></li>",
      "<dl><dt><dl><dd></dd></dl></dt></dl>",
      "<h1><span><h2></h2></span></h1>",
      "<h1><h2></h2></h1>",
      "<a><b><a></a></b></a>",
      "<a></a><a></a>",
      "<button></button><button></button>",
      "<div><span></div></span>",
      "<table><tr><td>x</td></tr></table>",
      "<div><table><td></td></table></div>",
      "<svg><g><circle/></g></svg><div></div>",
      "<template><div></div></template>",
      "<form><form></form></form>",
      "<select><div></div></select>",
      "<textarea>\n</textarea>",
      "<pre>\n\nx</pre>",
      "<pre>x\n</pre>",
      "<pre>\n</pre>",
      "<pre>\r\n</pre>",
      "<div a=1 a=2 b=\"&amp;\"></div>",
      "<img s c s c -->",
      "<div hidden hidden class=ad></div>",
      "<div title=\"x&notit;\"></div>",
      "<div class=\"a\r\nb\"></div>",
      "<div class=\"a\x07\" title=\"\x7f\xc2\x85\xef\xbf\xbe\"></div>",
      "<div title=\"\t\n\f\"></div>",
      "<br/><div/><span/>x",
      "<script></script><style></style>",
      "<script>document.write('<div>')</script>",
      "<script>a<!--b</script>",
      "<style><!--</style>--></style>",
      "<!-- a --><!--b--><!---->",
      "<!--a-->b-->",
      "<div></div></p>",
      "<image src=x>",
      "<main><li></li></main>",
      "<nobr><nobr></nobr></nobr>",
      "<div><p>a</p>b</div>",
      "<hr/><hr>",
      "<div class=a><div>x</div>",
      "<p>a",
      "<ul><li>a<li>b",
      "<a href=x><b>y",
      "<div><p>a</p><span>b",
      "<div><pre>",
  };
  for (const std::string& html : fragments) {
    check_agreement(html, counts, selectors);
    if (HasFatalFailure()) return;
  }
  // At least 11 fragments must take the fast path, so a builder that starts refusing nearly
  // everything fails here even though refusals pass check_agreement.
  EXPECT_GT(counts.accepted, 10);
}

}  // namespace
}  // namespace mavlen::filter::selector

/*
 * Checks the streaming rewrite of HTML bodies: filters that append to, prepend to or replace
 * elements found by a path of tag names. Table cases send a whole document through run(), which
 * joins the output of filter_bytes and end_body. Further tests feed one filter chunk by chunk to
 * pin what it holds back, how much it may hold and how it treats invalid UTF-8. The last tests
 * draw documents from DocumentGrammar with fixed seeds and require that cutting a body into chunks
 * leaves the output the same.
 */
#include "filter/filter_body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "action/action.h"
#include "ffi_helpers.h"
#include "html/tokenizer.h"

namespace mavlen::filter {
namespace {

api::BodyFilter body(std::string action, std::vector<std::string> tree, std::string value,
                     std::optional<std::string> selector = std::nullopt) {
  return {std::move(action), std::move(value), std::move(tree), std::move(selector)};
}

// Each filter gets the same status codes and its own rule id: r1 for the first, r2 for the second
// and so on. An empty code list accepts the 200 these tests pass.
action::Action action_with(std::vector<api::BodyFilter> filters,
                           std::vector<std::uint16_t> codes = {}) {
  action::Action action;
  int n = 0;
  for (auto& filter : filters) {
    action.body_filters.push_back({std::move(filter), codes, "r" + std::to_string(++n)});
  }
  return action;
}

// The filter's whole output for `chunks`, end_body included.
std::string run(FilterBodyAction filter, const std::vector<std::string>& chunks) {
  // Taking the filter by value gives the run its own state. Leaving out end_body would lose what
  // is still held, such as an unclosed target.
  std::string out;
  for (const std::string& chunk : chunks) out += filter.filter_bytes(chunk);
  return out + filter.end_body();
}

std::string run(std::vector<api::BodyFilter> filters, std::string_view html) {
  action::Action action = action_with(std::move(filters));
  auto filter = FilterBodyAction::create(action, 200);
  if (!filter) return "<no filter>";
  return run(std::move(*filter), {std::string(html)});
}

struct Case {
  std::string label;
  std::vector<api::BodyFilter> filters;
  std::string in;
  std::string expected;
};

class BodyFilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(BodyFilterCases, RewriteTheBody) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.filters, c.in), c.expected) << c.label;
}

// A selector works in opposite directions: replace acts on targets that match it, append and
// prepend on targets that do not. With the tree body, div and two divs holding a and b, append
// turns the first into aX, leaves the second and puts another X before the body's end tag, while
// replace takes both. A void target such as meta has no end tag, so its start tag is the whole
// element. In the last case 16 counts the 15 bytes written plus the literal's closing NUL; the
// explicit length keeps the NUL in the middle.
INSTANTIATE_TEST_SUITE_P(
    Examples, BodyFilterCases,
    ::testing::Values(
        Case{"append without selector goes before the end tag",
             {body("append_child", {"html", "body"}, "X")},
             "<html><body>a</body></html>",
             "<html><body>aX</body></html>"},
        Case{"prepend goes right after the start tag",
             {body("prepend_child", {"html", "head"}, "X")},
             "<html><head><title>t</title></head></html>",
             "<html><head>X<title>t</title></head></html>"},
        Case{"replace takes every target",
             {body("replace", {"body", "div"}, "Y")},
             "<body><div>a</div><div>b</div></body>",
             "<body>YY</body>"},
        Case{"append: the second div is taken as the body level",
             {body("append_child", {"body", "div"}, "X")},
             "<body><div>a</div><div>b</div></body>",
             "<body><div>aX</div><div>b</div>X</body>"},
        Case{"append into a body without div lands before </body>",
             {body("append_child", {"body", "div"}, "X")},
             "<body><p>a</p></body>",
             "<body><p>a</p>X</body>"},
        Case{"replace with a selector takes matching targets only",
             {body("replace", {"div"}, "Y", ".ad")},
             "<div class=\"ad\">x</div><div>y</div>",
             "Y<div>y</div>"},
        Case{"append with a matching selector leaves the target",
             {body("append_child", {"div"}, "X", ".ad")},
             "<div class=\"ad\">x</div>",
             "<div class=\"ad\">x</div>"},
        Case{"append with a selector not matching inserts before the end tag",
             {body("append_child", {"div"}, "X", ".ad")},
             "<div><p>x</p></div>",
             "<div><p>x</p>X</div>"},
        Case{"prepend with a selector matching inside the target leaves it",
             {body("prepend_child", {"div"}, "X", "span")},
             "<div><span>s</span></div><div>t</div>",
             "<div><span>s</span></div><div>Xt</div>"},
        Case{"an unparsable selector never matches",
             {body("replace", {"div"}, "Y", "div[")},
             "<div>a</div>",
             "<div>a</div>"},
        Case{"empty selector counts as none",
             {body("replace", {"div"}, "Y", "")},
             "<div>a</div>",
             "Y"},
        Case{"a void element in the tree is entered and left at its start tag",
             {body("replace", {"head", "meta"}, "<meta charset=utf-8>")},
             "<head><meta name=x><title>t</title></head>",
             "<head><meta charset=utf-8><title>t</title></head>"},
        Case{"tree names in upper case never match",
             {body("append_child", {"BODY"}, "X")},
             "<body>a</body>",
             "<body>a</body>"},
        Case{"tag names match in any case",
             {body("append_child", {"body"}, "X")},
             "<BODY>a</Body>",
             "<BODY>aX</Body>"},
        Case{"tag names lower-cased by Unicode rules may change length and still match",
             {body("replace", {"kk"}, "Y"), body("append_child", {"body", "ak"}, "X")},
             "<k\xE2\x84\xAA>a</K\xE2\x84\xAA><body><A\xE2\x84\xAA>b</a\xE2\x84\xAA></body>",
             "Y<body><A\xE2\x84\xAA>bX</a\xE2\x84\xAA></body>"},
        Case{"a self-closing target is entered and left at once",
             {body("replace", {"div"}, "Y")},
             "<div/>a",
             "Ya"},
        Case{"a replace target whose end never comes is written unchanged",
             {body("replace", {"div"}, "Y")},
             "a<div>b<p>c",
             "a<div>b<p>c"},
        Case{"script content is not markup",
             {body("replace", {"div"}, "Y")},
             "<script>'<div>x</div>'</script><div>z</div>",
             "<script>'<div>x</div>'</script>Y"},
        Case{"filters run in order on the same element",
             {body("prepend_child", {"div"}, "1"), body("append_child", {"div"}, "2")},
             "<div>a</div>",
             "<div>1a2</div>"},
        Case{"nested buffering: replace inside a selector-tested append",
             {body("append_child", {"div"}, "X", ".keep"), body("replace", {"div", "p"}, "P")},
             "<div><p>a</p></div>",
             "<div>PX</div>"},
        Case{"a selector sees what an inner replace put into the element",
             {body("append_child", {"section"}, "X", ".y"),
              body("replace", {"section", "p"}, "<i class=\"y\"></i>")},
             "<section><p>a</p></section><section><b>b</b></section>",
             "<section><i class=\"y\"></i></section><section><b>b</b>X</section>"},
        Case{"a selector sees content prepended into the element's start tags",
             {body("replace", {"div"}, "R", "b.z"), body("prepend_child", {"span"}, "<b class=z>")},
             "<div><span>a</span></div><div><b>b</b></div>",
             "R<div><b>b</b></div>"},
        Case{"a selector sees content appended before an inner end tag",
             {body("prepend_child", {"div"}, "P", "i:last-child"),
              body("append_child", {"div", "p"}, "<i></i>")},
             "<div><p>a</p><p>b</p></div><div><p>c</p>d</div>",
             "<i></i><div><p>a<i></i></p><p>b</p></div><i></i><div>P<p>c</p>d</div>"},
        Case{"every visitor's selector is answered on a buffered element",
             {body("replace", {"div"}, "R", "[title]"), body("append_child", {"div"}, "X", ".k")},
             "<div class=k>a</div><div title=t class=k>b</div><div class=k>c</div><div>d</div>",
             "<div class=k>a</div>R<div class=k>c</div><div>dX</div>"},
        Case{"a selector sees text with < in it as content",
             {body("replace", {"div"}, "R", "div:empty, i + b")},
             "<div>1 < 2</div><div><i></i> <b></b></div><div></div>",
             "<div>1 < 2</div>RR"},
        Case{"non-HTML bytes pass unchanged",
             {body("append_child", {"body"}, "X")},
             std::string("\x01\x02\0<<>>&&</ <!x", 16),
             std::string("\x01\x02\0<<>>&&</ <!x", 16)}),
    [](const auto& info) {
      // GoogleTest names may hold letters, digits and underscores, so "append: the" becomes
      // "append__the". Labels have to stay distinct after this. The cast is needed because isalnum
      // is undefined for negative char values.
      std::string name;
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(FilterBody, IsCreatedOnlyForFiltersThatHoldAndMarksTheirRules) {
  action::Action action = action_with({body("replace", {"div"}, "Y")}, {200});
  // 404 is not in the filter's codes: nothing is created and the action stays unmarked. For 200,
  // create also writes r1 into the action, which is why the action is checked and not just the
  // result.
  EXPECT_FALSE(FilterBodyAction::create(action, 404));
  EXPECT_FALSE(action.rules_applied);
  EXPECT_TRUE(FilterBodyAction::create(action, 200));
  EXPECT_EQ(*action.rules_applied, (std::set<std::string>{"r1"}));

  // An empty tree and the unknown kind wrap yield no usable filter, so create returns nothing, yet
  // both rules count as applied because their status condition held.
  action::Action unusable = action_with({body("replace", {}, "Y"), body("wrap", {"div"}, "Y")});
  EXPECT_FALSE(FilterBodyAction::create(unusable, 200));
  EXPECT_EQ(*unusable.rules_applied, (std::set<std::string>{"r1", "r2"}));
}

TEST(FilterBody, HoldsBackOnlyWhatTheChunkCut) {
  action::Action action = action_with({body("append_child", {"body"}, "X")});
  auto filter = FilterBodyAction::create(action, 200);
  ASSERT_TRUE(filter);
  // An unfinished "<di" waits for its rest, while the text before it can go out.
  EXPECT_EQ(filter->filter_chunk("<body>a<di"), "<body>a");
  // A bare "<" at the end may still be plain text, so the c before it waits as well and comes out
  // in the next call, followed by the X and the end tag.
  EXPECT_EQ(filter->filter_chunk("v>b</div>c<"), "<div>b</div>");
  EXPECT_EQ(filter->filter_chunk("/body>"), "cX</body>");
  // An open comment gives out nothing until it closes, and the body tag inside it is passed as
  // comment text, without an X.
  EXPECT_EQ(filter->filter_chunk("<!-- open"), "");
  EXPECT_EQ(filter->filter_chunk(" <body> -->z"), "<!-- open <body> -->z");
  // A chunk ending right after a script start tag: the next chunk starts inside the script.
  EXPECT_EQ(filter->filter_chunk("<script>"), "<script>");
  EXPECT_EQ(filter->filter_chunk("'<body></body>'</script>"), "'<body></body>'</script>");
  EXPECT_EQ(filter->end_body(), "");
}

TEST(FilterBody, EndBodyReturnsBuffersInDocumentOrder) {
  action::Action action = action_with({body("replace", {"div"}, "Y")});
  auto filter = FilterBodyAction::create(action, 200);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->filter_chunk("a<div>b"), "a");
  EXPECT_EQ(filter->filter_chunk("c<p"), "");
  // The end tag never came, so no Y is written: the buffered element with its text bc goes first
  // and the unfinished "<p" after it.
  EXPECT_EQ(filter->end_body(), "<div>bc<p");
}

TEST(FilterBody, IncompleteUtf8AtAChunkEndWaitsAndInvalidBytesKeepTheirPlace) {
  action::Action action = action_with({body("append_child", {"p"}, "X")});
  auto filter = FilterBodyAction::create(action, 200);
  ASSERT_TRUE(filter);
  // "é" is C3 A9, cut between the chunks.
  EXPECT_EQ(filter->filter_bytes("<p>caf\xC3"), "<p>caf");
  // The C3 held from the last call goes out with its A9, in front of the inserted X.
  EXPECT_EQ(filter->filter_bytes("\xA9</p><p>a<b"), "\xC3\xA9X</p><p>a");
  // Invalid UTF-8: not filtered, and what was held ("<b") goes out before it.
  EXPECT_EQ(filter->filter_bytes("\xFF</p>"), "<b\xFF</p>");
  EXPECT_EQ(filter->filter_bytes("<p>z</p>"), "<p>zX</p>");
  EXPECT_EQ(filter->end_body(), "");
}

TEST(FilterBody, HeldBytesStayBoundedAndNothingIsLost) {
  action::Action action =
      action_with({body("replace", {"div"}, "Y"), body("append_child", {"p"}, "X")});
  auto filter = FilterBodyAction::create(action, 200);
  ASSERT_TRUE(filter);
  std::string in = "<div>";
  std::string out = filter->filter_chunk(in);
  // Twenty blocks of 1 MiB put 20 MiB into a div that is still open, and the bound is checked
  // after each one, not just at the end.
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 20; ++i) {
    in += block;
    out += filter->filter_chunk(block);
    EXPECT_LE(filter->held_bytes(), kMaxHeldBytes);
  }
  // The abandoned div is left as it is; filtering goes on after it.
  in += "</div><p>b</p>";
  out += filter->filter_chunk("</div><p>b</p>");
  out += filter->end_body();
  // The 4 is the length of the p end tag: the expected text is the input with X put before it. No
  // Y appears, since the div outgrew what may be held.
  EXPECT_EQ(out, in.substr(0, in.size() - 4) + "X</p>");
}

TEST(FilterBody, AnUnfinishedTagLongerThanTheBoundIsWrittenOut) {
  action::Action action = action_with({body("append_child", {"p"}, "X")});
  auto filter = FilterBodyAction::create(action, 200);
  ASSERT_TRUE(filter);
  // The quote stays open, so 18 MiB of value never complete the start tag and no p is entered.
  // With nothing to append to, the output is the input.
  std::string in = "<p title=\"";
  std::string out = filter->filter_chunk(in);
  const std::string block(1 << 20, 'v');
  for (int i = 0; i < 18; ++i) {
    in += block;
    out += filter->filter_chunk(block);
    EXPECT_LE(filter->held_bytes(), kMaxHeldBytes);
  }
  out += filter->end_body();
  EXPECT_EQ(out, in);
}

TEST(FilterBody, DeepNestingAndHugeAttributesDoNotBreakIt) {
  // 100000 open elements could use up the stack of code that recurses once per level; the 1 MiB
  // attribute adds one very long tag at the bottom.
  std::string in;
  for (int i = 0; i < 100000; ++i) in += "<div>";
  in += "<p a=\"" + std::string(1 << 20, 'x') + "\">t</p>";
  for (int i = 0; i < 100000; ++i) in += "</div>";
  const std::string out = run({body("append_child", {"div", "p"}, "X")}, in);
  std::string expected = in;
  expected.insert(expected.find("</p>"), "X");
  EXPECT_EQ(out, expected);

  // An element tree as deep as the document: the innermost div is the target.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  nested += "t";
  for (int i = 0; i < 100000; ++i) nested += "</div>";
  std::string with_x = nested;
  // The first end tag follows the t and closes the innermost div. With 100000 names in the tree
  // and as many levels, only that one is the target.
  with_x.insert(with_x.find("</div>"), "X");
  EXPECT_EQ(run({body("append_child", std::vector<std::string>(100000, "div"), "X")}, nested),
            with_x);
}

// The chunk check gives the C interface's answer on bytes built from ASCII runs of every length
// (across the vector width), well-formed sequences of each length, and each way of being
// ill-formed (stray continuation, overlong and surrogate forms, out of range, cut short).
TEST(FilterBody, Utf8CheckAgreesWithTheInterfaceCheck) {
  // The first eight pieces are well formed and the draw below relies on that position. The ones
  // after them are ill-formed, apart from the last, a NUL, whose explicit length stops it from
  // becoming an empty string.
  static const std::string kPieces[] = {"a",
                                        "<div class=\"x\">",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\xEF\xBF\xBF",
                                        "\xED\x9F\xBF",
                                        "\xF4\x8F\xBF\xBF",
                                        "\x80",
                                        "\xBF",
                                        "\xC0\xAF",
                                        "\xC1\xBF",
                                        "\xE0\x80\xAF",
                                        "\xED\xA0\x80",
                                        "\xF0\x80\x80\xAF",
                                        "\xF4\x90\x80\x80",
                                        "\xF5\x80\x80\x80",
                                        "\xFF",
                                        "\xC3",
                                        "\xE2\x82",
                                        "\xF0\x9F\x98",
                                        std::string("\0", 1)};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int parts = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < parts; ++i) {
      // The filler may have length 0, so pieces can touch: C3 followed directly by 80 makes one
      // valid character out of two bad pieces.
      bytes.append(std::uniform_int_distribution<std::size_t>(0, 40)(rng), 'x');
      // Mostly well-formed pieces, so that errors come late as well as early.
      const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, 99)(rng) < 80
                                   ? rng() % 8
                                   : rng() % std::size(kPieces);
      bytes += kPieces[pick];
    }
    // Offsets are compared, not just valid or invalid, so both checks must stop at the same byte.
    ASSERT_EQ(first_non_utf8(bytes), ffi::utf8_error_offset(bytes))
        << testing::PrintToString(bytes);
  }
}

// ---- Chunk invariance ------------------------------------------------------------------------

// Random documents built from the constructs that cross chunk boundaries badly.
class DocumentGrammar {
 public:
  explicit DocumentGrammar(std::uint32_t seed) : rng_(seed) {}

  // Makes one to forty top-level nodes; about one document in four (a 0 drawn from 0 to 3) ends in
  // an unfinished construct. That piece has to come last, since whatever followed would be read as
  // its continuation.
  std::string document() {
    std::string out;
    const int parts = pick(1, 40);
    for (int i = 0; i < parts; ++i) out += node(0);
    if (pick(0, 3) == 0) out += unfinished();
    return out;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // N is deduced from the argument, so this takes named arrays and braced lists alike. For a
  // braced list the reference points into a temporary that dies with the caller's full expression;
  // callers must copy at once, as returning a std::string does.
  template <class T, std::size_t N>
  const T& one_of(const T (&items)[N]) {
    return items[pick(0, static_cast<int>(N) - 1)];
  }

  std::string text() {
    static const std::string kTexts[] = {"a",
                                         "text ",
                                         "x < y",
                                         "1<2",
                                         "&amp;",
                                         "caf\xC3\xA9",
                                         "\xE6\x97\xA5\xE6\x9C\xAC",
                                         "\xF0\x9F\x98\x80",
                                         " ",
                                         "\n",
                                         "a</",
                                         ">",
                                         "]]>"};
    return one_of(kTexts);
  }

  std::string attributes() {
    static const std::string kAttrs[] = {
        "",        " class=\"ad\"", " class=\"a b\" id=x", " title=\"x>y\"", " data-v='<div>'",
        " hidden", " class=keep",   " a=\"\xC3\xA9\""};
    return one_of(kAttrs);
  }

  std::string node(int depth) {
    static const std::string kNames[] = {"div",  "p",    "span", "body",
                                         "html", "head", "DIV",  "section"};
    // Cases 5 to 11 make an element, 7 chances in 12, with 2 children on average: about 1.17 child
    // elements per element, which without a limit could grow without end. Past depth 5 the draw is
    // 0 to 3, so no elements are made and the nesting stops.
    switch (depth > 5 ? pick(0, 3) : pick(0, 11)) {
      case 0:
      case 1:
        return text();
      case 2:
        return one_of({std::string("<!-- c -->"), std::string("<!-->"), std::string("<!---->"),
                       std::string("<!-- <div> -->"), std::string("<!doctype html>"),
                       std::string("<?pi x?>"), std::string("</>"), std::string("<![CDATA[<p>]]>"),
                       std::string("<!x>")});
      case 3:
        return one_of({std::string("<br>"), std::string("<img src=x>"), std::string("<meta a=b/>"),
                       std::string("<div/>"), std::string("</p>"), std::string("</div>")});
      case 4:
        // Content that looks like tags is text here: the div end tag in the first script closes no
        // div, and in the second script the inner script end tag does not end the outer script.
        return one_of({std::string("<script>if (a<b) x('</div>')</script>"),
                       std::string("<script><!--<script></script>--></script>"),
                       std::string("<style>p>a{}</style>"), std::string("<title>a<b></title>"),
                       std::string("<textarea></textarea ></textarea >")});
      default: {
        const std::string& name = one_of(kNames);
        std::string out = "<" + name + attributes() + ">";
        const int children = pick(0, 4);
        for (int i = 0; i < children; ++i) out += node(depth + 1);
        return out + "</" + name + ">";
      }
    }
  }

  std::string unfinished() {
    // Each of these stops inside a tag, comment, raw text or character. "caf" plus C3 ends in half
    // of a two-byte character, which end_body has to give out.
    return one_of({std::string("<di"), std::string("<div class=\"a"), std::string("<!-- open"),
                   std::string("<script>var a"), std::string("<"), std::string("</"),
                   std::string("<style>a</sty"), std::string("caf\xC3")});
  }

  std::mt19937 rng_;
};

std::vector<api::BodyFilter> random_filters(std::mt19937& rng) {
  static const std::vector<std::vector<std::string>> kTrees = {
      {"div"}, {"body", "div"}, {"html", "body"}, {"div", "p"}, {"p"}, {"span"}, {"head", "meta"}};
  static const std::vector<std::optional<std::string>> kSelectors = {
      std::nullopt, std::nullopt, ".ad", "span", "#x", "div > p", ".keep, .ad", "p:empty"};
  static const std::vector<std::string> kKinds = {"append_child", "prepend_child", "replace"};
  std::vector<api::BodyFilter> filters;
  const int count = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < count; ++i) {
    // The value is the filter's index, such as "[0]", so an output shows which filter wrote what.
    // The three rng() calls are arguments of one call, and their order is left to the compiler.
    filters.push_back(body(kKinds[rng() % kKinds.size()], kTrees[rng() % kTrees.size()],
                           "[" + std::to_string(i) + "]", kSelectors[rng() % kSelectors.size()]));
  }
  return filters;
}

TEST(FilterBody, OutputDoesNotDependOnWhereTheBodyIsCut) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 1500; ++round) {
    DocumentGrammar grammar(static_cast<std::uint32_t>(rng()));
    const std::string doc = grammar.document();
    const std::vector<api::BodyFilter> filters = random_filters(rng);

    // The whole and the cut run each get their own action and filter: create writes to the action,
    // and run uses the filter up.
    action::Action whole_action = action_with(filters);
    auto whole = FilterBodyAction::create(whole_action, 200);
    ASSERT_TRUE(whole);
    const std::string expected = run(std::move(*whole), {doc});

    // Cut at random points (inside tags, comments and multi-byte characters alike).
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < doc.size();) {
      // Length 0 is a valid draw: an empty chunk must change nothing, and the loop goes on until
      // other draws move it forward.
      const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
      chunks.push_back(doc.substr(at, len));
      at += len;
    }
    action::Action cut_action = action_with(filters);
    auto cut = FilterBodyAction::create(cut_action, 200);
    ASSERT_TRUE(cut);
    ASSERT_EQ(run(std::move(*cut), chunks), expected) << "document: " << doc;
  }
}

TEST(FilterBody, BytesOutsideTargetsAreNeverChanged) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    DocumentGrammar grammar(static_cast<std::uint32_t>(rng()));
    const std::string doc = grammar.document();
    // No element the grammar makes is called nosuch, so the filter tokenises and holds back
    // without ever rewriting.
    action::Action action = action_with({body("replace", {"nosuch"}, "Y")});
    auto filter = FilterBodyAction::create(action, 200);
    ASSERT_TRUE(filter);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < doc.size(); at += 5) chunks.push_back(doc.substr(at, 5));
    ASSERT_EQ(run(std::move(*filter), chunks), doc);
  }
}

}  // namespace
}  // namespace mavlen::filter

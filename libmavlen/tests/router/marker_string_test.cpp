#include "router/marker_string.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mavlen::router {
namespace {

const MarkerString& dynamic(const StaticOrDynamic& compiled) {
  static const MarkerString kNone;
  const MarkerString* marker_string = compiled.marker_string();
  EXPECT_NE(marker_string, nullptr);
  return marker_string != nullptr ? *marker_string : kNone;
}

TEST(CompileMarkerString, ReplacesPlaceholdersByGroups) {
  struct Case {
    const char* input;
    std::vector<MarkerPattern> markers;
    bool ignore_case;
    const char* regex;
    const char* capture;
    std::map<std::string, std::string> groups;
  };
  const Case cases[] = {
      {"/a/@id",
       {{"id", "[0-9]+"}},
       false,
       "/a/(?:[0-9]+)",
       "/a/(?P<id>[0-9]+)",
       {{"id", "(?P<id>[0-9]+)"}}},
      // The longer name goes first, so "@idx" is not read as "@id" followed by "x".
      {"/@idx/@id",
       {{"id", "[0-9]+"}, {"idx", "[a-z]+"}},
       false,
       "/(?:[a-z]+)/(?:[0-9]+)",
       "/(?P<idx>[a-z]+)/(?P<id>[0-9]+)",
       {{"id", "(?P<id>[0-9]+)"}, {"idx", "(?P<idx>[a-z]+)"}}},
      // Every occurrence is replaced; the text is not lower-cased, only flagged.
      {"/A/@x/@x.html",
       {{"x", "b"}},
       true,
       "/A/(?:b)/(?:b)\\.html",
       "/A/(?P<x>b)/(?P<x>b)\\.html",
       {{"x", "(?P<x>b)"}}},
      // All 18 special characters are escaped, "@" and "/" are not.
      {"\\.+*?()|[]{}^$#&-~@k/",
       {{"k", "."}},
       false,
       "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~(?:.)/",
       "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~(?P<k>.)/",
       {{"k", "(?P<k>.)"}}},
      // A marker whose placeholder is absent is skipped, the others still apply.
      {"/@a", {{"zz", "z"}, {"a", "a+"}}, false, "/(?:a+)", "/(?P<a>a+)", {{"a", "(?P<a>a+)"}}},
  };
  for (const Case& c : cases) {
    const StaticOrDynamic compiled = compile_marker_string(c.input, c.markers, c.ignore_case);
    const MarkerString& marker_string = dynamic(compiled);
    EXPECT_EQ(marker_string.regex, c.regex) << c.input;
    EXPECT_EQ(marker_string.capture, c.capture) << c.input;
    EXPECT_EQ(marker_string.markers, c.groups) << c.input;
    EXPECT_EQ(marker_string.ignore_case, c.ignore_case) << c.input;
  }
}

TEST(CompileMarkerString, EqualLengthNamesKeepTheirOrder) {
  // The expression of "ab" holds the placeholder of "cd": it is replaced too when "cd" comes
  // after "ab", and left when "cd" was handled (and skipped) before.
  const auto ab_first = compile_marker_string("/@ab", {{"ab", "@cd"}, {"cd", "x"}}, false);
  EXPECT_EQ(dynamic(ab_first).regex, "/(?:(?:x))");
  const auto cd_first = compile_marker_string("/@ab", {{"cd", "x"}, {"ab", "@cd"}}, false);
  EXPECT_EQ(dynamic(cd_first).regex, "/(?:@cd)");
}

TEST(CompileMarkerString, LiteralTextsAreStatic) {
  struct Case {
    const char* input;
    std::vector<MarkerPattern> markers;
    bool ignore_case;
    const char* expected;
  };
  const Case cases[] = {
      {"/A.html", {}, false, "/A.html"},
      {"/A.html", {}, true, "/a.html"},
      // The hyphen of "@my-id" is escaped in the source, so the placeholder never occurs.
      {"/p/@my-id", {{"my-id", "[0-9]+"}}, false, "/p/@my-id"},
      {"/P/@Other", {{"id", "[0-9]+"}}, true, "/p/@other"},
      {"/Caf\xC3\x89", {}, true, "/caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const StaticOrDynamic compiled = compile_marker_string(c.input, c.markers, c.ignore_case);
    ASSERT_TRUE(compiled.is_static()) << c.input;
    EXPECT_EQ(compiled, StaticOrDynamic::Static(c.expected)) << c.input;
  }
}

TEST(CompileMarkerString, DotIsEscaped) {
  const auto compiled = compile_marker_string("/a.html/@id", {{"id", "x"}}, false);
  EXPECT_EQ(dynamic(compiled).regex, "/a\\.html/(?:x)");
}

TEST(Capture, YieldsNamedGroupsOfAFullMatch) {
  struct Case {
    const char* source;
    std::vector<MarkerPattern> markers;
    bool ignore_case;
    const char* text;
    MarkerValues expected;
  };
  const Case cases[] = {
      {"/products/@id", {{"id", "[0-9]+"}}, false, "/products/42", {{"id", "42"}}},
      {"/products/@id", {{"id", "[0-9]+"}}, true, "/Products/42", {{"id", "42"}}},
      // Letters keep the request's case under ignore case.
      {"/p/@slug", {{"slug", "[a-z]+"}}, true, "/P/HeLLo", {{"slug", "HeLLo"}}},
      {"/p/@slug", {{"slug", "[a-z]+"}}, false, "/P/hello", {}},
      // Anchored at both ends.
      {"/products/@id", {{"id", "[0-9]+"}}, false, "/products/42/more", {}},
      {"/products/@id", {{"id", "[0-9]+"}}, false, "x/products/42", {}},
      {"/@idx/@id",
       {{"id", "[0-9]+"}, {"idx", "[a-z]+"}},
       false,
       "/abc/7",
       {{"idx", "abc"}, {"id", "7"}}},
      // A group that matched the empty text has a value; one that took no part has none.
      {"/@a@b", {{"a", "x*"}, {"b", "(?P<inner>y)?"}}, false, "/", {{"a", ""}, {"b", ""}}},
      {"/@a", {{"a", "(?P<left>l)|(?P<right>r)"}}, false, "/r", {{"a", "r"}, {"right", "r"}}},
      // Multi-byte text captured byte-exactly.
      {"/@w", {{"w", ".+"}}, false, "/\xC3\xA9t\xC3\xA9", {{"w", "\xC3\xA9t\xC3\xA9"}}},
      // Two repeated characters: the first takes the longest stretch the second leaves a match
      // to, never half a character, and each keeps its "+".
      {"/docs/@rest/s-7/@id.html",
       {{"rest", "[a-z0-9/-]+"}, {"id", ".*"}},
       false,
       "/docs/a/s-7/b/s-7/c.html",
       {{"rest", "a/s-7/b"}, {"id", "c"}}},
      {"/@a@b", {{"a", ".*"}, {"b", ".+"}}, false, "/x\xC3\xA9", {{"a", "x"}, {"b", "\xC3\xA9"}}},
      {"/@a@b", {{"a", "[a-z]*"}, {"b", "[a-z]+"}}, false, "/ab", {{"a", "a"}, {"b", "b"}}},
      {"/@a@b", {{"a", "[a-z]+"}, {"b", "[a-z]*"}}, false, "/", {}},
      {"/@a-@b", {{"a", "[a-z]+"}, {"b", "[0-9]*"}}, false, "/ab-c-", {}},
      {"/@a/s-7/@b", {{"a", "[^/]*"}, {"b", ".*"}}, false, "/x/y/s-7/z", {}},
  };
  for (const Case& c : cases) {
    const StaticOrDynamic compiled = compile_marker_string(c.source, c.markers, c.ignore_case);
    EXPECT_EQ(capture(compiled, c.text), c.expected) << c.source << " on " << c.text;
  }
}

// Captures give what RE2's own submatch search gives on "^" capture "$", whatever shortcut
// they take: one marker between plain texts, markers whose expression looks at the text around
// it (word boundaries, anchors), closes its group early, or uses syntax a scan could misread.
TEST(Capture, AgreesWithTheSubmatchSearchOnRandomMarkerStrings) {
  const std::vector<std::string> texts = {"/p", "-", "a", "\xC3\xA9", ".html", "K", "7", "/"};
  const std::vector<std::string> expressions = {
      "[0-9]+", "[a-z0-9/-]+", ".*",           "(en|fr)",  "\\bpa", "a\\b",  "^/",    "a$",
      "a)|(b",  "[]a]+",       "[[:alpha:]]+", "\\Qa)\\E", "(?i)k", "[^/]*", "\\pL+", "x{0,3}"};
  std::mt19937 random(99);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::size_t matched = 0;
  for (int round = 0; round < 400; ++round) {
    const bool ignore_case = round % 3 == 0;
    const std::string expression = pick(expressions);
    std::string head = pick(texts) + pick(texts);
    std::string tail = round % 2 == 0 ? pick(texts) : "";
    const std::string source = head + "@m" + tail + (round % 7 == 0 ? "@m" : "");
    const StaticOrDynamic compiled =
        compile_marker_string(source, {{"m", expression}}, ignore_case);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!ignore_case);
    const RE2 reference("^" + dynamic(compiled).capture + "$", options);
    for (int v = 0; v < 20; ++v) {
      std::string middle;
      for (int k = random() % 4; k > 0; --k) {
        middle += pick(texts);
      }
      const std::string text = v % 2 == 0 ? head + middle + tail : middle + pick(texts);
      MarkerValues expected;
      const int groups = reference.NumberOfCapturingGroups();
      std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
      if (reference.ok() &&
          reference.CapturingGroupNames().size() == reference.NamedCapturingGroups().size() &&
          reference.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(), groups + 1)) {
        for (const auto& [name, index] : reference.NamedCapturingGroups()) {
          if (pieces[static_cast<std::size_t>(index)].data() != nullptr) {
            expected[name] = std::string(pieces[static_cast<std::size_t>(index)]);
          }
        }
      }
      matched += expected.empty() ? 0 : 1;
      EXPECT_EQ(capture(compiled, text), expected)
          << "source " << source << " expression " << expression << " text " << text;
    }
  }
  EXPECT_GT(matched, 500U);
}

// Two markers whose expressions are one character item repeated are captured from the runs of
// their items, without RE2's submatch search: the values must still be the ones that search gives,
// with the first group taking the longest stretch, over texts with multi-byte characters, stray
// continuation bytes and truncated sequences, and with plain text between the groups that the
// values themselves contain.
TEST(Capture, TwoRepeatedCharactersAgreeWithTheSubmatchSearch) {
  const std::vector<std::string> texts = {"/",     "s-7/", "a", "\xC3\xA9", "\xA9", "\xC3",
                                          ".html", "K",    "7", "-",        "\n",   "\xE2\x82\xAC"};
  const std::vector<std::string> expressions = {
      "[a-z0-9/-]+", ".*",    "[^/]*", "\\d+", "\\w*", "a+",      "\\pL+",
      ".+",          "[^a]+", "\\.*",  "-+",   "a*?",  "(en|fr)", "[a\xC3\xA9]+"};
  const std::vector<std::string> plains = {"", "/", "s-7/", ".html", "/docs/", "a", "\xC3\xA9"};
  std::mt19937 random(7);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::size_t matched = 0;
  for (int round = 0; round < 600; ++round) {
    const bool ignore_case = round % 4 == 0;
    const std::string first = pick(expressions);
    const std::string second = pick(expressions);
    const std::string head = pick(plains);
    const std::string middle = pick(plains);
    const std::string tail = pick(plains);
    const std::string source = head + "@a" + middle + "@b" + tail;
    const StaticOrDynamic compiled =
        compile_marker_string(source, {{"a", first}, {"b", second}}, ignore_case);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!ignore_case);
    const RE2 reference("^" + dynamic(compiled).capture + "$", options);
    ASSERT_TRUE(reference.ok()) << source;
    for (int v = 0; v < 30; ++v) {
      std::string text = v % 5 == 0 ? "" : head;
      for (int k = random() % 7; k > 0; --k) {
        text += random() % 3 == 0 ? middle : pick(texts);
      }
      text += v % 7 == 0 ? pick(texts) : tail;
      MarkerValues expected;
      const int groups = reference.NumberOfCapturingGroups();
      std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
      if (reference.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(), groups + 1)) {
        for (const auto& [name, index] : reference.NamedCapturingGroups()) {
          if (pieces[static_cast<std::size_t>(index)].data() != nullptr) {
            expected[name] = std::string(pieces[static_cast<std::size_t>(index)]);
          }
        }
      }
      matched += expected.empty() ? 0 : 1;
      ASSERT_EQ(capture(compiled, text), expected)
          << "source " << source << " a=" << first << " b=" << second << " text " << text;
    }
  }
  EXPECT_GT(matched, 600U);
}

TEST(Capture, PatternsThatDoNotCompileYieldNothing) {
  struct Case {
    const char* source;
    std::vector<MarkerPattern> markers;
    const char* text;
  };
  const Case cases[] = {
      {"/@id/@id", {{"id", "[0-9]+"}}, "/1/1"},             // group name used twice
      {"/@a/@b", {{"a", "(?P<b>1)"}, {"b", "2"}}, "/1/2"},  // expression reuses a name
      {"/@a", {{"a", "(x)\\1"}}, "/xx"},                    // backreference
      {"/@a", {{"a", "(?=x)x"}}, "/x"},                     // lookahead
      {"/@a", {{"a", "(?<!y)x"}}, "/x"},                    // lookbehind
      {"/@a", {{"a", "x++"}}, "/xx"},                       // possessive quantifier
      {"/@a", {{"a", "(?>x)"}}, "/x"},                      // atomic group
      {"/@a", {{"a", "[0-9"}}, "/1"},                       // unbalanced
      {"/@", {{"", "x"}}, "/x"},                            // empty group name
      {"/@a", {{"a", "\xFF"}}, "/\xFF"},                    // ill-formed UTF-8 in the pattern
  };
  for (const Case& c : cases) {
    const StaticOrDynamic compiled = compile_marker_string(c.source, c.markers, false);
    ASSERT_FALSE(compiled.is_static()) << c.source;
    EXPECT_TRUE(capture(compiled, c.text).empty()) << c.source << " " << c.markers[0].expression;
  }
}

TEST(Capture, StaticYieldsNothing) {
  EXPECT_TRUE(capture(StaticOrDynamic::Static("/a"), "/a").empty());
}

TEST(Capture, IllFormedTextIsMatchedSafely) {
  const auto compiled = compile_marker_string("/@a", {{"a", ".*"}}, true);
  const std::string text = "/\xC3";  // truncated sequence at the very end
  // A byte that is not a character is matched by no expression, not even ".*".
  EXPECT_TRUE(capture(compiled, text).empty());
  const auto bytes = compile_marker_string("/@a", {{"a", "[a-z]+"}}, false);
  EXPECT_TRUE(capture(bytes, std::string_view("/ab\xC3", 4)).empty());
}

// Compiled capture expressions are memoised per thread and the memo is bounded: captures give
// the same values however often a marker string comes back, past the bound and with either case
// flag for the same text.
TEST(Capture, RepeatedCapturesBeyondTheMemoBoundGiveTheSameValues) {
  constexpr int kStrings = 1500;  // more than the memo keeps, with both flags
  std::vector<StaticOrDynamic> sensitive;
  std::vector<StaticOrDynamic> insensitive;
  for (int i = 0; i < kStrings; ++i) {
    const std::string source = "/p" + std::to_string(i) + "/@id";
    sensitive.push_back(compile_marker_string(source, {{"id", "[a-z]+"}}, false));
    insensitive.push_back(compile_marker_string(source, {{"id", "[a-z]+"}}, true));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kStrings; ++i) {
      const std::string upper = "/P" + std::to_string(i) + "/AbC";
      const std::string lower = "/p" + std::to_string(i) + "/abc";
      ASSERT_EQ(capture(insensitive[i], upper), (MarkerValues{{"id", "AbC"}})) << i;
      ASSERT_EQ(capture(sensitive[i], upper), MarkerValues{}) << i;
      ASSERT_EQ(capture(sensitive[i], lower), (MarkerValues{{"id", "abc"}})) << i;
    }
  }
}

TEST(Capture, ThreadsCaptureIndependently) {
  std::vector<StaticOrDynamic> compiled;
  for (int i = 0; i < 40; ++i) {
    compiled.push_back(
        compile_marker_string("/t" + std::to_string(i) + "/@n", {{"n", "[0-9]+"}}, false));
  }
  auto work = [&](int offset, int& failures) {
    for (int round = 0; round < 2000; ++round) {
      const int i = (round + offset) % 40;
      const std::string value = std::to_string(round);
      if (capture(compiled[i], "/t" + std::to_string(i) + "/" + value) !=
          MarkerValues{{"n", value}}) {
        ++failures;
      }
    }
  };
  int failures_a = 0;
  int failures_b = 0;
  std::thread a(work, 0, std::ref(failures_a));
  std::thread b(work, 17, std::ref(failures_b));
  a.join();
  b.join();
  EXPECT_EQ(failures_a, 0);
  EXPECT_EQ(failures_b, 0);
}

}  // namespace
}  // namespace mavlen::router

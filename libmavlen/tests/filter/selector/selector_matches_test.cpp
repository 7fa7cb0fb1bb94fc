/*
 * Tests the entry point that takes the selector as text, checking the answer together with what it
 * logs. Each test collects log records through a callback, so a plain "no match" can be told from
 * a selector or fragment that was rejected, since both return false.
 */
#include "filter/selector/selector_matches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "callback_log.h"
#include "filter/selector/gumbo_builder.h"

namespace mavlen::filter::selector {
namespace {

using records = std::vector<std::pair<std::string, int>>;

// The callback owns the text: it is copied into the record and then freed here.
void collect(char* text, void* user_data, std::int16_t level) {
  static_cast<records*>(user_data)->emplace_back(text, level);
  std::free(text);
}

class SelectorMatchesText : public testing::Test {
 protected:
  void SetUp() override { mavlen_set_log_callback(&collect, &logged_); }
  // Unregisters before the fixture is destroyed, as the callback holds a pointer to logged_.
  void TearDown() override { mavlen_set_log_callback(nullptr, nullptr); }
  records logged_;
};

TEST_F(SelectorMatchesText, AnswersWithoutLoggingForValidSelectors) {
  EXPECT_TRUE(selector_matches("<div class=ad>x</div>", ".ad"));
  EXPECT_FALSE(selector_matches("<div>x</div>", ".ad"));
  EXPECT_TRUE(selector_matches("<table><tr><td class=ad>x</td></tr></table>", "tr > .ad"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(SelectorMatchesText, LogsUnparsableSelectorAndAnswersFalse) {
  EXPECT_FALSE(selector_matches("<div>x</div>", "div["));
  EXPECT_FALSE(selector_matches("<div>x</div>", "div:hover"));
  // Offset 4 is the end of "div[", where a name was due; offset 3 is the colon in "div:hover".
  const records expected = {
      {"ERROR - Cannot parse selector div[: expected an attribute name at offset 4", 1},
      {"ERROR - Cannot parse selector div:hover: unsupported pseudo-class at offset 3", 1}};
  EXPECT_EQ(logged_, expected);
}

TEST_F(SelectorMatchesText, RefusesFragmentsNestedTooDeep) {
  // HTML5 tree construction time grows with the square of the depth: 100,000 unclosed divs would
  // take the full parser tens of seconds.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<b><i>";
  EXPECT_FALSE(selector_matches(deep, "b > i"));
  std::string limit;
  for (std::size_t i = 0; i < max_fragment_depth; ++i) limit += "<span>";
  EXPECT_TRUE(selector_matches(limit, "span > span"));  // unclosed: the full parse, at the limit
  EXPECT_FALSE(selector_matches(limit + "<span>", "span > span"));
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0].first,
            "ERROR - Cannot test selector b > i: fragment nested deeper than "
            "512 elements");
  EXPECT_EQ(logged_[1].first,
            "ERROR - Cannot test selector span > span: fragment nested deeper "
            "than 512 elements");
}

TEST_F(SelectorMatchesText, HostileFragmentsNeverCrash) {
  std::string garbage;
  // 131 is odd, so each run of 256 steps yields every byte value once, NUL included. The answer is
  // ignored.
  for (int i = 0; i < 20000; ++i) garbage += static_cast<char>((i * 131) % 256);
  selector_matches(garbage, "*");
  // HTML5 drops NUL characters in body text, so the div has no text.
  EXPECT_TRUE(selector_matches(std::string("<div>\0</div>", 12), "div:empty"));
  EXPECT_TRUE(logged_.empty());
}

}  // namespace
}  // namespace mavlen::filter::selector

/*
 * Checks that an index built over an unordered map gives, for each probed text, the address of the
 * very entry the map's own find reaches, or null where the map has none, with an invalidate and
 * rebuild after each round of changes.
 */
#include "router/request_matcher/text_lookup_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace mavlen::router::request_matcher {
namespace {

using Map = std::unordered_map<std::string, int>;

TEST(TextLookupIndex, FindsWhatTheMapFindsAcrossSizesAndChanges) {
  std::mt19937 random(7);
  Map map;
  TextLookupIndex<Map> index;
  auto key = [&] { return "/k" + std::to_string(random() % 3000); };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      map.emplace(key(), round);  // grows; rehashes move no entries, but the index is rebuilt
    }
    if (round % 3 == 2) {
      map.erase(map.begin());
    }
    index.invalidate();
    index.rebuild(map);
    ASSERT_TRUE(index.valid());
    for (int probe = 0; probe < 400; ++probe) {
      // Every fourth probe is the empty text, which is never a key here because each key starts
      // with "/k", so it must come back as null.
      const std::string text = probe % 4 == 0 ? std::string() : key();
      const auto expected = map.find(text);
      const auto* found = index.find(text);
      if (expected == map.end()) {
        EXPECT_EQ(found, nullptr) << text;
      } else {
        EXPECT_EQ(found, &*expected) << text;
      }
    }
  }
}

TEST(TextLookupIndex, EmptyMapFindsNothing) {
  Map map;
  TextLookupIndex<Map> index;
  index.rebuild(map);
  EXPECT_EQ(index.find(""), nullptr);
  EXPECT_EQ(index.find("/a"), nullptr);
}

}  // namespace
}  // namespace mavlen::router::request_matcher

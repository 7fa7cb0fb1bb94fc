#include "agent/libmavlen/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace agent::libmavlen {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Visit(const HeaderMap& map) {
  Pairs out;
  map.VisitAll([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  return out;
}

TEST(HeaderMap, AddPutsInFrontSoVisitingGivesLastAddedFirst) {
  HeaderMap map;
  EXPECT_TRUE(map.Empty());
  map.AddHeader({"A", "1"});
  map.AddHeader({"B", "2"});
  map.AddHeader({"A", "3"});
  EXPECT_EQ(Visit(map), (Pairs{{"A", "3"}, {"B", "2"}, {"A", "1"}}));
  // The list itself is what the engine reads: first node is the last header added.
  ASSERT_NE(map.Get(), nullptr);
  EXPECT_STREQ(map.Get()->name, "A");
  EXPECT_STREQ(map.Get()->value, "3");
}

TEST(HeaderMap, DropEmptiesAndCanBeRepeated) {
  HeaderMap map;
  map.AddHeader({"A", "1"});
  map.Drop();
  EXPECT_TRUE(map.Empty());
  EXPECT_TRUE(Visit(map).empty());
  map.Drop();
  map.AddHeader({"C", ""});
  EXPECT_EQ(Visit(map), (Pairs{{"C", ""}}));
}

TEST(HeaderMap, MovesTransferTheListExactlyOnce) {
  HeaderMap a;
  a.AddHeader({"A", "1"});
  HeaderMap b(std::move(a));
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(Visit(b), (Pairs{{"A", "1"}}));

  HeaderMap c;
  c.AddHeader({"Old", "x"});
  c = std::move(b);        // the old list of c is released, b's list moves over
  EXPECT_TRUE(b.Empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Visit(c), (Pairs{{"A", "1"}}));
  c = std::move(c);  // self-move keeps the list
  EXPECT_EQ(Visit(c), (Pairs{{"A", "1"}}));
}

TEST(HeaderMap, TextWithANulByteIsCutThere) {
  HeaderMap map;
  map.AddHeader({std::string("Na\0me", 5), std::string("va\0lue", 6)});
  EXPECT_EQ(Visit(map), (Pairs{{"Na", "va"}}));
}

Pairs VisitList(const MAVLEN_HeaderMap* first) {
  Pairs out;
  for (const MAVLEN_HeaderMap* n = first; n != nullptr; n = n->next)
    out.emplace_back(n->name, n->value);
  return out;
}

TEST(HeaderListStorage, BuildsTheListAHeaderMapWouldHoldAgainAndAgainInPlace) {
  HeaderListStorage storage;
  auto build = [&](const Pairs& pairs, auto editName) {
    return storage.Build(
        pairs.size(),
        [&](std::size_t i) {
          return std::pair<std::string_view, std::string_view>(pairs[i].first, pairs[i].second);
        },
        editName);
  };
  auto none = [](char*, char*) {};
  const Pairs cases[] = {
      {{"Accept", "text/html"}, {"Cookie", "a=1"}, {"Accept", ""}},
      {},
      // Longer texts than before (the storage grows), a NUL byte cuts a text as AddHeader does.
      {{"X-A-Rather-Long-Header-Name", std::string(300, 'v')},
       {std::string("Na\0me", 5), std::string("va\0lue", 6)}},
      {{"B", "2"}},  // shorter again: the storage shrinks in place
  };
  for (const Pairs& pairs : cases) {
    HeaderMap reference;  // AddHeader from the last pair: the list reads in the pairs' order
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      reference.AddHeader({it->first, it->second});
    }
    EXPECT_EQ(VisitList(build(pairs, none)), Visit(reference));
  }
  EXPECT_EQ(build({}, none), nullptr);

  // The name is edited whole, before the cut at a NUL byte.
  std::string seen;
  const MAVLEN_HeaderMap* edited =
      build({{std::string("ab\0c", 4), "v"}}, [&](char* begin, char* end) {
        seen.assign(begin, end);
        begin[0] = 'X';
      });
  EXPECT_EQ(seen, std::string("ab\0c", 4));
  EXPECT_EQ(VisitList(edited), (Pairs{{"Xb", "v"}}));
}

}  // namespace
}  // namespace agent::libmavlen

// Regex radix tree: building from many patterns, the ahead-of-time cache step, and lookups.
//
//   build/release/bench/regex_tree_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "regex_radix_tree/regex_radix_tree.h"

namespace {

using mavlen::regex_radix_tree::RegexRadixTree;
using mavlen::regex_radix_tree::TreeOptions;

// A leaf store shaped like a route list: rule ids in insertion order.
class IdList {
 public:
  void insert(std::uint64_t id) { ids_.push_back(id); }
  void remove(std::string_view /*rule_id*/) {}
  std::uint64_t len() const { return ids_.size(); }

 private:
  std::vector<std::uint64_t> ids_;
};

using Tree = RegexRadixTree<IdList>;

// Marker-string-like patterns: escaped literal text with non-capturing groups, spread over
// sections and categories so that the tree gets several levels.
std::string pattern(std::uint64_t i) {
  return "/s" + std::to_string(i % 50) + "/c" + std::to_string(i / 50 % 100) +
         "/(?:[a-z0-9\\-]+)\\.html/p" + std::to_string(i);
}

std::string matching_value(std::uint64_t i) {
  return "/s" + std::to_string(i % 50) + "/c" + std::to_string(i / 50 % 100) +
         "/some-post-title.html/p" + std::to_string(i);
}

std::vector<std::string> patterns(std::uint64_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(pattern(i));
  }
  return out;
}

// The router's cache preparation: levels from 0, at least six, until the budget is spent.
void prepare_cache(Tree& tree, std::uint64_t size) {
  if (size == 0) {
    return;
  }
  std::uint64_t remaining = size;
  for (std::uint64_t level = 0;; ++level) {
    const std::uint64_t left = tree.cache(remaining, level);
    if (level >= 6 && left == remaining) {
      break;
    }
    remaining = left;
    if (remaining == 0) {
      break;
    }
  }
}

Tree build(const std::vector<std::string>& texts, TreeOptions options = {}) {
  Tree tree(std::move(options));
  for (std::uint64_t i = 0; i < texts.size(); ++i) {
    tree.insert(texts[i], false, i);
  }
  return tree;
}

void BM_Insert(benchmark::State& state) {
  const auto texts = patterns(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    Tree tree = build(texts);
    benchmark::DoNotOptimize(tree.len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Insert)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_InsertAndCache1000(benchmark::State& state) {
  const auto texts = patterns(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    Tree tree = build(texts);
    prepare_cache(tree, 1000);
    benchmark::DoNotOptimize(tree.len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertAndCache1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Lookups of values that each match one pattern, cycling over 1,000 different values.
// Arguments: number of patterns, cache size, memo capacity.
void BM_Find(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  TreeOptions options;
  options.memo_capacity = static_cast<std::uint64_t>(state.range(2));
  Tree tree = build(patterns(n), std::move(options));
  prepare_cache(tree, static_cast<std::uint64_t>(state.range(1)));
  // As a router does once it has inserted its rules: the lookup indexes are built before the
  // first lookup, not during the timed ones.
  tree.prepare_indexes([](IdList&) {});
  std::vector<std::string> values;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    values.push_back(matching_value(i * 7919 % n));
  }
  std::vector<IdList*> found;
  std::size_t next = 0;
  for (auto _ : state) {
    found.clear();
    tree.find(values[next], found);
    if (found.size() != 1) {
      state.SkipWithError("lookup did not find its pattern");
      break;
    }
    next = (next + 1) % values.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find)
    ->Args({10'000, 1000, TreeOptions::kDefaultMemoCapacity})
    ->Args({100'000, 1000, TreeOptions::kDefaultMemoCapacity})
    ->Args({100'000, 0, TreeOptions::kDefaultMemoCapacity})
    ->Args({100'000, 1000, 0})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1000, 1 << 20})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

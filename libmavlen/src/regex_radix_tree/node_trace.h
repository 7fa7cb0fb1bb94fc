#pragma once

// The record of one tree node's decision for a value, as produced by a trace. The router turns
// these into its own traces (one "regex" decision per node, the leaf store's decisions below a
// matching leaf).

#include <cstdint>
#include <string>
#include <vector>

namespace mavlen::regex_radix_tree {

class LeafStore;

struct NodeTrace {
  std::string regex;        // the node's prefix; empty for the root; the full pattern for a leaf
  std::uint64_t count = 0;  // the node's len
  bool matched = false;     // the is-match result for the value (the root always matches)
  std::vector<NodeTrace> children;  // traces of all children in order, only when matched
  // The store of a leaf that matched, else null. It points into the traced tree: valid while the
  // tree is neither changed nor dropped. RegexRadixTree<Store>::store_of gives the typed store;
  // it is not const because tracing a store (a nested matcher level) fills that level's memos.
  LeafStore* storage = nullptr;
};

}  // namespace mavlen::regex_radix_tree

#pragma once

// A regex tree's decisions for one value, as router traces: the root stands for the whole tree
// (the level's own info, always entered), every other node is a "regex" decision comparing the
// value with its prefix, and below a leaf that matched come the decisions of its store.

#include <string_view>
#include <utility>
#include <vector>

#include "regex_radix_tree/regex_radix_tree.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

namespace detail {
template <class Store, class StoreTrace>
Trace node_to_trace(regex_radix_tree::NodeTrace& node, std::string_view value,
                    StoreTrace& store_trace) {
  Trace trace{node.matched,
              true,
              node.count,
              trace_info::Regex{std::string(value), std::move(node.regex)},
              {}};
  trace.children.reserve(node.children.size());
  for (regex_radix_tree::NodeTrace& child : node.children) {
    trace.children.push_back(node_to_trace<Store>(child, value, store_trace));
  }
  if (node.storage != nullptr) {
    store_trace(regex_radix_tree::RegexRadixTree<Store>::store_of(*node.storage), trace.children);
  }
  return trace;
}
}  // namespace detail

// `store_trace(Store&, std::vector<Trace>& out)` appends the decisions of a matching leaf's store.
template <class Store, class StoreTrace>
Trace tree_trace(regex_radix_tree::RegexRadixTree<Store>& tree, std::string_view value,
                 TraceInfo root_info, StoreTrace&& store_trace) {
  regex_radix_tree::NodeTrace root = tree.trace(value);
  Trace trace{true, true, tree.len(), std::move(root_info), {}};
  trace.children.reserve(root.children.size());
  for (regex_radix_tree::NodeTrace& child : root.children) {
    trace.children.push_back(detail::node_to_trace<Store>(child, value, store_trace));
  }
  return trace;
}

}  // namespace mavlen::router::request_matcher

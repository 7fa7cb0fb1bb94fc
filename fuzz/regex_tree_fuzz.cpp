// Feeds arbitrary patterns and values to the regex radix tree and checks its lookups against the
// plain walk they must agree with: a node matches when RE2 finds "^" + prefix in the value (a
// leaf: "^" + pattern + "$"), and a lookup descends only into matching nodes. Lookups skip
// children through literal heads and per-node indexes; whatever the input, the stores found,
// their order and the compile errors reported must be those of the plain walk.
//
// Input: a first byte of flags (bit 0: every pattern ignores case; bit 1: patterns alternate
// case flags; bit 2: compile ahead of time), then lines. Lines up to the first empty one are
// patterns, the others values.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "regex_radix_tree/leaf.h"
#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/regex_radix_tree.h"

namespace {

using mavlen::regex_radix_tree::Anchoring;
using mavlen::regex_radix_tree::Leaf;
using mavlen::regex_radix_tree::RegexNode;
using mavlen::regex_radix_tree::RegexTreeNode;
using mavlen::regex_radix_tree::TreeOptions;

// Leaf store: the ids inserted, in order.
struct Ids {
  std::vector<int> ids;
  void insert(int id) { ids.push_back(id); }
  void remove(std::string_view) {}
  std::uint64_t len() const { return ids.size(); }
};

using Tree = mavlen::regex_radix_tree::RegexRadixTree<Ids>;

// The plain walk: every child of a matching node tested with RE2.
struct Plain {
  std::vector<int> found;
  std::size_t errors = 0;

  bool test(const RegexTreeNode& node, std::string_view value) {
    const auto regex = mavlen::regex_radix_tree::compile_anchored(
        node.prefix(), node.is_leaf() ? Anchoring::kStartAndEnd : Anchoring::kStart,
        node.ignore_case());
    if (!regex->ok()) {
      ++errors;
      return false;
    }
    return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *regex);
  }

  void walk(const RegexTreeNode& node, std::string_view value, bool is_root) {
    if (!is_root && !test(node, value)) return;
    if (node.is_leaf()) {
      const Ids& store = Tree::store_of(static_cast<const Leaf&>(node).store());
      found.insert(found.end(), store.ids.begin(), store.ids.end());
      return;
    }
    for (const RegexTreeNode* child : static_cast<const RegexNode&>(node).children()) {
      walk(*child, value, false);
    }
  }
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string_view> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::size_t errors = 0;
  TreeOptions options;
  options.error_log = [&](std::string_view) { ++errors; };
  Tree tree(std::move(options));
  std::size_t i = 0;
  for (; i < lines.size() && !lines[i].empty() && i < 64; ++i) {
    const bool ignore_case = (flags & 1) != 0 || ((flags & 2) != 0 && i % 2 == 1);
    tree.insert(lines[i], ignore_case, static_cast<int>(i));
  }
  if ((flags & 4) != 0) {
    std::uint64_t budget = 1000;
    for (std::uint64_t level = 0; level < 8 && budget > 0; ++level) {
      budget = tree.cache(budget, level);
    }
  }
  // Each value twice: the first lookup settles which expressions compile, the second uses the
  // indexes that this allows.
  for (++i; i < lines.size(); ++i) {
    for (int pass = 0; pass < 2; ++pass) {
      Plain plain;
      plain.walk(tree.root(), lines[i], true);
      errors = 0;
      std::vector<int> found;
      tree.for_each_match(lines[i], [&](Ids& store) {
        found.insert(found.end(), store.ids.begin(), store.ids.end());
      });
      if (found != plain.found || errors != plain.errors) std::abort();
    }
  }
  return 0;
}

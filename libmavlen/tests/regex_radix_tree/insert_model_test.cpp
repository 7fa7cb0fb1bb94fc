// The tree finds the child an item descends into through an index of first segments instead of
// comparing the item with every child in order. This checks, over random pattern sets, that the
// resulting trees are exactly those of the plain in-order scan.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "regex_radix_tree/common_prefix.h"
#include "regex_radix_tree/regex_radix_tree.h"
#include "test_store.h"

namespace mavlen::regex_radix_tree {
namespace {

// The in-order scan, kept as simple as possible.
struct ModelNode {
  bool leaf = false;
  // Unset only for the root, which model_dump relies on to tell it from other nodes.
  std::optional<std::string> prefix;
  std::uint64_t count = 0;  // a node's count or a leaf's routes
  std::vector<std::unique_ptr<ModelNode>> children;
};

std::unique_ptr<ModelNode> model_leaf(const std::string& pattern) {
  auto leaf = std::make_unique<ModelNode>();
  leaf->leaf = true;
  leaf->prefix = pattern;
  leaf->count = 1;
  return leaf;
}

// parent_size is the length of this node's own prefix, 0 for the root. The count rises before the
// descent, so each node on the path counts the new item.
void model_insert(ModelNode& node, const std::string& pattern, std::size_t parent_size) {
  node.count += 1;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    ModelNode& child = *node.children[i];
    const std::size_t shared = common_prefix_length(pattern, *child.prefix);
    // The child shares nothing beyond this node's prefix. A pattern equal to that prefix passes
    // every child this way and is appended as a new leaf.
    if (shared == parent_size) {
      continue;
    }
    const std::string candidate = pattern.substr(0, shared);
    if (child.leaf && pattern == *child.prefix) {
      child.count += 1;
      return;
    }
    if (!child.leaf && candidate == *child.prefix) {
      model_insert(child, pattern, shared);
      return;
    }
    // The split goes to the end of the list, not into the old place, and holds the new leaf before
    // the old child. Inserting /b beside a leaf /a gives a node / with count 2 and children /b,
    // /a. The dump shows this order, so it must match the tree's.
    auto old = std::move(node.children[i]);
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
    auto split = std::make_unique<ModelNode>();
    split->prefix = candidate;
    split->count = 1 + old->count;
    split->children.push_back(model_leaf(pattern));
    split->children.push_back(std::move(old));
    node.children.push_back(std::move(split));
    return;
  }
  node.children.push_back(model_leaf(pattern));
}

// The text must equal the tree's dump() to the byte. The empty argument is padded to twice the
// depth, which makes the indent.
void model_dump(const ModelNode& node, std::uint64_t depth, std::string& out) {
  if (node.leaf) {
    out +=
        fmt::format("{:{}}leaf {} '{}' len={}\n", "", depth * 2, depth, *node.prefix, node.count);
    return;
  }
  if (node.prefix) {
    out +=
        fmt::format("{:{}}node {} '{}' count={}\n", "", depth * 2, depth, *node.prefix, node.count);
  } else {
    out += fmt::format("{:{}}root count={}\n", "", depth * 2, node.count);
  }
  for (const auto& child : node.children) {
    model_dump(*child, depth + 1, out);
  }
}

// Patterns are joined from complete tokens, so no escape or group is left open. The two accented
// letters share a first byte, and a length of 0 gives an empty pattern.
std::string random_pattern(std::mt19937& random) {
  static const std::vector<std::string> kTokens = {
      "/", "a", "b", "\\.", "(?:x)", "(?:y|z)", "\xC3\xA9", "\xC3\xA8", "\\\\", "(?:a(?:b))"};
  std::uniform_int_distribution<std::size_t> length(0, 6);
  std::uniform_int_distribution<std::size_t> token(0, kTokens.size() - 1);
  std::string pattern;
  for (std::size_t n = length(random); n > 0; --n) {
    pattern += kTokens[token(random)];
  }
  return pattern;
}

TEST(RegexRadixTreeModel, IndexedInsertionBuildsTheSameTreeAsTheInOrderScan) {
  // Fixed seeds let a failing run be repeated from the seed in its message.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    RegexRadixTree<testing::TestRouteList> tree;
    ModelNode model;
    for (int i = 0; i < 300; ++i) {
      const std::string pattern = random_pattern(random);
      // Each route gets its own id, so repeated patterns still add distinct routes, as the model's
      // leaf counts assume.
      tree.insert(pattern, false, testing::TestRoute{std::to_string(i), ""});
      model_insert(model, pattern, 0);
    }
    std::string expected;
    model_dump(model, 0, expected);
    ASSERT_EQ(tree.dump(), expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace mavlen::regex_radix_tree

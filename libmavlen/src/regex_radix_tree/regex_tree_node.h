#pragma once

// The interface shared by the two kinds of tree node: RegexNode (a shared prefix with children)
// and Leaf (a full pattern with a store). Levels are not stored: a node's level is its depth
// below the root, which the tree passes down where it is needed (the cache step, dumps).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "regex_radix_tree/leaf_store.h"
#include "regex_radix_tree/node_trace.h"

namespace mavlen::regex_radix_tree {

class NodeExpression;
class TreeContext;

class RegexTreeNode {
 public:
  RegexTreeNode() = default;
  RegexTreeNode(const RegexTreeNode&) = delete;
  RegexTreeNode& operator=(const RegexTreeNode&) = delete;
  virtual ~RegexTreeNode() = default;

  virtual bool is_leaf() const = 0;

  // Appends to `sink`, in tree order, the stores of the leaves below (or at) this node whose full
  // pattern matches `value`. `head_matched`: the caller found that `value` begins with this
  // node's whole literal head. Not const: it may fill the lookup memo.
  virtual void find(std::string_view value, TreeContext& context, const StoreSink& sink,
                    bool head_matched) = 0;

  virtual NodeTrace trace(std::string_view value, TreeContext& context) = 0;

  // Takes every route with this rule id out of the stores below; empty children are dropped.
  virtual void remove(std::string_view rule_id, TreeContext& context) = 0;

  // The shared prefix (a node) or the full pattern (a leaf); empty for the root.
  virtual std::string_view prefix() const = 0;

  // Routes below: a node's count, a leaf's store length.
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }

  // Whether the item with pattern `pattern` may descend into this node, given the `candidate`
  // prefix it shares with it.
  virtual bool can_insert(std::string_view candidate, std::string_view pattern) const = 0;

  // Ahead-of-time compilation of the expressions of the nodes at `level`; `depth` is this node's
  // level. Returns the remaining budget.
  virtual std::uint64_t cache(std::uint64_t budget, std::uint64_t level, std::uint64_t depth,
                              TreeContext& context) = 0;

  // Builds now the lookup indexes a first lookup would build, in every node below, and hands
  // every leaf's store to `sink`.
  virtual void prepare_indexes(const StoreSink& sink) = 0;

  // Deep copy; cached expressions are shared, the lookup memo is not copied.
  virtual std::unique_ptr<RegexTreeNode> clone() const = 0;

  // Memo entries held in this subtree.
  virtual std::uint64_t memo_count() const = 0;

  // Whether the cache step compiled this node's expression.
  virtual bool has_compiled_expression() const = 0;

  // Learns whether the expression compiles, if that is not known yet: from `parent` (the node
  // above, or null) when that is sure (NodeExpression::settle), else by compiling it once. Keeps
  // no expression, takes no memo slot and logs nothing (a test of it still reports).
  virtual void settle(const RegexTreeNode* parent, TreeContext& context) = 0;

  // The node's expression ("^" + prefix, with "$" for a leaf) and its case flag.
  virtual const NodeExpression& expression() const = 0;
  virtual bool ignore_case() const = 0;

  // One line per node, indented by level, for tests and debugging.
  virtual void dump(std::uint64_t depth, std::string& out) const = 0;

 private:
  friend class RegexNode;
  // Position in the parent's child list; maintained by the parent.
  std::size_t index_in_parent_ = 0;
};

}  // namespace mavlen::regex_radix_tree

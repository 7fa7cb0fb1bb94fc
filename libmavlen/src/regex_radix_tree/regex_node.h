#pragma once

// An inner node of the regex radix tree: a prefix shared by every pattern below it, and the
// children in tree order. The root is a node without prefix that always matches.
//
// Insertion follows the shared-prefix rule of common_prefix.h: an item descends into the first
// child with which it shares more than this node's prefix, or becomes a new leaf at the end of
// the child list; when the child cannot take it, the child is replaced by a new node holding the
// shared prefix, appended at the end, with the new leaf first and the old child second. Siblings
// never share a longer prefix, so each child is indexed by its first segment after this node's
// prefix, which finds that child without comparing the item with every sibling.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regex_radix_tree/child_index.h"
#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/regex_tree_node.h"

namespace mavlen::regex_radix_tree {

class Leaf;
class TailFilter;

class RegexNode final : public RegexTreeNode {
 public:
  // The root: no prefix, case flag false.
  RegexNode();
  RegexNode(std::string_view prefix, bool ignore_case);
  ~RegexNode() override;

  bool is_leaf() const override { return false; }
  void find(std::string_view value, TreeContext& context, const StoreSink& sink,
            bool head_matched) override;
  NodeTrace trace(std::string_view value, TreeContext& context) override;
  void remove(std::string_view rule_id, TreeContext& context) override;
  std::string_view prefix() const override;
  std::uint64_t len() const override { return count_; }
  // A node takes the candidate when it has no prefix or exactly that prefix.
  bool can_insert(std::string_view candidate, std::string_view pattern) const override;
  void prepare_indexes(const StoreSink& sink) override;
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level, std::uint64_t depth,
                      TreeContext& context) override;
  std::unique_ptr<RegexTreeNode> clone() const override;
  std::uint64_t memo_count() const override;
  bool has_compiled_expression() const override { return expression_.has_compiled(); }
  void settle(const RegexTreeNode* parent, TreeContext& context) override {
    if (prefix_) {
      expression_.settle(*prefix_, Anchoring::kStart, ignore_case_, parent, context);
    }
  }
  const NodeExpression& expression() const override { return expression_; }
  void dump(std::uint64_t depth, std::string& out) const override;

  // Inserts an item with pattern `pattern` into this node, whose prefix is `parent_prefix_size`
  // bytes long (0 for the root), and returns the leaf that now holds it. `make_store` creates the
  // store of a new leaf; `item` puts the item into the chosen leaf's store. Iterative, so a deep
  // tree costs no stack.
  Leaf& insert(std::string_view pattern, bool ignore_case, std::size_t parent_prefix_size,
               LeafStoreFactory make_store, const ItemSink& item, TreeContext& context);

  bool has_prefix() const { return prefix_.has_value(); }
  bool ignore_case() const override { return ignore_case_; }

  // The children in tree order (for inspection; the list is built on each call).
  std::vector<const RegexTreeNode*> children() const;

  bool is_match(std::string_view value, TreeContext& context);

  // Numbers this subtree for the tail filter, in tree order, and hands it every leaf's tail.
  // Iterative, like insert.
  void number_subtree(TailFilter& filter);

 private:
  // Builds the child index when a change has invalidated it.
  void prepare_lookup_index();
  void append_child(std::unique_ptr<RegexTreeNode> child);
  std::unique_ptr<RegexTreeNode> take_child(RegexTreeNode& child);
  void compact_children();
  void index_child(RegexTreeNode& child);

  // Members read by lookups come first, to share cache lines.
  // The prefix is plain text: a parent that found the value begins with all of it settles this
  // node's test (so the lookup need not read the expression, further into the node).
  bool literal_prefix_ = false;
  // Which children a lookup tests (child_index.h); rebuilt by the first lookup after a change.
  ChildIndex lookup_index_;
  // This node's number and one past its subtree's last, in the tail filter (valid while the
  // filter is built).
  std::uint32_t first_ = 0;
  std::uint32_t end_ = 0;
  // The tail key of every leaf below when they all have the same, else 0 (tail_filter.h).
  std::uint64_t single_key_ = 0;
  std::optional<std::string> prefix_;
  bool ignore_case_ = false;
  NodeExpression expression_;  // built from prefix_ and ignore_case_, so declared after them
  std::uint64_t count_ = 0;
  // Tree order; a child taken out leaves a null hole until the next compaction.
  std::vector<std::unique_ptr<RegexTreeNode>> children_;
  std::size_t holes_ = 0;
  // First segment after this node's prefix -> the child with it. Keys view the child's own prefix
  // text. Children without such a segment (a pattern equal to this prefix, or without a cut point
  // after it) are not indexed: no item can descend into them.
  std::unordered_map<std::string_view, RegexTreeNode*> by_segment_;
};

}  // namespace mavlen::regex_radix_tree

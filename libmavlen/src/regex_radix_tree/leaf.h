#pragma once

// A tree leaf: one full pattern and the store of every route inserted with exactly that pattern.

#include <memory>
#include <string>

#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/regex_tree_node.h"

namespace mavlen::regex_radix_tree {

class Leaf final : public RegexTreeNode {
 public:
  Leaf(std::string_view pattern, bool ignore_case, std::unique_ptr<LeafStore> store);

  bool is_leaf() const override { return true; }
  void find(std::string_view value, TreeContext& context, const StoreSink& sink,
            bool head_matched) override;
  NodeTrace trace(std::string_view value, TreeContext& context) override;
  void remove(std::string_view rule_id, TreeContext& context) override;
  std::string_view prefix() const override { return prefix_; }
  std::uint64_t len() const override { return store_->len(); }
  // A leaf takes only an item whose pattern is exactly its own.
  bool can_insert(std::string_view candidate, std::string_view pattern) const override;
  void prepare_indexes(const StoreSink& sink) override { sink.accept(sink.out, *store_); }
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level, std::uint64_t depth,
                      TreeContext& context) override;
  std::unique_ptr<RegexTreeNode> clone() const override;
  std::uint64_t memo_count() const override { return expression_.memo_count(); }
  bool has_compiled_expression() const override { return expression_.has_compiled(); }
  void settle(const RegexTreeNode* parent, TreeContext& context) override {
    expression_.settle(prefix_, Anchoring::kStartAndEnd, ignore_case_, parent, context);
  }
  const NodeExpression& expression() const override { return expression_; }
  void dump(std::uint64_t depth, std::string& out) const override;

  // Puts an item with this leaf's pattern into the store. The case flag becomes true when the
  // item's is; expressions built without it are dropped then.
  void insert(bool ignore_case, const ItemSink& item, TreeContext& context);

  bool ignore_case() const override { return ignore_case_; }
  // The pattern text kept beside the store (equal to prefix()).
  std::string_view regex() const { return prefix_; }
  LeafStore& store() { return *store_; }
  const LeafStore& store() const { return *store_; }

  // Whether the full, anchored pattern matches `value`.
  bool is_match(std::string_view value, TreeContext& context);

  // This leaf's number in the tail filter (valid while the filter is built).
  void set_number(std::uint32_t number) { number_ = number; }

 private:
  std::string prefix_;
  bool ignore_case_;
  std::uint32_t number_ = 0;
  std::unique_ptr<LeafStore> store_;
  NodeExpression expression_;
};

}  // namespace mavlen::regex_radix_tree

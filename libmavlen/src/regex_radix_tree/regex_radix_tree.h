#pragma once

// RegexRadixTree<Store>: patterns stored by their shared prefixes, for finding every pattern that
// fully matches a value without running every pattern.
//
// Usage:
//   RegexRadixTree<RouteList> tree(options);
//   tree.insert(pattern, ignore_case, route);   // while the router is built
//   tree.cache(budget, level);                  // optional ahead-of-time compilation
//   std::vector<RouteList*> found;
//   tree.find(value, found);                    // stores of the matching leaves, in tree order
//   tree.for_each_match(value, [](RouteList& store) { ... });  // the same, without a list
//
// Each inner node holds a prefix shared by the patterns below it and is tested as "^" + prefix;
// a lookup descends only into nodes whose prefix matches and tests "^" + pattern + "$" at the
// leaves it reaches. Expressions use RE2 (UTF-8, case-insensitive when the item asked for it).
// A pattern that does not compile never matches; each failed test is reported through the
// options' error log as "Cannot create regex: {error}".
//
// Store requirements: default-constructible (an empty store); `insert(value)` for the values
// passed to insert; `remove(std::string_view rule_id)`; `len() const` (routes held); a deep copy,
// through `clone() const` when it has one, else its copy constructor.
//
// A lookup does not test every child of a matching node: children whose literal head the value
// does not begin with cannot match and are passed over through a per-node index (child_index.h),
// once their expression is known to compile. Nor does it test a node below which no leaf may
// match how the value ends (tail_filter.h). Results, order, traces and error reports are those
// of testing every child.
//
// Threading: a tree belongs to one thread at a time. Lookups (find, trace) are not const: they
// fill the bounded lookup memo (tree_context.h) and rebuild child indexes after changes.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regex_radix_tree/leaf.h"
#include "regex_radix_tree/leaf_store.h"
#include "regex_radix_tree/node_trace.h"
#include "regex_radix_tree/regex_node.h"
#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {

template <class Store>
concept TreeLeafStore = std::default_initializable<Store> &&
    requires(Store& store, const Store& view, std::string_view rule_id) {
  store.remove(rule_id);
  { view.len() } -> std::convertible_to<std::uint64_t>;
} &&(std::copy_constructible<Store> || requires(const Store& view) {
  { view.clone() } -> std::convertible_to<Store>;
});

// The typed store inside a leaf.
template <TreeLeafStore Store>
class TypedLeafStore final : public LeafStore {
 public:
  TypedLeafStore() = default;
  explicit TypedLeafStore(Store store) : store_(std::move(store)) {}

  std::uint64_t len() const override { return static_cast<std::uint64_t>(store_.len()); }
  void remove(std::string_view rule_id) override { store_.remove(rule_id); }
  std::unique_ptr<LeafStore> clone() const override {
    if constexpr (requires { store_.clone(); }) {
      return std::make_unique<TypedLeafStore>(Store(store_.clone()));
    } else {
      return std::make_unique<TypedLeafStore>(Store(store_));
    }
  }

  Store& get() { return store_; }
  const Store& get() const { return store_; }

 private:
  Store store_;
};

template <TreeLeafStore Store>
class RegexRadixTree {
 public:
  explicit RegexRadixTree(TreeOptions options = {}) : context_(std::move(options)) {}

  // Gives the memo entries back to the (possibly shared) budget.
  ~RegexRadixTree() { release_memo(); }

  // A moved-from tree may only be assigned to or dropped.
  RegexRadixTree(RegexRadixTree&&) noexcept = default;
  RegexRadixTree& operator=(RegexRadixTree&& other) noexcept {
    if (this != &other) {
      release_memo();
      context_ = std::move(other.context_);
      root_ = std::move(other.root_);
    }
    return *this;
  }
  // Copies are explicit: clone().
  RegexRadixTree(const RegexRadixTree&) = delete;
  RegexRadixTree& operator=(const RegexRadixTree&) = delete;

  // Stores `value` in the leaf for `pattern` (created as needed). `ignore_case` builds the
  // expressions of new nodes case-insensitively and makes an existing leaf case-insensitive.
  template <class Value>
  void insert(std::string_view pattern, bool ignore_case, Value&& value) {
    using Item = std::remove_reference_t<Value>;
    ItemSink sink{const_cast<void*>(static_cast<const void*>(std::addressof(value))),
                  [](void* item, LeafStore& store) {
                    static_cast<TypedLeafStore<Store>&>(store).get().insert(
                        std::forward<Value>(*static_cast<Item*>(item)));
                  }};
    context_.tails().invalidate();
    root_->insert(pattern, ignore_case, 0, &make_store, sink, context_);
  }

  // Appends to `out`, in tree order, the stores of the leaves whose full pattern matches `value`.
  // The pointers stay valid until the tree changes or is dropped.
  void find(std::string_view value, std::vector<Store*>& out) {
    StoreSink sink{&out, [](void* list, LeafStore& store) {
                     static_cast<std::vector<Store*>*>(list)->push_back(
                         &static_cast<TypedLeafStore<Store>&>(store).get());
                   }};
    lookup(value, sink);
  }

  // Calls `visit(Store&)` for each store find() would give, in the same order, without collecting
  // them first.
  template <class Visit>
  void for_each_match(std::string_view value, Visit&& visit) {
    lookup(value, sink_for(visit));
  }

  std::vector<Store*> find(std::string_view value) {
    std::vector<Store*> out;
    find(value, out);
    return out;
  }

  // Every node's decision for `value`, starting at the root.
  NodeTrace trace(std::string_view value) { return root_->trace(value, context_); }

  // The typed store a trace record points to.
  static const Store& store_of(const LeafStore& storage) {
    return static_cast<const TypedLeafStore<Store>&>(storage).get();
  }
  static Store& store_of(LeafStore& storage) {
    return static_cast<TypedLeafStore<Store>&>(storage).get();
  }

  // Takes every route with this rule id out of every leaf; emptied leaves and nodes are dropped.
  void remove(std::string_view rule_id) {
    context_.tails().invalidate();
    root_->remove(rule_id, context_);
  }

  // Compiles ahead of time the expressions of the nodes at `level` (the root is level 0), in tree
  // order, one unit of `budget` per expression that compiles. Returns the remaining budget.
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level) {
    return root_->cache(budget, level, 0, context_);
  }

  // Builds every node's lookup index now (a lookup would build each on first use) and calls
  // `visit(Store&)` for every leaf's store, in tree order.
  template <class Visit>
  void prepare_indexes(Visit&& visit) {
    prepare_tails();
    root_->prepare_indexes(sink_for(visit));
  }

  std::uint64_t len() const { return root_->len(); }
  bool is_empty() const { return root_->is_empty(); }

  // Deep copy: stores, structure and cached expressions (shared, they are immutable). The copy
  // starts with an empty lookup memo and has the same options: a budget of its own, or the same
  // shared budget.
  RegexRadixTree clone() const {
    RegexRadixTree copy(context_.options());
    copy.root_.reset(static_cast<RegexNode*>(root_->clone().release()));
    return copy;
  }

  const RegexNode& root() const { return *root_; }
  const TreeContext& context() const { return context_; }

  // One line per node, indented by level: "node 1 '/a/' count=2", "leaf 2 '/a/x' len=1".
  std::string dump() const {
    std::string out;
    root_->dump(0, out);
    return out;
  }

 private:
  void lookup(std::string_view value, const StoreSink& sink) {
    prepare_tails();
    TailLookup tails(context_.tails(), value);
    root_->find(value, context_, sink, false);
  }

  // Builds the tail filter after a change, or counts its open nodes again as verdicts settle.
  void prepare_tails() {
    TailFilter& tails = context_.tails();
    if (!tails.built()) {
      tails.begin_build();
      root_->number_subtree(tails);  // counts shared tails
      tails.begin_filing();
      root_->number_subtree(tails);
      tails.end_build(context_);
    } else {
      tails.refresh(context_.settled());
    }
  }

  void release_memo() {
    if (root_) {
      context_.release_memo_slots(root_->memo_count());
    }
  }

  // A sink calling `visit(Store&)`; valid while `visit` lives.
  template <class Visit>
  static StoreSink sink_for(Visit& visit) {
    using VisitType = std::remove_reference_t<Visit>;
    return StoreSink{
        const_cast<void*>(static_cast<const void*>(std::addressof(visit))),
        [](void* f, LeafStore& store) {
          (*static_cast<VisitType*>(f))(static_cast<TypedLeafStore<Store>&>(store).get());
        }};
  }

  static std::unique_ptr<LeafStore> make_store() {
    return std::make_unique<TypedLeafStore<Store>>();
  }

  TreeContext context_;
  std::unique_ptr<RegexNode> root_ = std::make_unique<RegexNode>();
};

}  // namespace mavlen::regex_radix_tree

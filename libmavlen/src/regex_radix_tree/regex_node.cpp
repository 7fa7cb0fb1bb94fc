/*
 * Holds the branching part of the tree: it routes a new pattern down to a leaf, splits a child
 * whose prefix only partly agrees, and walks the same nodes to match, trace, remove, cache and
 * clone. Children sit in slots of a vector that may hold null holes, so loops over them test for
 * null first. The segment map serves insertion, while the lookup index serves matching and is
 * rebuilt lazily after the child list changes. Tail numbering is a separate pass that has to run
 * before the numbers and keys it stores can be used by a lookup.
 */
#include "regex_radix_tree/regex_node.h"

#include <fmt/format.h>

#include "regex_radix_tree/common_prefix.h"
#include "regex_radix_tree/leaf.h"
#include "regex_radix_tree/literal_pattern.h"
#include "regex_radix_tree/tail_filter.h"
#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {
namespace {

// The first segment of `pattern` after `from`, or nothing.
std::optional<std::string_view> segment_after(std::string_view pattern, std::size_t from) {
  // The result is a view into `pattern`, so it lives no longer than that text. With from = 3 and
  // an end of 7 it covers bytes 3 to 6.
  const std::size_t end = first_segment_end(pattern, from);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return pattern.substr(from, end - from);
}

}  // namespace

RegexNode::RegexNode() = default;

RegexNode::RegexNode(std::string_view prefix, bool ignore_case)
    : prefix_(std::string(prefix)), ignore_case_(ignore_case), expression_(*prefix_, ignore_case_) {
  literal_prefix_ = expression_.is_literal();
}

RegexNode::~RegexNode() = default;

std::string_view RegexNode::prefix() const {
  return prefix_ ? std::string_view(*prefix_) : std::string_view();
}

bool RegexNode::can_insert(std::string_view candidate, std::string_view /*pattern*/) const {
  return !prefix_ || *prefix_ == candidate;
}

bool RegexNode::is_match(std::string_view value, TreeContext& context) {
  if (!prefix_) {
    return true;
  }
  return expression_.matches(value, *prefix_, Anchoring::kStart, ignore_case_, context);
}

void RegexNode::index_child(RegexTreeNode& child) {
  // The map key views the child's own prefix text, so the entry must be gone before the child is
  // destroyed; take_child sees to that.
  if (auto segment = segment_after(child.prefix(), prefix().size())) {
    by_segment_[*segment] = &child;
  }
}

void RegexNode::append_child(std::unique_ptr<RegexTreeNode> child) {
  lookup_index_.invalidate();
  child->index_in_parent_ = children_.size();
  index_child(*child);
  children_.push_back(std::move(child));
}

std::unique_ptr<RegexTreeNode> RegexNode::take_child(RegexTreeNode& child) {
  if (auto segment = segment_after(child.prefix(), prefix().size())) {
    auto it = by_segment_.find(*segment);
    // The pointer comparison keeps an entry that belongs to a different child with the same
    // segment.
    if (it != by_segment_.end() && it->second == &child) {
      by_segment_.erase(it);
    }
  }
  // The slot stays behind as null, so the siblings' index_in_parent_ values remain right and a
  // loop over children_ can go on. The caller now owns the child, and count_ and the memo slots
  // are left for it to settle.
  auto taken = std::move(children_[child.index_in_parent_]);
  ++holes_;
  lookup_index_.invalidate();
  return taken;
}

void RegexNode::compact_children() {
  if (holes_ == 0) {
    return;
  }
  // Moves live children forward in order: [A, null, B, null] becomes [A, B], with B's index going
  // from 2 to 1. The segment map needs no update, because it points at the child objects and not
  // at their slots.
  std::size_t next = 0;
  for (auto& child : children_) {
    if (child) {
      child->index_in_parent_ = next;
      children_[next++] = std::move(child);
    }
  }
  children_.resize(next);
  holes_ = 0;
  lookup_index_.invalidate();
}

Leaf& RegexNode::insert(std::string_view pattern, bool ignore_case, std::size_t parent_prefix_size,
                        LeafStoreFactory make_store, const ItemSink& item, TreeContext& context) {
  RegexNode* node = this;
  std::size_t prefix_size = parent_prefix_size;
  for (;;) {
    // Each node on the way down counts the item on entry, since every path through the loop body
    // ends with the item stored at or below this node.
    node->count_ += 1;

    RegexTreeNode* child = nullptr;
    std::size_t shared = 0;
    if (auto segment = segment_after(pattern, prefix_size)) {
      auto it = node->by_segment_.find(*segment);
      if (it != node->by_segment_.end()) {
        child = it->second;
        shared = common_prefix_length(pattern, child->prefix());
        if (shared <= prefix_size) {
          // Only ill-formed UTF-8 in the child's text can get here: the in-order scan would
          // not take that child either, so the item becomes a new leaf.
          child = nullptr;
        }
      }
    }

    if (child == nullptr) {
      auto leaf = std::make_unique<Leaf>(pattern, ignore_case, make_store());
      Leaf& added = *leaf;
      item.put(item.item, added.store());
      node->append_child(std::move(leaf));
      return added;
    }

    const std::string_view candidate = pattern.substr(0, shared);
    // An inner child takes the item only when the shared part is its whole prefix. With a child
    // prefix of 12 bytes and 8 shared, the 8-byte candidate differs from the prefix and the child
    // is split.
    if (child->can_insert(candidate, pattern)) {
      if (child->is_leaf()) {
        auto& leaf = static_cast<Leaf&>(*child);
        leaf.insert(ignore_case, item, context);
        node->lookup_index_.invalidate();  // the leaf's case flag, and so its head, may change
        return leaf;
      }
      node = static_cast<RegexNode*>(child);
      prefix_size = shared;
      continue;
    }

    // Split: a new node for the shared prefix replaces the child, at the end of the list.
    std::unique_ptr<RegexTreeNode> old_child = node->take_child(*child);
    auto leaf = std::make_unique<Leaf>(pattern, ignore_case, make_store());
    Leaf& added = *leaf;
    item.put(item.item, added.store());
    auto split = std::make_unique<RegexNode>(candidate, ignore_case);
    // Set directly because append_child does not touch counts: an old child with 3 items and a new
    // leaf with 1 give 4. The parent already counted the new item at the top of the loop.
    split->count_ = added.len() + old_child->len();
    split->append_child(std::move(leaf));
    split->append_child(std::move(old_child));
    node->append_child(std::move(split));
    // Every split leaves one hole and appends one slot, so without this the list would keep
    // growing. With 4 slots, 2 holes are kept and a third triggers compaction, which spreads the
    // cost of moving over many splits.
    if (node->holes_ > node->children_.size() / 2) {
      node->compact_children();
    }
    return added;
  }
}

void RegexNode::find(std::string_view value, TreeContext& context, const StoreSink& sink,
                     bool head_matched) {
  // The test is skipped for the root, and for a plain-text prefix that the parent's index already
  // found at the start of the value.
  if (!(head_matched && literal_prefix_) && prefix_) {
    // An expression may read the whole value: first ask whether any leaf below may match how
    // the value ends (a plain-text prefix costs no more than that question).
    if (!literal_prefix_ && !expression_.excludes(value, ignore_case_) &&
        !context.tails().may_match_in(first_, end_, single_key_)) {
      return;
    }
    if (!expression_.matches(value, *prefix_, Anchoring::kStart, ignore_case_, context,
                             head_matched)) {
      return;
    }
  }
  // Done only after this node has matched, so subtrees that lookups never reach do not pay for an
  // index.
  prepare_lookup_index();
  lookup_index_.for_each_candidate(value, children_, [&](RegexTreeNode& child, bool matched) {
    child.find(value, context, sink, matched);
  });
}

// Walks the subtree depth first with its own stack, numbering a node on entry and closing its
// range on exit. If a node gets 4 and its two leaves 5 and 6, the node count is 7 on exit and the
// range runs from 4 up to, but not including, 7.
void RegexNode::number_subtree(TailFilter& filter) {
  // The tail keys seen below a node: none yet, one key, or several (a leaf without a tail
  // counts as key 0).
  struct Keys {
    bool seen = false;
    bool mixed = false;
    std::uint64_t key = 0;

    void add(std::uint64_t other) {
      // Once set, mixed stays set, so it does not matter that key holds just the latest value: 7,
      // 7 leaves one key, and a following 9 or 0 makes it mixed.
      mixed = mixed || (seen && other != key);
      seen = true;
      key = other;
    }
    void add(const Keys& other) {
      if (other.seen) {
        add(other.key);
        mixed = mixed || other.mixed;
      }
    }
  };
  struct Frame {
    RegexNode* node;
    std::size_t next;
    Keys keys;
  };
  std::vector<Frame> stack;
  first_ = filter.add_node(*this, 0);
  stack.push_back({this, 0, {}});
  while (!stack.empty()) {
    // Copied out of the frame, as is the advance of next below, because push_back may move the
    // frames and leave a reference dangling.
    RegexNode* node = stack.back().node;
    const std::size_t next = stack.back().next;
    if (next == node->children_.size()) {
      node->end_ = filter.node_count();
      filter.close_node(node->first_, node->end_);
      const Keys keys = stack.back().keys;
      // Zero stands for no single answer: several keys, a leaf without a tail, or no leaf at all.
      node->single_key_ = keys.mixed ? 0 : keys.key;
      stack.pop_back();
      if (!stack.empty()) {
        stack.back().keys.add(keys);
      }
      continue;
    }
    stack.back().next = next + 1;
    RegexTreeNode* child = node->children_[next].get();
    if (child == nullptr) {
      continue;
    }
    if (child->is_leaf()) {
      auto& leaf = static_cast<Leaf&>(*child);
      const std::uint32_t number = filter.add_node(leaf, node->first_);
      leaf.set_number(number);
      if (filter.wants_runs() && !leaf.ignore_case() && !leaf.expression().is_literal()) {
        if (auto run = run_tail(leaf.regex())) {
          // A leaf filed by its run tail is also filed under its shape's key (a value whose run
          // cannot be followed), so no one key answers for it: it takes no single key.
          if (filter.add_run_tail(number, *run) != 0) {
            stack.back().keys.add(std::uint64_t{0});
            continue;
          }
        }
      }
      // Also reached when the leaf has no run tail or the filter returned 0 for it, so the leaf is
      // still filed by its ordinary tail.
      stack.back().keys.add(filter.add_tail(
          number, leaf.expression().whole_value_tail(leaf.regex()), leaf.ignore_case()));
      continue;
    }
    auto* inner = static_cast<RegexNode*>(child);
    inner->first_ = filter.add_node(*inner, node->first_);
    stack.push_back({inner, 0, {}});
  }
}

void RegexNode::prepare_lookup_index() {
  if (!lookup_index_.valid()) {
    const std::string* head = expression_.head();
    lookup_index_.rebuild(children_, head != nullptr ? head->size() : 0);
  }
}

void RegexNode::prepare_indexes(const StoreSink& sink) {
  prepare_lookup_index();
  for (auto& child : children_) {
    if (child) {
      child->prepare_indexes(sink);
    }
  }
}

// Tests every child in order, without the lookup index or the tail filter, so that children that
// do not match appear in the record too.
NodeTrace RegexNode::trace(std::string_view value, TreeContext& context) {
  NodeTrace trace;
  trace.regex = std::string(prefix());
  trace.count = count_;
  trace.matched = is_match(value, context);
  if (trace.matched) {
    for (auto& child : children_) {
      if (child) {
        trace.children.push_back(child->trace(value, context));
      }
    }
  }
  return trace;
}

void RegexNode::remove(std::string_view rule_id, TreeContext& context) {
  for (auto& child : children_) {
    if (!child) {
      continue;
    }
    const std::uint64_t before = child->len();
    child->remove(rule_id, context);
    const std::uint64_t after = child->len();
    // The lengths are unsigned, so the two directions are handled apart, and the decrease stops at
    // 0 instead of wrapping. With a count of 8, a child going from 5 to 3 leaves 6.
    if (after > before) {
      count_ += after - before;
    } else {
      count_ = before - after > count_ ? 0 : count_ - (before - after);
    }
    if (after == 0) {
      // Must come before take_child: its result is discarded, which destroys the child along with
      // the memos being counted here.
      context.release_memo_slots(child->memo_count());
      take_child(*child);
    }
  }
  // Waits until the loop is over, because compaction shifts and shrinks the vector being iterated.
  compact_children();
}

std::uint64_t RegexNode::cache(std::uint64_t budget, std::uint64_t level, std::uint64_t depth,
                               TreeContext& context) {
  // Only nodes exactly at `level` spend budget. Called on the root with level 2 and depth 0, the
  // walk passes through depth 1 and prepares expressions at depth 2, each child receiving what its
  // earlier siblings left over.
  if (depth == level && prefix_) {
    return expression_.cache(budget, *prefix_, Anchoring::kStart, ignore_case_, context);
  }
  if (depth >= level) {
    return budget;  // nothing below is at that level
  }
  for (auto& child : children_) {
    if (budget == 0) {
      break;  // every further node would return 0 unchanged
    }
    if (child) {
      budget = child->cache(budget, level, depth + 1, context);
    }
  }
  return budget;
}

std::unique_ptr<RegexTreeNode> RegexNode::clone() const {
  auto copy =
      prefix_ ? std::make_unique<RegexNode>(*prefix_, ignore_case_) : std::make_unique<RegexNode>();
  copy->ignore_case_ = ignore_case_;
  copy->count_ = count_;
  // Replaces the expression the constructor built, so the copy shares the compiled one and keeps
  // the known verdict.
  copy->expression_ = expression_.clone();
  copy->literal_prefix_ = prefix_ && copy->expression_.is_literal();
  copy->children_.reserve(children_.size() - holes_);
  for (const auto& child : children_) {
    if (child) {
      // Goes through append_child so that the copy's segment map views the cloned children's text
      // and not that of the original tree.
      copy->append_child(child->clone());
    }
  }
  return copy;
}

std::uint64_t RegexNode::memo_count() const {
  std::uint64_t total = expression_.memo_count();
  for (const auto& child : children_) {
    if (child) {
      total += child->memo_count();
    }
  }
  return total;
}

std::vector<const RegexTreeNode*> RegexNode::children() const {
  std::vector<const RegexTreeNode*> list;
  list.reserve(children_.size() - holes_);
  for (const auto& child : children_) {
    if (child) {
      list.push_back(child.get());
    }
  }
  return list;
}

void RegexNode::dump(std::uint64_t depth, std::string& out) const {
  if (prefix_) {
    // The first placeholder pads an empty string to twice the depth, so depth 2 is indented by
    // four spaces.
    out += fmt::format("{:{}}node {} '{}' count={}{}{}\n", "", depth * 2, depth, *prefix_, count_,
                       ignore_case_ ? " i" : "", expression_.has_compiled() ? " compiled" : "");
  } else {
    out += fmt::format("{:{}}root count={}\n", "", depth * 2, count_);
  }
  for (const auto& child : children_) {
    if (child) {
      child->dump(depth + 1, out);
    }
  }
}

}  // namespace mavlen::regex_radix_tree

/*
 * Matches whole values against one pattern and hands the leaf's store to the caller's sink on a
 * match. Lookup, tracing and caching share one expression, always anchored at both ends and used
 * with the current prefix and case flag. Inserting and removing items changes the store, and only
 * an insert can also change how the leaf matches.
 */
#include "regex_radix_tree/leaf.h"

#include <fmt/format.h>

#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {

// The expression is built from prefix_ and ignore_case_, so both must stay declared before it in
// the class.
Leaf::Leaf(std::string_view pattern, bool ignore_case, std::unique_ptr<LeafStore> store)
    : prefix_(pattern),
      ignore_case_(ignore_case),
      store_(std::move(store)),
      expression_(prefix_, ignore_case_) {}

bool Leaf::is_match(std::string_view value, TreeContext& context) {
  return expression_.matches(value, prefix_, Anchoring::kStartAndEnd, ignore_case_, context);
}

void Leaf::find(std::string_view value, TreeContext& context, const StoreSink& sink,
                bool head_matched) {
  // Siblings often share their head and tail ("…/s-1/(?:[0-9]+)\\.html", "…/s-2/…"): before
  // an expression reads the whole value, ask the tail filter, which may know this leaf cannot
  // match how the value ends.
  if (!expression_.is_literal() && !expression_.excludes(value, ignore_case_) &&
      !expression_.excludes_end(value, ignore_case_) &&
      !context.tails().may_match_in(number_, number_ + 1, 0)) {
    // The range is half-open and names this leaf alone: number 4 asks about [4, 5). A stale number
    // would consult another leaf's tail.
    return;
  }
  if (expression_.matches(value, prefix_, Anchoring::kStartAndEnd, ignore_case_, context,
                          head_matched)) {
    sink.accept(sink.out, *store_);
  }
}

NodeTrace Leaf::trace(std::string_view value, TreeContext& context) {
  NodeTrace trace;
  trace.regex = prefix_;
  trace.count = len();
  trace.matched = is_match(value, context);
  if (trace.matched) {
    trace.storage = store_.get();
  }
  return trace;
}

void Leaf::remove(std::string_view rule_id, TreeContext& /*context*/) { store_->remove(rule_id); }

bool Leaf::can_insert(std::string_view /*candidate*/, std::string_view pattern) const {
  return pattern == prefix_;
}

std::uint64_t Leaf::cache(std::uint64_t budget, std::uint64_t level, std::uint64_t depth,
                          TreeContext& context) {
  // Other depths hand the budget back unspent, so a pass for one level leaves it for the leaves
  // there.
  if (depth != level) {
    return budget;
  }
  return expression_.cache(budget, prefix_, Anchoring::kStartAndEnd, ignore_case_, context);
}

std::unique_ptr<RegexTreeNode> Leaf::clone() const {
  auto copy = std::make_unique<Leaf>(prefix_, ignore_case_, store_->clone());
  // number_ is not copied; the clone starts at 0 until set_number is called.
  copy->expression_ = expression_.clone();
  return copy;
}

void Leaf::dump(std::uint64_t depth, std::string& out) const {
  out += fmt::format("{:{}}leaf {} '{}' len={}{}{}\n", "", depth * 2, depth, prefix_, len(),
                     ignore_case_ ? " i" : "", expression_.has_compiled() ? " compiled" : "");
}

void Leaf::insert(bool ignore_case, const ItemSink& item, TreeContext& context) {
  // The flag only goes from false to true, and it then applies to every item already in the store;
  // remove does not restore it.
  if (ignore_case && !ignore_case_) {
    ignore_case_ = true;
    expression_.reset(prefix_, ignore_case_, context);
  }
  item.put(item.item, *store_);
}

}  // namespace mavlen::regex_radix_tree

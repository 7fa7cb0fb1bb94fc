#pragma once

// Which subtrees of a regex radix tree a lookup may pass over because of how the value ends.
//
// Most leaf patterns end in literal text after their last group ("/page-7" in
// "/docs/(?:[a-z0-9/-]+)/page-7"), which every whole-value match ends with (literal_tail). A leaf
// already answers "no" without RE2 when the value does not end with its tail, but every node
// above it still searches the value for its own prefix, and with a greedy group such a search
// reads the whole value: a long value that many prefixes match costs nodes x length, tens of
// milliseconds of the router's thread for one crafted request. The filter answers for a whole
// subtree at once: when no leaf below a node may match how the value ends, the node is passed
// over without its own test.
//
// Built from the tree after it changes: every node numbered in tree order (preorder), so that a
// subtree is a range of numbers, and every leaf's tail (its last kMaxTail bytes: a value that
// ends with a tail ends with each of its suffixes) filed by a hash of its text and length. For one
// value, the leaves whose tail it may end with (the candidates) come from hashing the value's last
// bytes once. A range may hold a match only when it holds a candidate or an open node: a leaf
// without a tail, or any node whose expression is not known to compile. A test that would report
// a compile error is never passed over, as in child_index.h. Hash collisions only add candidates.
//
// Leaves whose pattern ends with plain text, a repeated simple class and the tail (RunTail in
// literal_pattern.h: "/section-12/(?:[0-9]+)\\.html") are filed by more than their tail: the
// text before the class's run, which the value's end fixes in place. Rules that all end in
// ".html" are then told apart by "/section-12/", and so are rules ending in the group itself
// ("/item-7/(?:[0-9]+)", with no tail at all). A value whose run reaches a byte outside ASCII of
// a negated class ("[^/]+") makes every leaf of that shape a candidate.
//
// Case-insensitive tails are lower case (literal_tail) and compared with the value's ASCII letters
// lower-cased; a non-ASCII byte of the value within the reach of such a tail may end a case
// variant (may_end_with), and then the lookup passes over nothing.
//
// Whether an expression compiles is learnt when the filter is built, for every node that a pass
// over may depend on (a leaf with a tail, a node whose leaves all have one): inferred from the
// node above when the node only adds plain text to it, else by one compilation kept nowhere, once
// in the life of the node. Verdicts that still settle later, as lookups test
// expressions (TreeContext counts them), are taken in by counting the open nodes again once a
// quarter of the unsettled ones have settled.
//
// Thread safety: none; it belongs to the tree's context (one thread at a time).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace mavlen::regex_radix_tree {

class RegexTreeNode;
class TreeContext;
struct RunTail;

class TailFilter {
 public:
  static constexpr std::size_t kMaxTail = 64;

  bool built() const { return built_; }
  // The tree's structure changed: numbers and tails are stale until the next build.
  void invalidate();

  // Building, driven by two walks of the tree (RegexNode::number_subtree): nodes in tree order, a
  // leaf's tail (case-insensitive ones lower case) right after the leaf. The first walk only
  // counts how many leaves share each tail; when many do (or have none), the second files the
  // leaves that have a run tail by it (wants_runs), else by their tail alone, which costs a
  // lookup less.
  void begin_build();
  void begin_filing();
  bool wants_runs() const { return !counting_ && use_runs_; }
  // `parent`: the number of the node above (ignored for the root).
  std::uint32_t add_node(RegexTreeNode& node, std::uint32_t parent);
  // Returns the tail's key (0 for none: the leaf stays open).
  std::uint64_t add_tail(std::uint32_t number, std::string_view tail, bool ignore_case);
  // Files a case-sensitive leaf by its run tail instead; returns its key, or 0 when the shape
  // cannot be filed (too long, too many shapes) and add_tail should be used.
  std::uint64_t add_run_tail(std::uint32_t number, const RunTail& run);
  // The node numbered `number` ends its subtree before `end` (called for inner nodes).
  void close_node(std::uint32_t number, std::uint32_t end) {
    if (!counting_) {
      ends_[number] = end;
    }
  }
  // Settles the verdicts a pass over depends on (compiling them), then counts the open nodes.
  void end_build(TreeContext& context);
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }

  // Counts the open nodes again when enough verdicts settled since the last count (`settled` is
  // the context's running count).
  void refresh(std::uint64_t settled);

  // A lookup of `value` begins or ends; outside a lookup (traces) nothing is passed over.
  void begin_lookup(std::string_view value);
  void end_lookup() { state_ = State::kOff; }

  // False when no node numbered in [first, end) can contribute a match to the current lookup.
  // `single_key`: the key every leaf in the range has, when they all have the same (0: not so),
  // which answers without searching the candidates.
  bool may_match_in(std::uint32_t first, std::uint32_t end, std::uint64_t single_key);

 private:
  enum class State : std::uint8_t { kOff, kPending, kReady, kAll };

  void count_open();
  void find_candidates();
  void find_run_candidates();
  void look_up(std::uint64_t key);
  std::size_t slot_of(std::uint64_t key) const;

  bool built_ = false;
  State state_ = State::kOff;
  std::string_view value_;
  // Bit k-1 set when some tail (case-sensitive / case-insensitive) is k bytes long.
  std::uint64_t exact_lengths_ = 0;
  std::uint64_t folded_lengths_ = 0;
  // Leaves sharing one tail (or having none) from which run tails are worth their lookups.
  static constexpr std::size_t kSharedTail = 16;
  bool counting_ = false;
  bool use_runs_ = false;
  // Run-tail shapes: how long the tail and the text before the run are, and the run's class.
  static constexpr std::size_t kMaxShapes = 64;
  struct Shape {
    std::uint32_t tail_length = 0;
    std::uint32_t before_length = 0;
    std::uint32_t class_index = 0;
    bool allow_empty = false;
  };
  struct RunClass {
    std::uint64_t ascii[2] = {0, 0};
    bool negated = false;
  };
  std::vector<Shape> shapes_;
  std::vector<RunClass> classes_;
  // While building: (key of a tail, number of its leaf).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
  // Built from keys_: an open-addressing table from a key to its run of leaf numbers in
  // numbers_ (count 0: an empty slot), a power of two in size and at most half full.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
  };
  std::vector<Slot> table_;
  std::vector<std::uint32_t> numbers_;
  std::vector<RegexTreeNode*> nodes_;  // by number
  // While building, by number: one past the last node of its subtree, and the node above.
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint32_t> parents_;
  std::vector<bool> has_tail_;  // by number
  // open_before_[n]: open nodes numbered below n (size: nodes + 1).
  std::vector<std::uint32_t> open_before_;
  std::size_t unsettled_ = 0;  // nodes whose verdict was unknown at the last count
  std::uint64_t settled_at_ = 0;
  // The current lookup's candidates: runs of numbers_ (each ordered), one per tail that the value
  // may end with, so that a tail shared by many leaves costs one entry, not one per leaf.
  // Lookups ask about ranges in tree order, so each run keeps where the last answer was found
  // and searches onwards from there.
  struct Run {
    std::uint64_t key;
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t cursor;  // from start
  };
  std::vector<Run> candidates_;
};

// Ends the lookup on every way out of it.
class TailLookup {
 public:
  TailLookup(TailFilter& filter, std::string_view value) : filter_(filter) {
    filter_.begin_lookup(value);
  }
  ~TailLookup() { filter_.end_lookup(); }
  TailLookup(const TailLookup&) = delete;
  TailLookup& operator=(const TailLookup&) = delete;

 private:
  TailFilter& filter_;
};

}  // namespace mavlen::regex_radix_tree

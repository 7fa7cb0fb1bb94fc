#include "regex_radix_tree/tail_filter.h"

#include <algorithm>
#include <bit>

#include "regex_radix_tree/literal_pattern.h"
#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/regex_tree_node.h"
#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {
namespace {

// FNV-1a over the text read backwards, so that the value's suffixes of every length come from one
// pass over its end; the length and the case family are mixed into the key.
constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

std::uint64_t step(std::uint64_t hash, unsigned char byte) { return (hash ^ byte) * kPrime; }

std::uint64_t key_of(std::uint64_t hash, std::size_t length, bool folded) {
  return hash ^ (static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ULL) ^
         (folded ? 0xC2B2AE3D27D4EB4FULL : 0);
}

unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Backwards, as tails are hashed.
std::uint64_t hash_of(std::string_view text) {
  std::uint64_t hash = kSeed;
  for (std::size_t k = 1; k <= text.size(); ++k) {
    hash = step(hash, static_cast<unsigned char>(text[text.size() - k]));
  }
  return hash;
}

// A run tail's key: its shape, the tail and the text before the run.
std::uint64_t run_key(std::size_t shape, std::uint64_t tail_hash, std::uint64_t before_hash) {
  return (tail_hash * 0x9E3779B97F4A7C15ULL) ^ (before_hash * 0xC2B2AE3D27D4EB4FULL) ^
         (static_cast<std::uint64_t>(shape + 1) * 0x165667B19E3779F9ULL) ^ 0x27D4EB2F165667C5ULL;
}

// The key every leaf of a shape is also filed under.
std::uint64_t shape_key(std::size_t shape) {
  return (static_cast<std::uint64_t>(shape + 1) * 0xD6E8FEB86659FD93ULL) ^ 0x5851F42D4C957F2DULL;
}

std::size_t longest(std::uint64_t lengths) {
  return static_cast<std::size_t>(64 - std::countl_zero(lengths));
}

}  // namespace

void TailFilter::invalidate() {
  built_ = false;
  state_ = State::kOff;
  keys_.clear();
  shapes_.clear();
  classes_.clear();
  table_.clear();
  numbers_.clear();
  nodes_.clear();
  ends_.clear();
  parents_.clear();
  has_tail_.clear();
  open_before_.clear();
}

void TailFilter::begin_build() {
  invalidate();
  exact_lengths_ = 0;
  folded_lengths_ = 0;
  counting_ = true;
  use_runs_ = false;
}

void TailFilter::begin_filing() {
  // keys_ holds the counting walk's tail keys (0: no tail).
  std::sort(keys_.begin(), keys_.end());
  std::size_t run = 0;
  for (std::size_t i = 0; i < keys_.size() && !use_runs_; ++i) {
    run = i > 0 && keys_[i].first == keys_[i - 1].first ? run + 1 : 1;
    use_runs_ = run >= kSharedTail;
  }
  keys_.clear();
  exact_lengths_ = 0;
  folded_lengths_ = 0;
  counting_ = false;
}

std::uint32_t TailFilter::add_node(RegexTreeNode& node, std::uint32_t parent) {
  if (counting_) {
    return 0;
  }
  const auto number = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(&node);
  ends_.push_back(number + 1);
  parents_.push_back(parent);
  has_tail_.push_back(false);
  return number;
}

std::uint64_t TailFilter::add_tail(std::uint32_t number, std::string_view tail, bool ignore_case) {
  tail = tail.substr(tail.size() - std::min(tail.size(), kMaxTail));
  const std::uint64_t key = tail.empty() ? 0 : key_of(hash_of(tail), tail.size(), ignore_case);
  if (counting_) {
    keys_.emplace_back(key, 0);  // 0: no tail
    return 0;
  }
  if (tail.empty()) {
    return 0;  // the leaf stays open
  }
  (ignore_case ? folded_lengths_ : exact_lengths_) |= std::uint64_t{1} << (tail.size() - 1);
  keys_.emplace_back(key, number);
  has_tail_[number] = true;
  return key;
}

std::uint64_t TailFilter::add_run_tail(std::uint32_t number, const RunTail& run) {
  if (!wants_runs() || run.tail.size() > kMaxTail) {
    return 0;
  }
  const std::string_view before =
      std::string_view(run.before)
          .substr(run.before.size() - std::min(run.before.size(), kMaxTail));
  std::size_t class_index = 0;
  while (class_index < classes_.size() && !(classes_[class_index].ascii[0] == run.ascii[0] &&
                                            classes_[class_index].ascii[1] == run.ascii[1] &&
                                            classes_[class_index].negated == run.negated)) {
    ++class_index;
  }
  std::size_t shape = 0;
  while (shape < shapes_.size() && !(shapes_[shape].tail_length == run.tail.size() &&
                                     shapes_[shape].before_length == before.size() &&
                                     shapes_[shape].class_index == class_index &&
                                     shapes_[shape].allow_empty == run.allow_empty)) {
    ++shape;
  }
  if (shape == shapes_.size()) {
    if (shapes_.size() == kMaxShapes) {
      return 0;
    }
    if (class_index == classes_.size()) {
      classes_.push_back(RunClass{{run.ascii[0], run.ascii[1]}, run.negated});
    }
    shapes_.push_back(Shape{static_cast<std::uint32_t>(run.tail.size()),
                            static_cast<std::uint32_t>(before.size()),
                            static_cast<std::uint32_t>(class_index), run.allow_empty});
  }
  const std::uint64_t key = run_key(shape, hash_of(run.tail), hash_of(before));
  keys_.emplace_back(key, number);
  keys_.emplace_back(shape_key(shape), number);
  has_tail_[number] = true;
  return key;
}

void TailFilter::end_build(TreeContext& context) {
  std::sort(keys_.begin(), keys_.end());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    distinct += i == 0 || keys_[i].first != keys_[i - 1].first ? 1 : 0;
  }
  table_.assign(distinct == 0 ? 0 : std::bit_ceil(distinct * 2), Slot{});
  numbers_.clear();
  numbers_.reserve(keys_.size());
  for (std::size_t i = 0; i < keys_.size();) {
    Slot slot{keys_[i].first, static_cast<std::uint32_t>(numbers_.size()), 0};
    for (; i < keys_.size() && keys_[i].first == slot.key; ++i) {
      numbers_.push_back(keys_[i].second);
      ++slot.count;
    }
    std::size_t at = slot_of(slot.key);
    while (table_[at].count != 0) {
      at = (at + 1) & (table_.size() - 1);
    }
    table_[at] = slot;
  }
  keys_.clear();
  keys_.shrink_to_fit();
  // Leaves without a tail, counted below each number: a node above one is never passed over,
  // so its verdict need not be learnt now.
  std::vector<std::uint32_t> untailed_before(nodes_.size() + 1, 0);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const bool untailed = nodes_[n]->is_leaf() && !has_tail_[n];
    untailed_before[n + 1] = untailed_before[n] + (untailed ? 1 : 0);
  }
  // Only nodes at or below an inner node with an expression matter: the filter is asked only
  // there (plain-text prefixes cost less than the question). In tree order, so that a node's
  // verdict is known before its children's (most are inferred from it: a child usually adds
  // plain text to its parent's prefix).
  std::vector<bool> below_expression(nodes_.size(), false);
  for (std::size_t n = 1; n < nodes_.size(); ++n) {
    const std::uint32_t parent = parents_[n];
    const bool expression_above =
        parent != 0 && (below_expression[parent] || !nodes_[parent]->expression().is_literal());
    below_expression[n] = expression_above;
    const bool asked = expression_above || !nodes_[n]->is_leaf();
    if (asked && untailed_before[ends_[n]] == untailed_before[n] &&
        !nodes_[n]->expression().verdict_known()) {
      nodes_[n]->settle(parent == 0 ? nullptr : nodes_[parent], context);
    }
  }
  // Only the build needs the tree's shape; lookups need the numbers and the counts.
  ends_ = {};
  parents_ = {};
  count_open();
  settled_at_ = context.settled();
  built_ = true;
}

void TailFilter::refresh(std::uint64_t settled) {
  if (unsettled_ == 0) {
    return;
  }
  if (settled - settled_at_ < std::max<std::size_t>(1, unsettled_ / 4)) {
    return;
  }
  count_open();
  settled_at_ = settled;
}

void TailFilter::count_open() {
  open_before_.assign(nodes_.size() + 1, 0);
  unsettled_ = 0;
  std::uint32_t open = 0;
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    open_before_[n] = open;
    if (n == 0) {
      continue;  // the root has no test of its own
    }
    const NodeExpression& expression = nodes_[n]->expression();
    if (!expression.verdict_known()) {
      ++unsettled_;
    }
    if (!expression.known_to_compile() || (nodes_[n]->is_leaf() && !has_tail_[n])) {
      ++open;
    }
  }
  open_before_[nodes_.size()] = open;
}

void TailFilter::begin_lookup(std::string_view value) {
  value_ = value;
  state_ = built_ && !table_.empty() ? State::kPending : State::kOff;
}

std::size_t TailFilter::slot_of(std::uint64_t key) const {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (table_.size() - 1);
}

void TailFilter::look_up(std::uint64_t key) {
  for (std::size_t at = slot_of(key);; at = (at + 1) & (table_.size() - 1)) {
    const Slot& slot = table_[at];
    if (slot.count == 0) {
      return;
    }
    if (slot.key == key) {
      candidates_.push_back(Run{key, slot.start, slot.count, 0});
      return;
    }
  }
}

void TailFilter::find_candidates() {
  candidates_.clear();
  const std::size_t folded_reach = longest(folded_lengths_);
  const std::size_t limit = std::min(value_.size(), longest(exact_lengths_ | folded_lengths_));
  std::uint64_t exact = kSeed;
  std::uint64_t folded = kSeed;
  for (std::size_t k = 1; k <= limit; ++k) {
    const auto byte = static_cast<unsigned char>(value_[value_.size() - k]);
    const std::uint64_t bit = std::uint64_t{1} << (k - 1);
    exact = step(exact, byte);
    if ((exact_lengths_ & bit) != 0) {
      look_up(key_of(exact, k, false));
    }
    if (k <= folded_reach) {
      if (byte >= 0x80) {
        state_ = State::kAll;  // may end a case variant of a letter: nothing is passed over
        return;
      }
      folded = step(folded, ascii_lower(byte));
      if ((folded_lengths_ & bit) != 0) {
        look_up(key_of(folded, k, true));
      }
    }
  }
  find_run_candidates();
  state_ = State::kReady;
}

void TailFilter::find_run_candidates() {
  // Where the run of each (tail length, class) starts, found once per lookup: the position, or
  // npos when the value is too short, or kUnknown when the run met a byte it cannot classify.
  constexpr std::size_t kUnknown = std::string_view::npos - 1;
  struct Found {
    std::uint32_t tail_length;
    std::uint32_t class_index;
    std::size_t start;
  };
  Found found[kMaxShapes];
  std::size_t found_count = 0;
  for (std::size_t s = 0; s < shapes_.size(); ++s) {
    const Shape& shape = shapes_[s];
    std::size_t start = std::string_view::npos;
    std::size_t f = 0;
    while (f < found_count && !(found[f].tail_length == shape.tail_length &&
                                found[f].class_index == shape.class_index)) {
      ++f;
    }
    if (f < found_count) {
      start = found[f].start;
    } else {
      if (value_.size() >= shape.tail_length) {
        const RunClass& run_class = classes_[shape.class_index];
        start = value_.size() - shape.tail_length;
        while (start > 0) {
          const auto byte = static_cast<unsigned char>(value_[start - 1]);
          if (byte >= 0x80) {
            if (run_class.negated) {
              start = kUnknown;
            }
            break;
          }
          if (((run_class.ascii[byte >> 6] >> (byte & 63)) & 1) == 0) {
            break;
          }
          --start;
        }
      }
      found[found_count++] = Found{shape.tail_length, shape.class_index, start};
    }
    if (start == kUnknown) {
      look_up(shape_key(s));
      continue;
    }
    const std::size_t end = value_.size() - shape.tail_length;
    if (start == std::string_view::npos || (!shape.allow_empty && start == end) ||
        start < shape.before_length) {
      continue;
    }
    look_up(run_key(s, hash_of(value_.substr(end)),
                    hash_of(value_.substr(start - shape.before_length, shape.before_length))));
  }
}

bool TailFilter::may_match_in(std::uint32_t first, std::uint32_t end, std::uint64_t single_key) {
  if (state_ == State::kPending) {
    find_candidates();
  }
  if (state_ != State::kReady || end >= open_before_.size() || first > end) {
    return true;
  }
  if (open_before_[end] != open_before_[first]) {
    return true;
  }
  if (single_key != 0) {
    // Every leaf in the range is in that key's run, when the value may end with its tail.
    for (const Run& run : candidates_) {
      if (run.key == single_key) {
        return true;
      }
    }
    return false;
  }
  bool found = false;
  for (Run& run : candidates_) {
    const std::uint32_t* begin = numbers_.data() + run.start;
    const std::uint32_t* stop = begin + run.count;
    const std::uint32_t* at = begin + run.cursor;
    if (at != begin && *(at - 1) >= first) {
      at = std::lower_bound(begin, at, first);  // an earlier range than the last one asked
    } else if (at != stop && *at < first) {
      // Galloping: the answer is usually close to the last one.
      const std::uint32_t* low = at;  // *low < first
      std::size_t step = 1;
      while (static_cast<std::size_t>(stop - low) > step && low[step] < first) {
        low += step;
        step *= 2;
      }
      at = std::lower_bound(low + 1, low + std::min(step + 1, static_cast<std::size_t>(stop - low)),
                            first);
    }
    run.cursor = static_cast<std::uint32_t>(at - begin);
    found = found || (at != stop && *at < end);
  }
  return found;
}

}  // namespace mavlen::regex_radix_tree

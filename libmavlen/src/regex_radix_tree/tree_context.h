#pragma once

// State a regex radix tree shares between all its nodes: where compile errors are reported, the
// bound on the memo of expressions compiled during lookups, and the tail filter (tail_filter.h).
//
// The memo: an expression that the ahead-of-time cache step did not compile (its budget ran out)
// is compiled when a lookup first tests it and then kept in its node, so later lookups do not
// compile it again. A MemoBudget bounds how many such expressions are kept (failed compilations
// included); once it is spent, further expressions are compiled for one test and discarded.
// First come, first kept: the prefixes tested by every lookup (the shallow ones) are tested first
// and so stay. Entries are given back when their node leaves the tree, its expression changes or
// the tree is dropped. One budget may be shared by all the trees of a router, which bounds the
// router as a whole. An expression of a short pattern costs about 6 KiB once used, so the default
// of 4096 entries bounds a memo at about 25 MiB.
//
// Thread safety: none. The memo is written during lookups, so a tree, its context and its budget
// belong to one thread at a time (each router lives on one worker thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "regex_radix_tree/tail_filter.h"

namespace mavlen::regex_radix_tree {

// Receives the text of an error-level record, for example "Cannot create regex: missing ): ^(a".
using ErrorLog = std::function<void(std::string_view message)>;

class MemoBudget {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 4096;

  explicit MemoBudget(std::uint64_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Reserves one entry; false when the budget is spent.
  bool take() {
    if (used_ >= capacity_) {
      return false;
    }
    ++used_;
    return true;
  }

  void release(std::uint64_t n) { used_ = n > used_ ? 0 : used_ - n; }

  std::uint64_t used() const { return used_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
};

struct TreeOptions {
  static constexpr std::uint64_t kDefaultMemoCapacity = MemoBudget::kDefaultCapacity;

  // A budget shared with other trees (and with clones of this tree). When null, the tree has a
  // budget of its own with `memo_capacity` entries (0 disables the memo).
  std::shared_ptr<MemoBudget> shared_memo;
  std::uint64_t memo_capacity = kDefaultMemoCapacity;
  ErrorLog error_log;  // empty: errors are dropped
};

class TreeContext {
 public:
  explicit TreeContext(TreeOptions options)
      : options_(std::move(options)),
        memo_(options_.shared_memo ? options_.shared_memo
                                   : std::make_shared<MemoBudget>(options_.memo_capacity)) {}

  const TreeOptions& options() const { return options_; }

  void log_error(std::string_view message) const {
    if (options_.error_log) {
      options_.error_log(message);
    }
  }

  // Verdicts (compiles or not) settled by tests and the cache step, counted for the tail filter.
  void note_settled() { ++settled_; }
  std::uint64_t settled() const { return settled_; }
  TailFilter& tails() { return tails_; }

  bool take_memo_slot() { return memo_->take(); }
  void release_memo_slots(std::uint64_t n) { memo_->release(n); }
  std::uint64_t memo_used() const { return memo_->used(); }

 private:
  TreeOptions options_;
  std::shared_ptr<MemoBudget> memo_;
  std::uint64_t settled_ = 0;
  TailFilter tails_;
};

}  // namespace mavlen::regex_radix_tree

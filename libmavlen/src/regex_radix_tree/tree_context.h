#pragma once

// State a regex radix tree shares between all its nodes: where compile errors are reported, and
// the bound on the memo of expressions compiled during lookups.
//
// The memo: an expression that the ahead-of-time cache step did not compile (its budget ran out)
// is compiled when a lookup first tests it and then kept in its node, so later lookups do not
// compile it again. At most `memo_capacity` expressions are kept per tree (failed compilations
// included); once the memo is full, further expressions are compiled for one test and discarded.
// First come, first kept: the prefixes tested by every lookup (the shallow ones) are tested first
// and so stay. Entries are released when their node leaves the tree or its expression changes.
//
// Thread safety: none. The memo is written during lookups, so a tree and its context belong to
// one thread at a time (each router lives on one worker thread).

#include <cstdint>
#include <functional>
#include <string_view>

namespace mavlen::regex_radix_tree {

// Receives the text of an error-level record, for example "Cannot create regex: missing ): ^(a".
using ErrorLog = std::function<void(std::string_view message)>;

struct TreeOptions {
  // Default bound of the lookup memo, in expressions. An expression of a short prefix costs a few
  // kilobytes, so the default bounds the memo at some tens of megabytes in the worst case.
  static constexpr std::uint64_t kDefaultMemoCapacity = 4096;

  std::uint64_t memo_capacity = kDefaultMemoCapacity;  // 0 disables the memo
  ErrorLog error_log;                                  // empty: errors are dropped
};

class TreeContext {
 public:
  explicit TreeContext(TreeOptions options) : options_(std::move(options)) {}

  const TreeOptions& options() const { return options_; }

  void log_error(std::string_view message) const {
    if (options_.error_log) {
      options_.error_log(message);
    }
  }

  // Reserves one memo entry; false when the memo is full.
  bool take_memo_slot() {
    if (memo_used_ >= options_.memo_capacity) {
      return false;
    }
    ++memo_used_;
    return true;
  }

  void release_memo_slots(std::uint64_t n) { memo_used_ = n > memo_used_ ? 0 : memo_used_ - n; }

  std::uint64_t memo_used() const { return memo_used_; }

 private:
  TreeOptions options_;
  std::uint64_t memo_used_ = 0;
};

}  // namespace mavlen::regex_radix_tree

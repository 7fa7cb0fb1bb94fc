#pragma once

// The compiled expression of one tree node or leaf: "^" + prefix for a node, "^" + prefix + "$"
// for a leaf, built with the node's case flag. It comes either from the ahead-of-time cache step
// (`compiled`, shared with clones) or from the lookup memo (`memo`, never copied to a clone).
// A prefix that is plain text (literal_pattern.h) is tested by comparing text instead; the cache
// step still counts it against its budget, so the budget keeps its meaning.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mavlen::regex_radix_tree {

class TreeContext;

enum class Anchoring {
  kStart,        // "^" + text: the value must start with a match
  kStartAndEnd,  // "^" + text + "$": the whole value must match
};

// Compiles the anchored form of `text` (UTF-8, errors not logged by RE2). Never null; the result
// may hold a compile error (check ok()). A text ending in a backslash that escapes nothing is
// compiled without the end anchor so that it is rejected instead of escaping the anchor.
std::shared_ptr<const re2::RE2> compile_anchored(std::string_view text, Anchoring anchoring,
                                                 bool ignore_case);

class NodeExpression {
 public:
  NodeExpression() = default;
  // `text` and `ignore_case` are those later passed to matches() and cache().
  NodeExpression(std::string_view text, bool ignore_case);

  // Is-match of the node for `value`: an unanchored search with the anchored expression. Uses the
  // cached expression, else the memo, else compiles one (kept in the memo when it has room). An
  // expression that does not compile never matches and is logged each time it is tested.
  bool matches(std::string_view value, std::string_view text, Anchoring anchoring,
               bool ignore_case, TreeContext& context);

  // The cache step for this node: with a budget left, compiles the expression into `compiled`
  // (replacing an earlier one) and returns budget - 1, or budget when it does not compile (logged).
  std::uint64_t cache(std::uint64_t budget, std::string_view text, Anchoring anchoring,
                      bool ignore_case, TreeContext& context);

  // Drops both expressions: the case flag they were built with changed to `ignore_case`.
  void reset(std::string_view text, bool ignore_case, TreeContext& context);

  // Memo entries held (0 or 1).
  std::uint64_t memo_count() const { return memo_ ? 1 : 0; }

  // Whether the cache step prepared this expression.
  bool has_compiled() const { return compiled_ != nullptr || literal_cached_; }

  // Copy for a clone: the cached expression is shared, the memo is not carried over.
  NodeExpression clone() const;

 private:
  enum class Literal : std::uint8_t {
    kNone,       // not plain text: RE2 decides
    kSame,       // plain text equal to the pattern text itself
    kUnescaped,  // plain text held in literal_ (the pattern had escapes)
  };

  void classify(std::string_view text, bool ignore_case);

  std::shared_ptr<const re2::RE2> compiled_;
  std::shared_ptr<const re2::RE2> memo_;
  Literal literal_kind_ = Literal::kNone;
  bool literal_cached_ = false;
  std::string literal_;
};

}  // namespace mavlen::regex_radix_tree

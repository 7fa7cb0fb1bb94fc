#pragma once

// The compiled expression of one tree node or leaf: "^" + prefix for a node, "^" + prefix + "$"
// for a leaf, built with the node's case flag. It comes either from the ahead-of-time cache step
// (`compiled`, shared with clones) or from the lookup memo (`memo`, never copied to a clone).
// A prefix that is plain text (literal_pattern.h) is tested by comparing text instead; the cache
// step still counts it against its budget, so the budget keeps its meaning.
//
// Known verdict: once the expression has been compiled (by the cache step or by a test), the
// node remembers whether it compiles. An expression known to compile whose literal head
// (literal_pattern.h) the value does not begin with cannot match, and is answered false without
// RE2. In the same way, a leaf's expression known to compile whose literal tail (literal_tail)
// the value does not end with cannot match. One not yet compiled is always tested, so a pattern
// that does not compile is still reported at every test, as before.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "regex_radix_tree/literal_pattern.h"

namespace re2 {
class RE2;
}

namespace mavlen::regex_radix_tree {

class RegexTreeNode;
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
  // `head_matched`: the caller already found that `value` begins with the whole literal head,
  // which settles a plain-text prefix without reading its text again.
  bool matches(std::string_view value, std::string_view text, Anchoring anchoring, bool ignore_case,
               TreeContext& context, bool head_matched = false);

  // The cache step for this node: with a budget left, compiles the expression into `compiled`
  // (replacing an earlier one) and returns budget - 1, or budget when it does not compile (logged).
  std::uint64_t cache(std::uint64_t budget, std::string_view text, Anchoring anchoring,
                      bool ignore_case, TreeContext& context);

  // Learns whether the expression compiles, when that is not known yet. Without compiling when
  // `parent` (the tree node above, or null) has the same case flag, is known to compile with a
  // known program size, and `text` is its prefix followed by plain text (literal_text syntax):
  // the parent's prefix ends where the tree may cut a pattern, so nothing it holds is left open
  // for the plain text to change, which only adds a few instructions per byte; the sum is kept
  // far below RE2's program limit. Else compiles it once (see RegexTreeNode::settle).
  void settle(std::string_view text, Anchoring anchoring, bool ignore_case,
              const RegexTreeNode* parent, TreeContext& context);

  // Drops both expressions: the case flag they were built with changed to `ignore_case`.
  void reset(std::string_view text, bool ignore_case, TreeContext& context);

  // Memo entries held (0 or 1).
  std::uint64_t memo_count() const { return memo_ ? 1 : 0; }

  // Whether the cache step prepared this expression.
  bool has_compiled() const { return compiled_ != nullptr || literal_cached_; }

  // Whether the pattern is plain text (its own literal head).
  bool is_literal() const { return literal_kind_ != Literal::kNone; }

  // Whether this expression is known to compile (plain text always does).
  bool known_to_compile() const { return verdict_ == Verdict::kCompiles; }

  // Whether a compilation has settled if this expression compiles (either way).
  bool verdict_known() const { return verdict_ != Verdict::kUnknown; }

  // The literal text every whole-value match ("^" + text + "$") ends with: the text itself when it
  // is plain text, else its literal tail; empty when there is none. Case-insensitive tails are
  // lower case. `text` is the one passed to matches().
  std::string_view whole_value_tail(std::string_view text) const {
    switch (literal_kind_) {
      case Literal::kSame:
        return text;
      case Literal::kUnescaped:
        return literal_;
      case Literal::kNone:
        break;
    }
    return tail_;
  }

  // The literal text every match begins with (literal_head), or null when there is none to rely
  // on. Case-insensitive heads are lower case.
  const std::string* head() const { return head_ ? &*head_ : nullptr; }

  // True when the expression is known to compile and `value` cannot match it: the value does not
  // begin with the literal head. Needs no RE2 and logs nothing.
  bool excludes(std::string_view value, bool ignore_case) const {
    return verdict_ == Verdict::kCompiles && head_ && !may_begin_with(value, *head_, ignore_case);
  }

  // True when the expression is known to compile and `value` cannot match its whole-value form
  // ("^" + text + "$"): the value does not end with the literal tail. Needs no RE2.
  bool excludes_end(std::string_view value, bool ignore_case) const {
    return verdict_ == Verdict::kCompiles && !tail_.empty() &&
           !may_end_with(value, tail_, ignore_case);
  }

  // Copy for a clone: the cached expression is shared, the memo is not carried over.
  NodeExpression clone() const;

 private:
  enum class Literal : std::uint8_t {
    kNone,       // not plain text: RE2 decides
    kSame,       // plain text equal to the pattern text itself
    kUnescaped,  // plain text held in literal_ (the pattern had escapes)
  };

  enum class Verdict : std::uint8_t { kUnknown, kCompiles, kFails };

  void classify(std::string_view text, bool ignore_case);
  // Records whether `regex` compiled; a first verdict is counted in the context.
  void note(const re2::RE2& regex, TreeContext& context);

  // The small members every test reads come first.
  Literal literal_kind_ = Literal::kNone;
  bool literal_cached_ = false;
  Verdict verdict_ = Verdict::kUnknown;
  // Instructions of the compiled program once known to compile (an upper bound when inferred);
  // 0 when not known (plain text is never compiled).
  std::uint32_t program_size_ = 0;
  std::optional<std::string> head_;
  // literal_tail of the text, empty when there is none (or nothing to rely on): every whole-value
  // match ends with it.
  std::string tail_;
  std::shared_ptr<const re2::RE2> compiled_;
  std::shared_ptr<const re2::RE2> memo_;
  std::string literal_;
};

}  // namespace mavlen::regex_radix_tree

#include "regex_radix_tree/node_expression.h"

#include <re2/re2.h>

#include <string>

#include "regex_radix_tree/common_prefix.h"
#include "regex_radix_tree/literal_pattern.h"
#include "regex_radix_tree/regex_tree_node.h"
#include "regex_radix_tree/tree_context.h"
#include "text/regex_options.h"

namespace mavlen::regex_radix_tree {
namespace {

// Bounds for a verdict inferred from the node above (NodeExpression::settle): instructions that
// plain text may add (a byte is one instruction, a case-folded character outside ASCII a few; the
// end anchor one more), and the program size up to which inference is used, far below what RE2
// compiles with its default memory budget (about 87,000 instructions).
constexpr std::uint64_t kInferredCostFixed = 8;
constexpr std::uint64_t kInferredCostPerByte = 16;
constexpr std::uint64_t kInferredProgramLimit = 20000;

void log_compile_error(const re2::RE2& regex, TreeContext& context) {
  context.log_error("Cannot create regex: " + regex.error());
}

bool search(const re2::RE2& regex, std::string_view value) {
  return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), regex);
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_anchored(std::string_view text, Anchoring anchoring,
                                                 bool ignore_case) {
  std::string expression;
  expression.reserve(text.size() + 2);
  expression += '^';
  expression += text;
  if (anchoring == Anchoring::kStartAndEnd && !ends_with_dangling_escape(text)) {
    expression += '$';
  }
  re2::RE2::Options options = text::regex_options();
  options.set_case_sensitive(!ignore_case);
  return std::make_shared<const re2::RE2>(expression, options);
}

NodeExpression::NodeExpression(std::string_view text, bool ignore_case) {
  classify(text, ignore_case);
}

void NodeExpression::classify(std::string_view text, bool ignore_case) {
  auto literal = literal_text(text, ignore_case);
  literal_.clear();
  verdict_ = literal ? Verdict::kCompiles : Verdict::kUnknown;
  program_size_ = 0;
  if (!literal) {
    literal_kind_ = Literal::kNone;
  } else if (*literal == text) {
    literal_kind_ = Literal::kSame;
  } else {
    literal_kind_ = Literal::kUnescaped;
    literal_ = std::move(*literal);
  }
  head_ = literal_head(text, ignore_case);
  tail_.clear();
  if (!literal && !ends_with_dangling_escape(text)) {
    // Only whole-value tests use it, and only when "$" is really appended (compile_anchored).
    if (auto tail = literal_tail(text, ignore_case)) {
      tail_ = std::move(*tail);
    }
  }
}

void NodeExpression::note(const re2::RE2& regex, TreeContext& context) {
  if (verdict_ == Verdict::kUnknown) {
    context.note_settled();
  }
  verdict_ = regex.ok() ? Verdict::kCompiles : Verdict::kFails;
  program_size_ = regex.ok() ? static_cast<std::uint32_t>(regex.ProgramSize()) : 0;
}

bool NodeExpression::matches(std::string_view value, std::string_view text, Anchoring anchoring,
                             bool ignore_case, TreeContext& context, bool head_matched) {
  if (literal_kind_ != Literal::kNone) {
    // Plain text is its own head: once the value is known to begin with it, only the length
    // remains to compare for the whole-value test.
    const std::string_view literal = literal_kind_ == Literal::kSame ? text : literal_;
    if (head_matched) {
      return anchoring == Anchoring::kStart || value.size() == literal.size();
    }
    return anchoring == Anchoring::kStart ? value.starts_with(literal) : value == literal;
  }
  const auto excluded = [&] {
    return excludes(value, ignore_case) ||
           (anchoring == Anchoring::kStartAndEnd && excludes_end(value, ignore_case));
  };
  if (excluded()) {
    return false;
  }
  if (compiled_) {
    return search(*compiled_, value);
  }
  if (!memo_) {
    auto regex = compile_anchored(text, anchoring, ignore_case);
    note(*regex, context);
    if (excluded()) {
      // Known to compile now, and this value cannot match: the expression did not have to run,
      // so it takes no memo slot (slots go to expressions that run; a later value that passes
      // the head and tail compiles it then).
      return false;
    }
    if (!context.take_memo_slot()) {
      if (!regex->ok()) {
        log_compile_error(*regex, context);
        return false;
      }
      return search(*regex, value);
    }
    memo_ = std::move(regex);
  }
  if (!memo_->ok()) {
    log_compile_error(*memo_, context);
    return false;
  }
  return search(*memo_, value);
}

std::uint64_t NodeExpression::cache(std::uint64_t budget, std::string_view text,
                                    Anchoring anchoring, bool ignore_case, TreeContext& context) {
  if (budget == 0) {
    return 0;
  }
  if (literal_kind_ != Literal::kNone) {
    literal_cached_ = true;
    return budget - 1;
  }
  if (memo_) {
    // Built from the same text and flag: promote it instead of compiling again.
    if (!memo_->ok()) {
      log_compile_error(*memo_, context);
      return budget;
    }
    compiled_ = std::move(memo_);
    memo_.reset();
    context.release_memo_slots(1);
    return budget - 1;
  }
  auto regex = compile_anchored(text, anchoring, ignore_case);
  note(*regex, context);
  if (!regex->ok()) {
    log_compile_error(*regex, context);
    return budget;
  }
  compiled_ = std::move(regex);
  return budget - 1;
}

void NodeExpression::settle(std::string_view text, Anchoring anchoring, bool ignore_case,
                            const RegexTreeNode* parent, TreeContext& context) {
  if (verdict_ != Verdict::kUnknown) {
    return;
  }
  if (parent != nullptr && parent->ignore_case() == ignore_case) {
    const NodeExpression& above = parent->expression();
    const std::string_view parent_text = parent->prefix();
    if (above.verdict_ == Verdict::kCompiles && above.program_size_ > 0 &&
        text.starts_with(parent_text)) {
      const std::string_view rest = text.substr(parent_text.size());
      const std::uint64_t size =
          above.program_size_ + kInferredCostFixed + kInferredCostPerByte * rest.size();
      if (size <= kInferredProgramLimit && literal_text(rest, false).has_value()) {
        verdict_ = Verdict::kCompiles;
        program_size_ = static_cast<std::uint32_t>(size);
        context.note_settled();
        return;
      }
    }
  }
  note(*compile_anchored(text, anchoring, ignore_case), context);
}

void NodeExpression::reset(std::string_view text, bool ignore_case, TreeContext& context) {
  context.release_memo_slots(memo_count());
  memo_.reset();
  compiled_.reset();
  literal_cached_ = false;
  classify(text, ignore_case);
}

NodeExpression NodeExpression::clone() const {
  NodeExpression copy;
  copy.compiled_ = compiled_;
  copy.literal_kind_ = literal_kind_;
  copy.literal_cached_ = literal_cached_;
  copy.verdict_ = verdict_;
  copy.program_size_ = program_size_;
  copy.literal_ = literal_;
  copy.head_ = head_;
  copy.tail_ = tail_;
  return copy;
}

}  // namespace mavlen::regex_radix_tree

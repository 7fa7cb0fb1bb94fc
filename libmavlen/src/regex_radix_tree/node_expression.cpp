#include "regex_radix_tree/node_expression.h"

#include <re2/re2.h>

#include <optional>
#include <string>

#include "regex_radix_tree/common_prefix.h"
#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {
namespace {

void log_compile_error(const re2::RE2& regex, TreeContext& context) {
  context.log_error("Cannot create regex: " + regex.error());
}

bool search(const re2::RE2& regex, std::string_view value) {
  return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), regex);
}

// The text `text` stands for when it is plain literal text: every character is either an ordinary
// character or one of the punctuation characters escaped by a backslash. Nothing when the text
// holds any other syntax, a byte outside ASCII, or (when matching ignores case) a letter whose
// case folding reaches beyond ASCII ("k" matches the Kelvin sign, "s" the long s).
std::optional<std::string> literal_text(std::string_view text, bool ignore_case) {
  static constexpr std::string_view kMeta = ".+*?()|[]{}^$";
  static constexpr std::string_view kEscapable = "\\.+*?()|[]{}^$#&-~";
  std::string literal;
  literal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size() || kEscapable.find(text[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      c = text[++i];
    } else if (kMeta.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return std::nullopt;
    }
    if (ignore_case) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == 'k' || lower == 's') {
        return std::nullopt;
      }
      c = lower;
    }
    literal += c;
  }
  return literal;
}

bool starts_with_literal(std::string_view value, std::string_view literal, bool ignore_case) {
  if (value.size() < literal.size()) {
    return false;
  }
  if (!ignore_case) {
    return value.starts_with(literal);
  }
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != literal[i]) {
      return false;
    }
  }
  return true;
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
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  return std::make_shared<const re2::RE2>(expression, options);
}

bool NodeExpression::matches(std::string_view value, std::string_view text, Anchoring anchoring,
                             bool ignore_case, TreeContext& context) {
  // A node whose prefix is plain text is a prefix test: no expression to compile or run. Leaves
  // (anchored at both ends) always hold a marker group, so they never take this path.
  if (anchoring == Anchoring::kStart) {
    if (literal_state_ == Literal::kUnknown) {
      auto literal = literal_text(text, ignore_case);
      literal_state_ = literal ? Literal::kYes : Literal::kNo;
      literal_ = literal ? std::move(*literal) : std::string();
    }
    if (literal_state_ == Literal::kYes) {
      return starts_with_literal(value, literal_, ignore_case);
    }
  }
  if (compiled_) {
    return search(*compiled_, value);
  }
  if (!memo_) {
    auto regex = compile_anchored(text, anchoring, ignore_case);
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
  if (!regex->ok()) {
    log_compile_error(*regex, context);
    return budget;
  }
  compiled_ = std::move(regex);
  return budget - 1;
}

void NodeExpression::reset(TreeContext& context) {
  context.release_memo_slots(memo_count());
  memo_.reset();
  compiled_.reset();
  literal_state_ = Literal::kUnknown;
  literal_.clear();
}

NodeExpression NodeExpression::clone() const {
  NodeExpression copy;
  copy.compiled_ = compiled_;
  copy.literal_state_ = literal_state_;
  copy.literal_ = literal_;
  return copy;
}

}  // namespace mavlen::regex_radix_tree

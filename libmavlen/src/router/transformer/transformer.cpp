/*
 * Dispatches a prepared transformer to the code that performs it, and chains several by feeding
 * each result to the next. The chain starts from a copy of the value, so an empty list returns it
 * unchanged.
 */
#include "router/transformer/transformer.h"

#include "router/transformer/word_case.h"
#include "text/unicode_case.h"

namespace mavlen::router::transformer {
namespace {

// std::visit picks the overload by the alternative held, so a kind added to the variant does not
// compile until it is handled here.
struct Applier {
  std::string_view value;

  std::string operator()(const Camelize&) const { return camelize(value); }
  std::string operator()(const Dasherize&) const { return dasherize(value); }
  std::string operator()(const Lowercase&) const { return text::to_lower(value); }
  std::string operator()(const Replace& replace) const { return replace.apply(value); }
  std::string operator()(const Slice& slice) const { return slice.apply(value); }
  std::string operator()(const Underscorize&) const { return underscorize(value); }
  std::string operator()(const Uppercase&) const { return text::to_upper(value); }
};

}  // namespace

std::string apply_transformer(const PreparedTransformer& transformer, std::string_view value) {
  return std::visit(Applier{value}, transformer);
}

std::string apply_transformers(const std::vector<PreparedTransformer>& transformers,
                               std::string_view value) {
  std::string result(value);
  for (const PreparedTransformer& transformer : transformers) {
    // The new string is complete before the assignment replaces the one it was read from.
    result = apply_transformer(transformer, result);
  }
  return result;
}

}  // namespace mavlen::router::transformer

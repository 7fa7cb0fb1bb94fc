#pragma once

// Prepared transformers: the transformations a marker value goes through before it is
// substituted into an output text. They are built from the rule model by
// prepare_transformer and applied in the order of the marker's list, each on the previous
// result.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "router/transformer/replace.h"
#include "router/transformer/slice.h"

namespace mavlen::router::transformer {

// The kinds without options. Their behaviour: Lowercase and Uppercase are the full Unicode case
// mappings of the whole value; Camelize, Dasherize and Underscorize are in word_case.h.
struct Camelize {
  bool operator==(const Camelize&) const = default;
};
struct Dasherize {
  bool operator==(const Dasherize&) const = default;
};
struct Lowercase {
  bool operator==(const Lowercase&) const = default;
};
struct Underscorize {
  bool operator==(const Underscorize&) const = default;
};
struct Uppercase {
  bool operator==(const Uppercase&) const = default;
};

using PreparedTransformer =
    std::variant<Camelize, Dasherize, Lowercase, Replace, Slice, Underscorize, Uppercase>;

// One transformer applied to `value`.
std::string apply_transformer(const PreparedTransformer& transformer, std::string_view value);

// `transformers` applied in order, each on the previous result.
std::string apply_transformers(const std::vector<PreparedTransformer>& transformers,
                               std::string_view value);

}  // namespace mavlen::router::transformer

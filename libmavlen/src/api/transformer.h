#pragma once

#include <map>
#include <optional>
#include <string>

#include "router/transformer/transformer.h"

namespace mavlen::api {

// A transformation applied to a captured marker value before it is substituted into an
// output text. Both fields come straight from the rules JSON; an unknown `type` or missing
// options make the transformer a no-op when it is prepared.
struct Transformer {
  std::optional<std::string> type;
  std::optional<std::map<std::string, std::string>> options;

  bool operator==(const Transformer&) const = default;
};

// Builds the transformer `transformer` describes, or nothing when it is to be ignored: an absent
// or unknown `type`; "replace" without both options "something" and "with"; "slice" without
// both options "from" and "to". A slice's "from" that is not an unsigned decimal number (an
// optional "+", then digits, within 64 bits) reads as 0; such a "to" reads as absent.
std::optional<router::transformer::PreparedTransformer> prepare_transformer(
    const Transformer& transformer);

}  // namespace mavlen::api

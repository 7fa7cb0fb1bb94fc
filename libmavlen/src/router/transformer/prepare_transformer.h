#pragma once

// Turns a rule's transformer description into the transformer the router applies. The rule model
// (api/) only describes transformers; building them belongs to the router, so the dependency
// runs one way: router -> api.

#include <optional>

#include "api/transformer.h"
#include "router/transformer/transformer.h"

namespace mavlen::router::transformer {

// Builds the transformer `transformer` describes, or nothing when it is to be ignored: an absent
// or unknown `type`; "replace" without both options "something" and "with"; "slice" without
// both options "from" and "to". A slice's "from" that is not an unsigned decimal number (an
// optional "+", then digits, within 64 bits) reads as 0; such a "to" reads as absent.
std::optional<PreparedTransformer> prepare_transformer(const api::Transformer& transformer);

}  // namespace mavlen::router::transformer

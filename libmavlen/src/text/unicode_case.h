#pragma once

// Full Unicode case mapping for the engine. Lower-casing sits on hot paths (normalisation of
// requests under the ignore-case settings), so pure-ASCII input takes a fast path that never
// reaches ICU. Input is expected to be UTF-8; ill-formed sequences never cause out-of-bounds
// reads and are replaced by U+FFFD in the output.

#include <string>
#include <string_view>

namespace mavlen::text {

// Full lower-case mapping (root locale): a capital sigma at the end of a word becomes the final
// small sigma.
std::string to_lower(std::string_view text);

// Full upper-case mapping (root locale): one character may become several (sharp s to "SS").
std::string to_upper(std::string_view text);

}  // namespace mavlen::text

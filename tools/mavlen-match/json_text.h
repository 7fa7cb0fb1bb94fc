#pragma once

// Re-indenting a compact JSON text for people (strings are written with base::append_quoted).

#include <string>
#include <string_view>

namespace mavlen_match {

// `json` indented by two blanks per level, one member or element per line. Text outside
// strings is re-spaced; strings are copied unchanged. Input that is not JSON comes out
// re-spaced but otherwise as it went in.
std::string PrettyJson(std::string_view json);

}  // namespace mavlen_match

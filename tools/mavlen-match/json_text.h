#pragma once

// The little JSON mavlen-match needs: writing strings, and re-indenting a compact JSON text.

#include <string>
#include <string_view>

namespace mavlen_match {

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped
// (\b \f \n \r \t, others as \u00xx), everything else as it is.
void AppendJsonString(std::string& out, std::string_view s);

// `json` indented by two blanks per level, one member or element per line. Text outside
// strings is re-spaced; strings are copied unchanged. Input that is not JSON comes out
// re-spaced but otherwise as it went in.
std::string PrettyJson(std::string_view json);

}  // namespace mavlen_match

#pragma once

// Patterns that are plain text. Most tree prefixes are escaped literal text (only markers bring
// groups), and testing "^" + literal is a starts-with test, "^" + literal + "$" an equality
// test: no expression needs to be compiled for them.

#include <optional>
#include <string>
#include <string_view>

namespace mavlen::regex_radix_tree {

// The text `pattern` matches when it matches exactly one text under RE2's UTF-8 syntax with the
// given case flag; nullopt when it may match anything else or may not compile. Recognised: valid
// UTF-8 without meta characters (\ . + * ? ( ) | [ ] { } ^ $), where a backslash may escape one
// ASCII punctuation character other than "_". Case-insensitive patterns qualify only when they
// contain no letters at all and are plain ASCII, since case folding reaches beyond ASCII ("k"
// also matches the Kelvin sign).
std::optional<std::string> literal_text(std::string_view pattern, bool ignore_case);

}  // namespace mavlen::regex_radix_tree

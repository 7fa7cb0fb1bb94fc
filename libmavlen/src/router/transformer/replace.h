#pragma once

#include <string>
#include <string_view>

namespace mavlen::router::transformer {

// Replaces every occurrence of `something` in `text`, scanning left to right without overlap,
// by `with`; replaced text is not scanned again. An empty `something` matches before every
// character and at the end, so `with` is inserted there (characters are UTF-8 characters, so
// the result never splits one; each ill-formed byte counts as a character).
std::string replace_all(std::string_view text, std::string_view something, std::string_view with);

// The replace transformer.
struct Replace {
  std::string something;
  std::string with;

  std::string apply(std::string_view value) const { return replace_all(value, something, with); }

  bool operator==(const Replace&) const = default;
};

}  // namespace mavlen::router::transformer

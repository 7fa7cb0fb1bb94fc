/*
 * Builds the replaced text in a fresh string, leaving the input views untouched.
 */
#include "router/transformer/replace.h"

#include "router/transformer/utf8.h"

namespace mavlen::router::transformer {

std::string replace_all(std::string_view text, std::string_view something, std::string_view with) {
  std::string out;
  if (something.empty()) {
    // Counting bytes as characters gives an upper bound: "ab" with "-" reserves 2 + 3 * 1 = 5 for
    // "-a-b-".
    out.reserve(text.size() + (text.size() + 1) * with.size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = utf8_char_length(text, at);
      out.append(with);
      out.append(text.substr(at, length));
      at += length;
    }
    out.append(with);
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at = text.find(something); at != std::string_view::npos;
       at = text.find(something, start)) {
    out.append(text.substr(start, at - start));
    out.append(with);
    // Resuming after the match rules out overlap: in "aaa", replacing "aa" by "b" gives "ba".
    start = at + something.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace mavlen::router::transformer

#pragma once

// Text helpers shared by request normalisation and route compilation: percent-encoding with the
// engine's two byte sets, and the sorted query text that makes query strings comparable.

#include <map>
#include <string>
#include <string_view>

namespace mavlen::http {

// Which bytes percent-encoding replaces by "%XX" (upper-case hex).
enum class EncodeSet {
  // Bytes 0x00..0x1F, 0x7F and every byte of 0x80 or above (each byte of a multi-byte character).
  kControl,
  // The control set plus space, '"', '#', '<' and '>'.
  kQuery,
};

// `text` with every byte of `set` written as "%XX"; all other bytes are kept.
std::string percent_encode(std::string_view text, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// Parses `query` (without "?") as application/x-www-form-urlencoded: pieces split on "&" (empty
// ones skipped), name and value split at the first "=", "+" read as space, percent-decoded, and
// bytes that are not UTF-8 replaced by U+FFFD. Names are ordered byte-wise; a repeated name
// keeps its last value.
std::map<std::string, std::string> parse_query_pairs(std::string_view query);

// Appends one query parameter: the name encoded with the query set and, when the value is not
// empty, "=" and the value encoded with the query set.
void append_query_parameter(std::string& out, std::string_view name, std::string_view value);

// The sorted query text: the pairs of parse_query_pairs written with append_query_parameter and
// joined by "&". "b=2&a=1" gives "a=1&b=2"; empty means there is no query.
std::string sorted_query_text(std::string_view query);

}  // namespace mavlen::http

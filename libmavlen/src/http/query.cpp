/*
 * Turns a raw query string into a canonical text. The query is cut into pieces, each name and
 * value is form-decoded and then repaired to valid UTF-8, and a map sorts the pairs and drops
 * repeated names before they are percent-encoded again. The encoder is also usable alone and picks
 * one of two byte tables built at compile time, so the functions share only constant data.
 */
#include "http/query.h"

#include <array>
#include <cstdint>

#include "text/hex.h"

namespace mavlen::http {

namespace {

constexpr std::array<bool, 256> make_set(bool query) {
  std::array<bool, 256> set{};
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) set[c] = c <= 0x1F || c >= 0x7F;
  if (query) {
    for (unsigned char c : {' ', '"', '#', '<', '>'}) set[c] = true;
  }
  return set;
}

constexpr std::array<bool, 256> kControlBytes = make_set(false);
constexpr std::array<bool, 256> kQueryBytes = make_set(true);

using text::hex_value;

// Percent-decoding of a form value: "%" followed by two hex digits is one byte, any other "%"
// stays; "+" is a space.
std::string form_decode(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A"; the two digits are skipped here and the "%" by the
      // loop's own step.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// UTF-8 decoding with replacement: every maximal ill-formed subpart becomes U+FFFD, as the
// WHATWG encoding standard's decoder does. Well-formed input is returned unchanged.
std::string utf8_lossy(std::string text) {
  // Pure ASCII needs no repair, so such a text is handed back without building a second string.
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  // Continuation bytes still missing from the current sequence; 0 means the next byte starts a new
  // one.
  std::size_t needed = 0;
  std::size_t start = 0;  // first byte of the sequence in progress
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (needed == 0) {
      start = i;
      ++i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // These leads narrow the range of the second byte only: E0 and F0 to refuse overlong
        // forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it may start the next sequence.
      needed = 0;
      lower = 0x80;
      upper = 0xBF;
      // One mark stands for the whole broken prefix: E2 82 41 gives U+FFFD, then "A" is read
      // afresh.
      out += kReplacement;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    ++i;
    if (--needed == 0) out.append(text, start, i - start);
  }
  // The text ended inside a sequence, whose bytes have not been written yet.
  if (needed != 0) out += kReplacement;
  return out;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::array<bool, 256>& bytes = set == EncodeSet::kQuery ? kQueryBytes : kControlBytes;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char would index outside the table.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!bytes[c]) continue;
    // Bytes that need no escape are copied as one run: "a b" appends "a", "%20", then "b" after
    // the loop.
    out.append(text.data() + run, i - run);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set);
  return out;
}

std::map<std::string, std::string> parse_query_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
    // value. Repeats are found on decoded names: "a=1&%61=2" keeps only "2".
    std::string name = utf8_lossy(form_decode(piece.substr(0, eq)));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : utf8_lossy(form_decode(piece.substr(eq + 1)));
    pairs.insert_or_assign(std::move(name), std::move(value));
  }
  return pairs;
}

void append_query_parameter(std::string& out, std::string_view name, std::string_view value) {
  append_percent_encoded(out, name, EncodeSet::kQuery);
  // "a" and "a=" are therefore both written as "a".
  if (!value.empty()) {
    out += '=';
    append_percent_encoded(out, value, EncodeSet::kQuery);
  }
}

std::string sorted_query_text(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  // Every parameter is followed by "&" and the last one dropped, so a pair with an empty name
  // and value still leaves its separator.
  for (const auto& [name, value] : parse_query_pairs(query)) {
    append_query_parameter(out, name, value);
    out += '&';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace mavlen::http

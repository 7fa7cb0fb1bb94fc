/*
 * Maps a rule's textual transformer description to one alternative of the PreparedTransformer
 * variant. The type string is compared exactly, case included; the two kinds with options look
 * them up by key and copy the strings or parse the numbers, so the result keeps no reference to
 * the rule. Each failure comes out as an empty optional, without a reason.
 */
#include "router/transformer/prepare_transformer.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace mavlen::router::transformer {
namespace {

// An unsigned decimal number: an optional leading "+", then one or more digits, fitting in 64
// bits. Anything else (sign "-", spaces, other characters, overflow) does not read.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // Only one sign is dropped, because from_chars accepts no leading plus: "++5" then fails on its
  // second sign, and a lone "+" is caught by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const std::string* option(const api::Transformer& transformer, const std::string& key) {
  if (!transformer.options) return nullptr;
  const auto found = transformer.options->find(key);
  return found == transformer.options->end() ? nullptr : &found->second;
}

}  // namespace

std::optional<PreparedTransformer> prepare_transformer(const api::Transformer& transformer) {
  if (!transformer.type) return std::nullopt;
  const std::string& type = *transformer.type;
  if (type == "camelize") return Camelize{};
  if (type == "dasherize") return Dasherize{};
  if (type == "lowercase") return Lowercase{};
  if (type == "underscorize") return Underscorize{};
  if (type == "uppercase") return Uppercase{};
  if (type == "replace") {
    const std::string* something = option(transformer, "something");
    const std::string* with = option(transformer, "with");
    if (something == nullptr || with == nullptr) return std::nullopt;
    return Replace{*something, *with};
  }
  if (type == "slice") {
    const std::string* from = option(transformer, "from");
    const std::string* to = option(transformer, "to");
    if (from == nullptr || to == nullptr) return std::nullopt;
    // Unreadable numbers do not drop the transformer: from "x" and to "y" give Slice{0, nullopt},
    // which keeps the whole value.
    return Slice{read_unsigned(*from).value_or(0), read_unsigned(*to)};
  }
  return std::nullopt;
}

}  // namespace mavlen::router::transformer

#include "router/transformer/slice.h"

#include "router/transformer/utf8.h"

namespace mavlen::router::transformer {

std::string Slice::apply(std::string_view value) const {
  const std::uint64_t length = value.size();
  if (from > length) return {};
  std::uint64_t end = to.value_or(length);
  // from + end > length, written so that it cannot overflow (from <= length here).
  if (end > length - from) end = length;
  if (end < from) return {};
  const std::size_t begin_at = utf8_floor_boundary(value, static_cast<std::size_t>(from));
  const std::size_t end_at = utf8_floor_boundary(value, static_cast<std::size_t>(end));
  return std::string(value.substr(begin_at, end_at - begin_at));
}

}  // namespace mavlen::router::transformer

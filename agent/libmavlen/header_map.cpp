/*
 * Builds and frees linked header lists whose nodes and texts are separate malloc blocks, so lists
 * made here and lists adopted from the engine go through the same Drop.
 */
#include "agent/libmavlen/header_map.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace agent::libmavlen {
namespace {

char* CopyText(const std::string& text) {
  // For "ab", a NUL and "cd", len is 2 and three bytes are copied, the NUL included.
  const std::size_t len = std::strlen(text.c_str());  // stops at an embedded NUL
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, text.c_str(), len + 1);
  return out;
}

}  // namespace

HeaderMap HeaderMap::Adopt(MAVLEN_HeaderMap* first) {
  HeaderMap map;
  map.first_ = first;
  return map;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept : first_(std::exchange(other.first_, nullptr)) {}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  if (this != &other) {
    Drop();
    first_ = std::exchange(other.first_, nullptr);
  }
  return *this;
}

HeaderMap::~HeaderMap() { Drop(); }

void HeaderMap::AddHeader(const Header& header) {
  auto* node = static_cast<MAVLEN_HeaderMap*>(std::malloc(sizeof(MAVLEN_HeaderMap)));
  if (node == nullptr) std::abort();
  node->name = CopyText(header.Name);
  node->value = CopyText(header.Value);
  // Must come before first_ changes, or the node would point to itself and the old list would be
  // lost.
  node->next = first_;
  first_ = node;
}

void HeaderMap::Drop() {
  MAVLEN_HeaderMap* node = std::exchange(first_, nullptr);
  while (node != nullptr) {
    // Read before the node is freed.
    MAVLEN_HeaderMap* next = node->next;
    std::free(node->name);
    std::free(node->value);
    std::free(node);
    node = next;
  }
}

}  // namespace agent::libmavlen

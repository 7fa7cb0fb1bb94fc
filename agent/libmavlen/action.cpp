/*
 * Forwards calls on an action to the engine's C interface and turns the results into C++ values,
 * freeing the engine's malloc'd texts and buffers once copied. With a null handle the engine is
 * not called and a neutral result is returned. Body filtering keeps state between calls:
 * CreateBodyFilter comes first, then FilterBody for each chunk, then FilterBodyEnd, which uses the
 * filter up.
 */
#include "agent/libmavlen/action.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace agent::libmavlen {

namespace {

// Copies engine-owned bytes and releases them.
std::string TakeBuffer(MAVLEN_Buffer buffer) {
  std::string out;
  // Null data gives an empty string and leaves nothing to free.
  if (buffer.data != nullptr) {
    out.assign(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(buffer.len));
    std::free(buffer.data);
  }
  return out;
}

}  // namespace

Action::Action(Action&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      bodyFilter_(std::exchange(other.bodyFilter_, nullptr)) {}

Action& Action::operator=(Action&& other) noexcept {
  // Without this check a self-move would drop both handles and leave the action null.
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
    bodyFilter_ = std::exchange(other.bodyFilter_, nullptr);
  }
  return *this;
}

Action::~Action() { Drop(); }

std::optional<std::string> Action::Serialize() const {
  if (handle_ == nullptr) return std::nullopt;
  char* text = mavlen_action_json_serialize(handle_);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

std::uint16_t Action::GetStatusCode(std::uint16_t responseStatusCode) {
  if (handle_ == nullptr) return 0;
  return mavlen_action_get_status_code(handle_, responseStatusCode);
}

HeaderMap Action::FilterHeaders(HeaderMap& headers, std::uint16_t responseStatusCode,
                                bool addRuleIds) {
  if (handle_ == nullptr) return std::move(headers);
  // The engine only reads the list; the cast drops a const the C signature does not carry.
  MAVLEN_HeaderMap* in = const_cast<MAVLEN_HeaderMap*>(headers.Get());
  return HeaderMap::Adopt(
      mavlen_action_header_filter_filter(handle_, in, responseStatusCode, addRuleIds));
}

HeaderMap Action::FilterHeaders(const MAVLEN_HeaderMap* headers, std::uint16_t responseStatusCode,
                                bool addRuleIds) {
  // The list is only borrowed here, so it cannot be handed back as in the overload above; the
  // caller gets an empty map, not its own headers.
  if (handle_ == nullptr) return HeaderMap();
  return HeaderMap::Adopt(mavlen_action_header_filter_filter(
      handle_, const_cast<MAVLEN_HeaderMap*>(headers), responseStatusCode, addRuleIds));
}

void Action::CreateBodyFilter(std::uint16_t responseStatusCode) {
  if (handle_ == nullptr) return;
  // The earlier filter goes first, because the assignment below overwrites the only pointer to it.
  DropBodyFilter();
  bodyFilter_ = mavlen_action_body_filter_create(handle_, responseStatusCode);
}

std::string Action::FilterBody(std::string_view chunk) {
  // Returning early on an empty chunk also avoids malloc(0), which may return null and would then
  // reach the abort below.
  if (bodyFilter_ == nullptr || chunk.empty()) return std::string(chunk);
  // The engine takes the chunk over and releases it.
  auto* bytes = static_cast<unsigned char*>(std::malloc(chunk.size()));
  if (bytes == nullptr) std::abort();
  std::memcpy(bytes, chunk.data(), chunk.size());
  return TakeBuffer(
      mavlen_action_body_filter_filter(bodyFilter_, MAVLEN_Buffer{bytes, chunk.size()}));
}

std::optional<std::string> Action::FilterBodyEnd() {
  // The member is cleared as the filter is closed, so a later Drop does not release it again and a
  // second call returns nothing.
  if (bodyFilter_ == nullptr) return std::nullopt;
  // Close releases the filter.
  return TakeBuffer(mavlen_action_body_filter_close(std::exchange(bodyFilter_, nullptr)));
}

void Action::DropBodyFilter() {
  if (MAVLEN_FilterBodyAction* f = std::exchange(bodyFilter_, nullptr)) {
    mavlen_action_body_filter_drop(f);
  }
}

void Action::Drop() {
  DropBodyFilter();
  if (MAVLEN_Action* h = std::exchange(handle_, nullptr)) mavlen_action_drop(h);
}

}  // namespace agent::libmavlen

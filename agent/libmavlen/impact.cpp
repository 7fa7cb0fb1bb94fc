/*
 * Has the engine read an impact from JSON, and owns both that handle and the handle of a computed
 * result. A result's text can be taken once, since serialising it also releases it.
 */
#include "agent/libmavlen/impact.h"

#include <cstdlib>
#include <utility>

namespace agent::libmavlen {

Impact Impact::NewImpactFromJson(std::string_view json) {
  const std::string text(json);  // NUL-terminated; a NUL inside ends the text early
  return Impact(mavlen_api_impact_deserialize(text.c_str()));
}

Impact::Impact(Impact&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Impact& Impact::operator=(Impact&& other) noexcept {
  // Without this check a self-move would release the handle and then store the freed pointer back.
  if (this != &other) {
    mavlen_api_impact_drop(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Impact::~Impact() { mavlen_api_impact_drop(handle_); }

ImpactResult::ImpactResult(ImpactResult&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

ImpactResult& ImpactResult::operator=(ImpactResult&& other) noexcept {
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ImpactResult::~ImpactResult() { Drop(); }

std::optional<std::string> ImpactResult::Serialize() {
  if (handle_ == nullptr) return std::nullopt;
  // The member is cleared before the engine consumes the handle, so a second call returns nothing
  // and the destructor finds nothing to release.
  char* text = mavlen_api_impact_result_serialize_and_drop(std::exchange(handle_, nullptr));
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

void ImpactResult::Drop() {
  if (MAVLEN_Vec_ImpactResultItem* h = std::exchange(handle_, nullptr)) {
    // Releases the result by serialising it and discarding the text; free accepts null when there
    // is none.
    std::free(mavlen_api_impact_result_serialize_and_drop(h));
  }
}

}  // namespace agent::libmavlen

#include "agent/libmavlen/action.h"

#include <cstdlib>
#include <utility>

namespace agent::libmavlen {

Action::Action(Action&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Action& Action::operator=(Action&& other) noexcept {
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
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

void Action::Drop() {
  if (MAVLEN_Action* h = std::exchange(handle_, nullptr)) mavlen_action_drop(h);
}

}  // namespace agent::libmavlen

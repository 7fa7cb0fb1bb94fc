#pragma once

// Host side of an engine action (MAVLEN_Action).
//
//   Action action = router.MatchAction(request);
//   if (auto json = action.Serialize()) send(*json);
//   uint16_t status = action.GetStatusCode(0);
//
// An Action owns its handle and releases it exactly once (Drop, destruction, or overwrite by a
// move). It is move-only and used by one task at a time. An action stays valid after the router
// that produced it and the request it was made for are gone.

#include <cstdint>
#include <optional>
#include <string>

#include "mavlen/mavlen.h"

namespace agent::libmavlen {

class Action {
 public:
  Action() = default;  // null handle
  explicit Action(MAVLEN_Action* handle) : handle_(handle) {}

  Action(Action&& other) noexcept;
  Action& operator=(Action&& other) noexcept;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action();

  // Action JSON; nothing for a null action or when the engine cannot serialise it (logged by the
  // engine).
  std::optional<std::string> Serialize() const;

  // The status code the action sets for a response with `responseStatusCode` (0 before any
  // response exists); 0 leaves the status alone, and for a null action.
  std::uint16_t GetStatusCode(std::uint16_t responseStatusCode);

  // Releases the action (if any); the handle is null afterwards. Safe to repeat.
  void Drop();

  MAVLEN_Action* Get() const { return handle_; }
  bool Null() const { return handle_ == nullptr; }

 private:
  MAVLEN_Action* handle_ = nullptr;
};

}  // namespace agent::libmavlen

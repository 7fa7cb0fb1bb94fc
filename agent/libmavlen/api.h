#pragma once

// Host bindings of the engine's API functions.

#include <string>
#include <string_view>

#include "agent/result.h"

struct MAVLEN_RulesMessage;

namespace agent::libmavlen {

// The version of the rules format the linked engine reads (for example "2.0.0"); empty when the
// engine gives none. Thread-safe.
std::string GetRuleApiVersion();

// A rules message read by the engine, waiting to be handed to a router. Move-only; owns its
// handle and releases it unless Release has given it away. May be moved to another thread (one
// holder at a time).
class RulesMessage {
 public:
  RulesMessage() = default;
  explicit RulesMessage(MAVLEN_RulesMessage* handle) : handle_(handle) {}
  RulesMessage(RulesMessage&& other) noexcept : handle_(other.Release()) {}
  RulesMessage& operator=(RulesMessage&& other) noexcept;
  RulesMessage(const RulesMessage&) = delete;
  RulesMessage& operator=(const RulesMessage&) = delete;
  ~RulesMessage();

  // True without a message (an empty rules text: the router gets no rules).
  bool Null() const { return handle_ == nullptr; }
  // Gives the handle away (to mavlen_router_create, which consumes it).
  MAVLEN_RulesMessage* Release();

 private:
  MAVLEN_RulesMessage* handle_ = nullptr;
};

// Reads `rules` with the engine's reader, once; the result goes to the router as it is. Fails with
// the engine's own reason ("not a rules message: hydra:member[3].rank: ..."); logs nothing.
// Rules holding a NUL byte are refused here: the engine reads NUL-terminated text and would see
// them cut short. Thread-safe; costs one full parse.
Result<RulesMessage> ParseRulesMessage(std::string_view rules);

}  // namespace agent::libmavlen

#pragma once

// Host side of an engine action (MAVLEN_Action) and of the body filter it runs on a response.
//
//   Action action = router.MatchAction(request);
//   if (auto json = action.Serialize()) send(*json);
//   uint16_t status = action.GetStatusCode(0);
//   HeaderMap out = action.FilterHeaders(backend_headers, 200, add_rule_ids);
//   action.CreateBodyFilter(200);
//   for (chunk : body) send(action.FilterBody(chunk));
//   send(action.FilterBodyEnd());
//
// An Action owns its handle and its body filter's handle and releases each exactly once (Drop,
// destruction, or overwrite by a move; the filter first). It is move-only and used by one task at
// a time. An action stays valid after the router that produced it and the request it was made for
// are gone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/libmavlen/header_map.h"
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

  // The response headers after the action's header filters for `responseStatusCode` (and the
  // rule-ids header when `addRuleIds`). For a null action, `headers` itself is handed back
  // (moved); otherwise `headers` is only read and stays the caller's. Marks the rules applied.
  HeaderMap FilterHeaders(HeaderMap& headers, std::uint16_t responseStatusCode, bool addRuleIds);
  // The same given the list's first node (null: no headers), which is only read; an empty map for
  // a null action.
  HeaderMap FilterHeaders(const MAVLEN_HeaderMap* headers, std::uint16_t responseStatusCode,
                          bool addRuleIds);

  // Calls `visit(std::string_view name, std::string_view value)` for each header of the list
  // FilterHeaders would return, in that list's order (the engine's last-first), without that list
  // being built (mavlen_action_header_filter_visit). Nothing for a null action. The views are
  // valid during the call only. Marks the rules applied.
  template <typename Visit>
  void VisitFilteredHeaders(const MAVLEN_HeaderMap* headers, std::uint16_t responseStatusCode,
                            bool addRuleIds, Visit&& visit) {
    if (handle_ == nullptr) return;
    mavlen_action_header_filter_visit(
        handle_, headers, responseStatusCode, addRuleIds,
        [](const char* name, std::size_t nameLen, const char* value, std::size_t valueLen,
           void* user) {
          (*static_cast<std::remove_reference_t<Visit>*>(user))(std::string_view(name, nameLen),
                                                                std::string_view(value, valueLen));
        },
        &visit);
  }

  // Starts the body filter for a response with `responseStatusCode` (replacing, and dropping, an
  // earlier one). Nothing for a null action; the filter stays null when the action has no body
  // filter for that status.
  void CreateBodyFilter(std::uint16_t responseStatusCode);

  // Whether a body filter runs (after CreateBodyFilter, until FilterBodyEnd).
  bool HasBodyFilter() const { return bodyFilter_ != nullptr; }

  // The filtered output available after `chunk` (possibly empty: the filter holds back what it
  // cannot decide yet). Without a body filter, or for an empty chunk, the chunk itself.
  std::string FilterBody(std::string_view chunk);

  // Ends the body: everything the filter still held (possibly empty), after which there is no
  // filter; nothing when there was no filter.
  std::optional<std::string> FilterBodyEnd();

  // Releases the body filter (if any) and then the action; both handles are null afterwards.
  // Safe to repeat.
  void Drop();

  MAVLEN_Action* Get() const { return handle_; }
  bool Null() const { return handle_ == nullptr; }

 private:
  void DropBodyFilter();

  MAVLEN_Action* handle_ = nullptr;
  MAVLEN_FilterBodyAction* bodyFilter_ = nullptr;
};

}  // namespace agent::libmavlen

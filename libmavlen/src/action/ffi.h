#pragma once

// The record behind the interface's MAVLEN_Action handle, shared by the operations that apply
// actions (status codes, header and body filters, log entries).

#include <cstddef>

#include "action/action.h"
#include "mavlen/mavlen.h"

struct MAVLEN_Action {
  mavlen::action::Action action;
};

namespace mavlen::action {

// What mavlen_action_json_serialize_into does for `action`: the length of its JSON, written with
// a NUL into `out` when it is below `capacity`; 0, logged, when serialising fails or the text
// holds a NUL. Lets an exception other than a failed serialisation through.
std::size_t json_into(const Action& action, char* out, std::size_t capacity);

// A handle for an action about to be built with build_action_into: one that mavlen_action_drop
// released earlier, when one is kept (its texts and lists are reused), else a new one. Its action
// may still hold an earlier action: only build_action_into over it makes it the caller's.
MAVLEN_Action* reused_handle();

// What mavlen_action_drop does: keeps the handle for reused_handle while fewer than
// kKeptHandles are kept and its storage is within kKeptStorageBytes, else deletes it. Null is
// ignored. Safe from any thread.
void release_handle(MAVLEN_Action* handle);
inline constexpr std::size_t kKeptHandles = 64;

}  // namespace mavlen::action

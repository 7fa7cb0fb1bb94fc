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

}  // namespace mavlen::action

#pragma once

// The record behind the interface's MAVLEN_Action handle, shared by the operations that apply
// actions (status codes, header and body filters, log entries).

#include "action/action.h"
#include "mavlen/mavlen.h"

struct MAVLEN_Action {
  mavlen::action::Action action;
};

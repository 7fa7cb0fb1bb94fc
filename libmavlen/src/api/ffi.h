#pragma once

// The record behind the interface's MAVLEN_RulesMessage handle (consumed by mavlen_router_create).

#include "api/rule.h"
#include "mavlen/mavlen.h"

struct MAVLEN_RulesMessage {
  mavlen::api::RulesMessage message;
};

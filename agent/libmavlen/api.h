#pragma once

// Host bindings of the engine's API functions.

#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::libmavlen {

// The version of the rules format the linked engine reads (for example "2.0.0"); empty when the
// engine gives none. Thread-safe.
std::string GetRuleApiVersion();

// Whether `rules` reads as a rules message with the engine's own reader. On failure the engine
// has logged the reader's error through the log callback. Thread-safe; costs one full parse.
Status CheckRulesMessage(std::string_view rules);

}  // namespace agent::libmavlen

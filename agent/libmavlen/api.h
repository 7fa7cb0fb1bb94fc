#pragma once

// Host bindings of the engine's API functions.

#include <string>

namespace agent::libmavlen {

// The version of the rules format the linked engine reads (for example "2.0.0"); empty when the
// engine gives none. Thread-safe.
std::string GetRuleApiVersion();

}  // namespace agent::libmavlen

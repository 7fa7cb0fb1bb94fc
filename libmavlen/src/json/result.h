#pragma once

// The engine's readers return the base layer's failure types; see base/result.h. An error's
// text() describes what went wrong; callers put a short description of their own step in front
// of the cause (error.Wrap("read rules")) when they pass it on.

#include "base/result.h"

namespace mavlen::json {

using base::Error;
using base::Result;

}  // namespace mavlen::json

#pragma once

// The agent spells the base layer's failure types without their namespace; see base/result.h.

#include "base/result.h"

namespace agent {

using base::Error;
using base::Result;
using base::Status;

}  // namespace agent

#pragma once

// The engine writes its JSON forms with the base layer's writer; see base/json_writer.h.

#include "base/json_writer.h"

namespace mavlen::json {

using base::append_quoted;
using base::JsonWriter;
using base::to_json;

}  // namespace mavlen::json

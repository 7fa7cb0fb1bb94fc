#pragma once

// The readable form of a trace printed by `mavlen-rules trace`: one line per decision, indented
// by depth, saying what was compared with what and how it came out.

#include <string>

#include "router/trace.h"

namespace tools::rules {

// One decision's line, without indentation or line end:
//   [x] scheme "https" = "https" (1 route)         compared and matched (branch entered)
//   [ ] host "a.org" = "b.org" (2 routes)          compared, no match
//   [-] method "GET": no branch for it (0 routes)  not compared
std::string describe(const mavlen::router::Trace& trace);

// Every decision of `traces`, two spaces of indentation per depth, one per line.
std::string trace_tree(const std::vector<mavlen::router::Trace>& traces);

}  // namespace tools::rules

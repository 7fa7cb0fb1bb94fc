#pragma once

// The formats the metrics endpoint answers in, and the choice between them.
//
// Without an Accept header that asks for a monitoring format, the endpoint answers the JSON
// array of project statistics (project.h), whatever else the header says, so that existing
// consumers see no change. A client that asks for the Prometheus text exposition format
// ("text/plain; version=0.0.4") or for OpenMetrics ("application/openmetrics-text") gets that
// format instead: one sample per project and metric, labelled `project` (the key) and `name`,
// plus the process-wide metrics of registry.h. Counters end in "_total", durations are in
// seconds, and a project that has never begun an update has an age of +Inf.

#include <string>
#include <string_view>
#include <vector>

#include "agent/metrics/project.h"
#include "agent/metrics/registry.h"
#include "agent/result.h"

namespace agent::metrics {

enum class Format { kJson, kPrometheus, kOpenMetrics };

// The format for a request whose Accept header values, joined by ",", are `accept` (empty: no
// header). The acceptable format with the highest quality value wins; on a tie JSON goes first,
// then OpenMetrics. JSON is acceptable through "application/json", "application/*" and "*/*",
// and is the answer when the header names nothing this endpoint serves. Prometheus text needs
// "text/plain" with the parameter version=0.0.4; OpenMetrics needs
// "application/openmetrics-text" without a version or with version 1.0.0 or 0.0.1.
Format NegotiateFormat(std::string_view accept);

// The Content-Type header value of an answer in `format`.
std::string_view ContentType(Format format);

// The statistics in a text exposition format (kPrometheus or kOpenMetrics). Every family is
// written with its "# HELP" and "# TYPE" lines, also when no project has a sample in it; label
// values are escaped as the formats require (backslash, double quote, line feed) and made valid
// UTF-8. Fails only when the text cannot be built (memory).
Result<std::string> EncodeText(Format format, const std::vector<ProjectStatistic>& stats,
                               const ProcessSnapshot& process);

}  // namespace agent::metrics

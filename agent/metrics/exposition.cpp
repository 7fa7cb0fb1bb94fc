/*
 * Picks a metrics format from an HTTP Accept header and renders project and process statistics as
 * exposition text. NegotiateFormat splits the header into media ranges, keeps the best weight seen
 * for each format and falls back to JSON; ContentType gives the matching header value. EncodeText
 * drives a TextWriter through one metric family after another and returns the finished document.
 * JSON itself is not rendered here: EncodeText writes the Prometheus layout for any format other
 * than OpenMetrics.
 */
#include "agent/metrics/exposition.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/http_text.h"

namespace agent::metrics {

namespace {

// ---- Accept header -------------------------------------------------------------------------

// Splits `s` at every `sep` outside double quotes.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    // Inside quotes a backslash hides the next character, so an escaped quote does not end the
    // string. The skip can move i past the end, hence the bounds check on the next line.
    if (s[i] == '\\' && quoted) ++i;
    if (i < s.size() && s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when the input is empty, so the result has at least one element
  // and ParseRange can read parts[0] unchecked.
  out.push_back(s.substr(std::min(start, s.size())));
  return out;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A quality value as RFC 9110 writes them ("0", "0.5", "1.000"); nothing when malformed.
std::optional<double> ParseQuality(std::string_view v) {
  v = Unquote(Trim(v));
  // Five characters allow one digit, the point and three decimals. "0.75" is summed as 0 + 7 * 0.1
  // + 5 * 0.01.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  double q = v[0] - '0';
  if (v.size() > 1) {
    if (v[1] != '.') return std::nullopt;
    double scale = 0.1;
    for (std::size_t i = 2; i < v.size(); ++i, scale /= 10) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      q += (v[i] - '0') * scale;
    }
  }
  // Catches values such as "1.5", which pass the digit checks.
  if (q > 1) return std::nullopt;
  return q;
}

// One entry of an Accept header. The views refer to text owned elsewhere, so a range must not
// outlive the header it was parsed from. Without a q parameter the weight is 1.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  std::optional<std::string_view> version;
  double quality = 1;
};

// "text/plain; version=0.0.4; q=0.5" yields type "text", subtype "plain", version "0.0.4" and
// quality 0.5. Unknown parameters and those without "=" are skipped; a missing slash rejects the
// range.
std::optional<MediaRange> ParseRange(std::string_view text) {
  std::vector<std::string_view> parts = SplitOutsideQuotes(text, ';');
  std::string_view full = Trim(parts[0]);
  const std::size_t slash = full.find('/');
  if (full.empty() || slash == std::string_view::npos) return std::nullopt;
  MediaRange r;
  r.type = Trim(full.substr(0, slash));
  r.subtype = Trim(full.substr(slash + 1));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = Trim(parts[i]);
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(p.substr(0, eq));
    std::string_view value = Trim(p.substr(eq + 1));
    if (EqualsNoCase(name, "q")) {
      std::optional<double> q = ParseQuality(value);
      if (!q) return std::nullopt;  // a range with a broken weight is ignored
      r.quality = *q;
    } else if (EqualsNoCase(name, "version")) {
      r.version = Unquote(value);
    }
  }
  return r;
}

// ---- Text exposition -----------------------------------------------------------------------

// Label value escaping shared by both formats: backslash, double quote and line feed.
void AppendLabelValue(std::string& out, std::string_view raw) {
  // Both text content types announce charset=utf-8, so the raw text goes through ValidUtf8 before
  // it is escaped.
  const std::string value = ValidUtf8(raw);
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// Infinities and NaN are handled first because the exposition formats spell them "+Inf", "-Inf"
// and "NaN", while fmt would print "inf" and "nan".
void AppendValue(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The integer overloads keep large counts exact; as a double, a count above 2^53 could be rounded.
void AppendValue(std::string& out, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
void AppendValue(std::string& out, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// Dividing by a floating-point number keeps the fraction: 1500 gives 1.5.
double Seconds(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

// Collects the document in out_. Family must be called before the samples that belong to it,
// because Project and Sample take their metric name from name_. Finish comes last: it moves the
// text out and leaves the writer spent.
class TextWriter {
 public:
  explicit TextWriter(Format format) : openMetrics_(format == Format::kOpenMetrics) {}

  // Starts a family. `name` is the sample name; for counters it ends in "_total", which
  // OpenMetrics leaves out of the family's own name.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    std::string_view family = name;
    // Only the header lines lose the suffix: "mavlen_module_frames_total" is declared as
    // "mavlen_module_frames", while name_ keeps the full name for its samples.
    if (openMetrics_ && type == "counter" && family.ends_with("_total")) {
      family.remove_suffix(6);
    }
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", family, help, family,
                   type);
  }

  template <typename V>
  void Project(const ProjectStatistic& s, V value) {
    out_ += name_;
    out_ += "{project=\"";
    AppendLabelValue(out_, s.Id);
    out_ += "\",name=\"";
    AppendLabelValue(out_, s.Name);
    out_ += "\"} ";
    AppendValue(out_, value);
    out_ += '\n';
  }

  template <typename V>
  void Sample(V value, std::string_view label = {}, std::string_view labelValue = {}) {
    out_ += name_;
    if (!label.empty()) {
      // Doubled braces are fmt's escape for a literal one, so the label "class" starts as {class="
      // in the output.
      fmt::format_to(std::back_inserter(out_), "{{{}=\"", label);
      AppendLabelValue(out_, labelValue);
      out_ += "\"}";
    }
    out_ += ' ';
    AppendValue(out_, value);
    out_ += '\n';
  }

  std::string Finish() {
    // OpenMetrics requires this end marker; the Prometheus text format has none.
    if (openMetrics_) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  const bool openMetrics_;
  std::string name_;
  std::string out_;
};

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  // -1 marks a format the header does not mention. Repeated ranges for one format keep the highest
  // weight.
  double json = -1, prometheus = -1, openMetrics = -1;
  for (std::string_view item : SplitOutsideQuotes(accept, ',')) {
    if (Trim(item).empty()) continue;
    std::optional<MediaRange> r = ParseRange(item);
    if (!r) continue;
    if ((r->type == "*" && r->subtype == "*") ||
        (EqualsNoCase(r->type, "application") &&
         (r->subtype == "*" || EqualsNoCase(r->subtype, "json")))) {
      json = std::max(json, r->quality);
    } else if (EqualsNoCase(r->type, "text") && EqualsNoCase(r->subtype, "plain") &&
               r->version == "0.0.4") {
      prometheus = std::max(prometheus, r->quality);
    } else if (EqualsNoCase(r->type, "application") &&
               EqualsNoCase(r->subtype, "openmetrics-text") &&
               (!r->version || r->version == "1.0.0" || r->version == "0.0.1")) {
      openMetrics = std::max(openMetrics, r->quality);
    }
  }
  if (openMetrics > 0 && openMetrics > json && openMetrics >= prometheus) {
    return Format::kOpenMetrics;
  }
  if (prometheus > 0 && prometheus > json && prometheus > openMetrics) return Format::kPrometheus;
  return Format::kJson;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kPrometheus:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kOpenMetrics:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case Format::kJson:
      break;
  }
  return "application/json";
}

Result<std::string> EncodeText(Format format, const std::vector<ProjectStatistic>& stats,
                               const ProcessSnapshot& process) {
  // An exception thrown while writing, such as a failed allocation, becomes an Error, so the
  // caller gets a whole document or none.
  try {
    TextWriter w(format);
    w.Family("mavlen_project_rules", "gauge", "Number of rules in the project's router.");
    // The projects are walked once per family, not once overall, because the samples of a family
    // must stay together under its header. With no projects only the header lines appear.
    for (const auto& s : stats) w.Project(s, s.Rules);

    w.Family("mavlen_project_last_update_age_seconds", "gauge",
             "Seconds since the project's last rule update began; +Inf before the first.");
    for (const auto& s : stats) {
      // A project without any update reports infinity, since an age of 0 would look like an update
      // that has just begun.
      w.Project(s, s.NeverUpdated() ? std::numeric_limits<double>::infinity()
                                    : Seconds(s.LastUpdateElapsedTime));
    }

    w.Family("mavlen_project_last_update_duration_seconds", "gauge",
             "Duration of the project's last completed rule update; 0 before the first.");
    for (const auto& s : stats) w.Project(s, Seconds(s.LastUpdateDuration));

    w.Family("mavlen_project_log_buffer_bytes", "gauge",
             "Bytes of request log entries buffered for the management API, not yet sent.");
    for (const auto& s : stats) w.Project(s, s.LogBufferSize);

    w.Family("mavlen_project_requests_total", "counter",
             "Match requests of the project (module matches and proxied requests) since its "
             "agent was created.");
    for (const auto& s : stats) w.Project(s, s.TotalRequests);

    w.Family("mavlen_module_connections_open", "gauge", "Module protocol connections open.");
    w.Sample(process.ModuleConnectionsOpen);

    w.Family("mavlen_module_frames_total", "counter", "Module protocol frames served.");
    w.Sample(process.ModuleFramesServed);

    w.Family("mavlen_proxy_requests_total", "counter",
             "Proxied requests answered, by status class.");
    static constexpr std::string_view kClasses[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx",
                                                                  "5xx"};
    for (int i = 0; i < kStatusClasses; ++i) {
      // Slot i holds class i + 1, so ProxyRequests[1] is exported as class="2xx"; kClasses must
      // keep the order of that array.
      w.Sample(process.ProxyRequests[static_cast<std::size_t>(i)], "class", kClasses[i]);
    }

    w.Family("mavlen_log_entries_dropped_total", "counter",
             "Request log entries dropped: received while logging was off, or in a batch that "
             "could not be compressed or sent.");
    w.Sample(process.LogEntriesDropped);

    w.Family("mavlen_rules_compile_seconds", "gauge",
             "Time the most recent rule update of any project took to compile and install its "
             "rules; 0 before the first.");
    // Converting to a duration in double seconds keeps fractions: 250 ms is written as 0.25.
    w.Sample(std::chrono::duration<double>(process.RulesCompileTime).count());
    return w.Finish();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace agent::metrics

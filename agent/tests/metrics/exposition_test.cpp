/*
 * Checks how a metrics request is answered: a format is chosen from the Accept header, the format
 * gives the content type, and the numbers are encoded as text. The encoding tests build project
 * and process figures by hand and look for exact pieces of the output. Prometheus text and
 * OpenMetrics share their samples but differ in how counter families are named and in the closing
 * line.
 */
#include "agent/metrics/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NegotiateFormat, OnlyAnExplicitRequestForATextFormatLeavesJson) {
  struct Case {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::kJson},
      {"*/*", Format::kJson},
      {"application/json", Format::kJson},
      {"text/html,application/xhtml+xml", Format::kJson},  // nothing we serve: the JSON
      {"text/plain", Format::kJson},                       // no exposition version asked
      {"text/plain;version=0.0.3", Format::kJson},
      {"text/plain; version=0.0.4", Format::kPrometheus},
      {"TEXT/Plain;Version=\"0.0.4\";charset=utf-8", Format::kPrometheus},
      {"application/openmetrics-text", Format::kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kOpenMetrics},
      {"application/openmetrics-text;version=2.0.0", Format::kJson},  // a version we lack
      // What Prometheus sends: OpenMetrics first, text next, anything last.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.3,*/*;q=0.2", Format::kPrometheus},
      {"text/plain;version=0.0.4;q=0.3,application/json;q=0.9", Format::kJson},
      {"application/json;q=0, text/plain;version=0.0.4", Format::kPrometheus},
      {"text/plain;version=0.0.4;q=0", Format::kJson},                // refused
      {"text/plain;version=0.0.4, application/json", Format::kJson},  // tie: JSON
      {"text/plain;version=0.0.4, application/openmetrics-text", Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=abc", Format::kJson},  // broken weight: range ignored
      {"text/plain;version=0.0.4;q=1.5", Format::kJson},
      {",,, ;;; /, text/plain;version=0.0.4", Format::kPrometheus},
      {"application/openmetrics-text;foo=\"a,b\";q=0.9,*/*;q=0.1", Format::kOpenMetrics},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
}

TEST(ContentType, OfEachFormat) {
  EXPECT_EQ(ContentType(Format::kJson), "application/json");
  EXPECT_EQ(ContentType(Format::kPrometheus), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kOpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

ProcessSnapshot SomeProcess() {
  ProcessSnapshot p;
  p.ModuleConnectionsOpen = 2;
  p.ModuleFramesServed = 41;
  // Counts by status class from 1xx to 5xx, so the 7 is the number for 2xx.
  p.ProxyRequests = {0, 7, 3, 1, 2};
  p.LogEntriesDropped = 9;
  // 2500 microseconds are written in seconds, as 0.0025.
  p.RulesCompileTime = std::chrono::microseconds(2500);
  return p;
}

TEST(EncodeText, PrometheusSamplesPerProjectAndProcess) {
  // Times are given in milliseconds and written in seconds: an age of 1500 becomes 1.5 and a
  // duration of 37 becomes 0.037. An age of kNeverUpdated comes out as +Inf.
  std::vector<ProjectStatistic> stats = {
      {"key-1", "Shop", 12, 1500, 37, 4096, 5},
      {"key-2", "", 0, kNeverUpdated, 0, 0, 0},
  };
  auto out = EncodeText(Format::kPrometheus, stats, SomeProcess());
  ASSERT_TRUE(out.ok());
  const std::string& t = *out;
  // The pieces that span several lines also pin the order: the header lines come first, then the
  // samples of both projects together.
  for (const char* line : {
           "# HELP mavlen_project_rules Number of rules in the project's router.\n"
           "# TYPE mavlen_project_rules gauge\n"
           "mavlen_project_rules{project=\"key-1\",name=\"Shop\"} 12\n"
           "mavlen_project_rules{project=\"key-2\",name=\"\"} 0\n",
           "# TYPE mavlen_project_last_update_age_seconds gauge\n"
           "mavlen_project_last_update_age_seconds{project=\"key-1\",name=\"Shop\"} 1.5\n"
           "mavlen_project_last_update_age_seconds{project=\"key-2\",name=\"\"} +Inf\n",
           "mavlen_project_last_update_duration_seconds{project=\"key-1\",name=\"Shop\"} 0.037\n",
           "mavlen_project_log_buffer_bytes{project=\"key-1\",name=\"Shop\"} 4096\n",
           "# TYPE mavlen_project_requests_total counter\n"
           "mavlen_project_requests_total{project=\"key-1\",name=\"Shop\"} 5\n",
           "# TYPE mavlen_module_connections_open gauge\nmavlen_module_connections_open 2\n",
           "# TYPE mavlen_module_frames_total counter\nmavlen_module_frames_total 41\n",
           "mavlen_proxy_requests_total{class=\"1xx\"} 0\n"
           "mavlen_proxy_requests_total{class=\"2xx\"} 7\n"
           "mavlen_proxy_requests_total{class=\"3xx\"} 3\n"
           "mavlen_proxy_requests_total{class=\"4xx\"} 1\n"
           "mavlen_proxy_requests_total{class=\"5xx\"} 2\n",
           "# TYPE mavlen_log_entries_dropped_total counter\nmavlen_log_entries_dropped_total 9\n",
           "# TYPE mavlen_rules_compile_seconds gauge\nmavlen_rules_compile_seconds 0.0025\n",
       }) {
    EXPECT_THAT(t, HasSubstr(line));
  }
  // The closing marker belongs to OpenMetrics and must not appear in the Prometheus format.
  EXPECT_THAT(t, Not(HasSubstr("# EOF")));
  EXPECT_EQ(t.back(), '\n');
}

TEST(EncodeText, OpenMetricsNamesCounterFamiliesWithoutTotalAndEndsWithEof) {
  auto out = EncodeText(Format::kOpenMetrics, {{"k", "n", 1, 2, 3, 4, 5}}, SomeProcess());
  ASSERT_TRUE(out.ok());
  const std::string& t = *out;
  // OpenMetrics names a counter family without the _total suffix in its HELP and TYPE lines, while
  // the sample itself keeps it.
  EXPECT_THAT(t, HasSubstr("# HELP mavlen_project_requests Match requests"));
  EXPECT_THAT(t, HasSubstr("# TYPE mavlen_project_requests counter\n"
                           "mavlen_project_requests_total{project=\"k\",name=\"n\"} 5\n"));
  EXPECT_THAT(t, HasSubstr("# TYPE mavlen_project_rules gauge\n"));
  EXPECT_THAT(t, Not(HasSubstr("# TYPE mavlen_project_requests_total")));
  // The marker has to be the very last line, with nothing after its line feed.
  EXPECT_TRUE(t.ends_with("\n# EOF\n"));
}

TEST(EncodeText, NoProjectKeepsEveryFamilyDeclared) {
  auto out = EncodeText(Format::kPrometheus, {}, ProcessSnapshot{});
  ASSERT_TRUE(out.ok());
  // HELP of the next family directly after this TYPE line shows that the family is declared
  // without a single sample.
  EXPECT_THAT(*out, HasSubstr("# TYPE mavlen_project_rules gauge\n# HELP"));
  EXPECT_THAT(*out, HasSubstr("mavlen_module_frames_total 0\n"));
}

TEST(EncodeText, LabelValuesEscapedAndMadeValidUtf8InBothFormats) {
  // Holds a quote, a backslash, a line feed, a valid two-byte character and the stray byte FF. The
  // first three are escaped with a backslash, the valid character is kept, and FF becomes the
  // replacement character, the bytes EF BF BD.
  ProjectStatistic s{"k\"ey\\1", "Caf\xC3\xA9 \"quoted\"\nback\\slash \xFF", 1, 1, 1, 1, 1};
  for (Format f : {Format::kPrometheus, Format::kOpenMetrics}) {
    auto out = EncodeText(f, {s}, ProcessSnapshot{});
    ASSERT_TRUE(out.ok());
    EXPECT_THAT(*out, HasSubstr("mavlen_project_rules{project=\"k\\\"ey\\\\1\",name=\"Caf\xC3\xA9 "
                                "\\\"quoted\\\"\\nback\\\\slash \xEF\xBF\xBD\"} 1\n"));
  }
}

}  // namespace
}  // namespace agent::metrics

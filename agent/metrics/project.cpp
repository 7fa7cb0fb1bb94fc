/*
 * Turns the live state of an agent into a plain ProjectStatistic, and a list of those into the
 * JSON array. NewFromAgent reads the agent's client, router and harvester and gets the age of the
 * last update from ElapsedMilliseconds. EncodeJson works on those copies alone and passes both
 * strings through ValidUtf8, since they may hold arbitrary bytes.
 */
#include "agent/metrics/project.h"

#include <exception>
#include <limits>

#include "agent/client/client.h"
#include "agent/client/harvester.h"
#include "agent/router/router.h"
#include "agent/server/agent.h"
#include "base/json_writer.h"

namespace agent::metrics {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check comes before b(i), so a sequence cut off by the end of the text counts as
  // invalid and is not read past its end.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Needs a non-empty `s`; the loop condition in ValidUtf8 ensures it.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = ValidSequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte lets decoding resume at the next: E2 82 41 gives two U+FFFD, then "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::int64_t ElapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  if (start == std::chrono::system_clock::time_point{}) return kNeverUpdated;
  const std::int64_t from =
      std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count();
  const std::int64_t to = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t nanos = 0;
  // On overflow `nanos` holds a wrapped value, so the direction comes from comparing the operands.
  if (__builtin_sub_overflow(to, from, &nanos)) {
    nanos = to > from ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
  // Truncates toward zero: 1,999,999 ns gives 1. A `start` later than `now` gives zero or a
  // negative value, and the saturated maximum equals kNeverUpdated.
  return nanos / 1'000'000;
}

ProjectStatistic NewFromAgent(const std::string& key, const server::Agent& agent,
                              std::chrono::system_clock::time_point now) {
  ProjectStatistic s;
  s.Id = key;
  s.Name = agent.AgentClient->ProjectName();
  s.LastUpdateDuration = agent.AgentClient->LastUpdateDuration();
  s.LastUpdateElapsedTime = ElapsedMilliseconds(agent.AgentClient->LastUpdateAt(), now);
  s.Rules = agent.MainRouter->RulesCount();
  s.LogBufferSize = agent.Harvester->Len();
  s.TotalRequests = agent.MainRouter->Requests.load(std::memory_order_relaxed);
  return s;
}

Result<std::string> EncodeJson(const std::vector<ProjectStatistic>& stats) {
  // Exceptions thrown while building the text become an Error here, so callers only check the
  // Result.
  try {
    base::JsonWriter out;
    out.begin_array();
    for (const ProjectStatistic& s : stats) {
      out.begin_object();
      out.field("id", ValidUtf8(s.Id));
      out.field("name", ValidUtf8(s.Name));
      out.field("rules", s.Rules);
      out.field("milliseconds_since_last_update", s.LastUpdateElapsedTime);
      out.field("last_update_duration", s.LastUpdateDuration);
      out.field("log_buffer_size", s.LogBufferSize);
      out.field("total_requests", s.TotalRequests);
      out.end_object();
    }
    out.end_array();
    return out.take();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace agent::metrics

/*
 * Builds the log entry of one answered request and turns it into JSON along two paths. create_log
 * copies texts into a Log, which create_log_in_json and the write_json overloads then serialise;
 * write_log_json writes the same JSON directly from its arguments. Both paths share name_is for
 * header names and trim for forwarded addresses, and each repeats the selection rules in its own
 * loops. A change to a key, its order or a selection rule therefore has to be made in both, or
 * their outputs drift apart.
 */
#include "api/log.h"

#include <optional>

#include "action/action.h"
#include "http/request.h"
#include "json/json_writer.h"

namespace mavlen::api {
namespace {

// Folds ASCII letters of `name` only, so `lower` must already be lower case: comparing with
// "Referer" would never match. The size check comes first because the loop indexes both views with
// one counter.
bool name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // An empty view into `text` (never a null one: the writer copies from it).
  if (first == std::string_view::npos) return text.substr(text.size());
  // At least one character is not a space here, so the second search cannot fail. For " a b " the
  // first is at 1 and the last at 3, giving length 3 and "a b", with the inner space kept.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Appends one entry more than there are commas: "a, ,b" gives "a", "" and "b", and an empty header
// value gives one empty entry. Without a comma, substr takes the rest of the text and the loop
// ends after adding it.
void add_forwarded(std::vector<std::string>& ips, std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    ips.emplace_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Log create_log(const http::Request& request, std::uint16_t response_status_code,
               const filter::HeaderList& response_headers, const action::Action* action,
               std::string_view proxy, std::uint64_t time_ms, std::string_view client_ip) {
  Log log;
  log.code = response_status_code;
  log.time = time_ms;
  log.proxy = proxy;
  // Goes in before the header loop so that the client's own address stays first in the list.
  log.ips.emplace_back(client_ip);
  for (const http::Header& header : request.headers) {
    if (name_is(header.name, "user-agent")) {
      // Plain assignment is what lets a later header of the same name replace an earlier one,
      // whereas forwarded addresses accumulate.
      log.from.user_agent = header.value;
    } else if (name_is(header.name, "referer")) {
      log.from.referer = header.value;
    } else if (name_is(header.name, "x-forwarded-for")) {
      add_forwarded(log.ips, header.value);
    }
  }
  for (const filter::HeaderField& header : response_headers) {
    if (name_is(header.name, "location")) {
      log.to = header.value;
    } else if (name_is(header.name, "content-type")) {
      log.from.content_type = header.value;
    }
  }
  if (action != nullptr) {
    // Tests whether the applied list is present, not whether it has elements: a present but empty
    // list gives an empty `rule_ids`, without falling back to the action's own ids.
    if (action->rules_applied) {
      log.from.rule_ids.emplace(action->rules_applied->begin(), action->rules_applied->end());
    } else {
      log.from.rule_ids = action->rule_ids;
    }
  }
  log.from.url = request.path_and_query_skipped.original;
  log.from.method = request.method;
  log.from.scheme = request.scheme;
  log.from.host = request.host;
  return log;
}

// The calls fix the key order, which write_log_json repeats by hand.
void write_json(json::JsonWriter& out, const FromLog& from) {
  out.begin_object();
  out.field("ruleIds", from.rule_ids);
  out.field("url", from.url);
  out.field("method", from.method);
  out.field("scheme", from.scheme);
  out.field("host", from.host);
  out.field("referer", from.referer);
  out.field("userAgent", from.user_agent);
  out.field("contentType", from.content_type);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Log& log) {
  out.begin_object();
  out.field("code", log.code);
  out.field("to", log.to);
  out.field("time", log.time);
  out.field("proxy", log.proxy);
  out.field("ips", log.ips);
  out.field("from", log.from);
  out.end_object();
}

std::string create_log_in_json(const Log& log) { return json::to_json(log); }

namespace {

// The value of the last header called `lower` (in any case), as create_log keeps it.
template <class Headers>
std::optional<std::string_view> last_value(const Headers& headers, std::string_view lower) {
  // Stays empty when no header matches, which keeps a missing header apart from one with an empty
  // value. The view points into `headers` and must not outlive them.
  std::optional<std::string_view> found;
  for (const auto& header : headers) {
    if (name_is(header.name, lower)) found = std::string_view(header.value);
  }
  return found;
}

}  // namespace

void write_log_json(json::JsonWriter& out, const http::Request& request,
                    std::uint16_t response_status_code,
                    const std::vector<LogHeader>& response_headers, const action::Action* action,
                    std::string_view proxy, std::uint64_t time_ms, std::string_view client_ip) {
  out.begin_object();
  out.field("code", response_status_code);
  // Log::to is a plain string, so a missing Location is written as "" here, while a missing
  // referer, user agent or content type below becomes null.
  out.field("to", last_value(response_headers, "location").value_or(std::string_view("")));
  out.field("time", time_ms);
  out.field("proxy", proxy);
  out.key("ips");
  out.begin_array();
  out.string(client_ip);
  for (const http::Header& header : request.headers) {
    if (!name_is(header.name, "x-forwarded-for")) continue;
    std::string_view value = header.value;
    // Splits as add_forwarded does, but each piece goes to the writer as a view into the header
    // value.
    for (;;) {
      const auto comma = value.find(',');
      out.string(trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  out.end_array();
  out.key("from");
  out.begin_object();
  out.key("ruleIds");
  // No action gives null, but an action without any rules gives an empty array, matching the
  // optional list in FromLog.
  if (action == nullptr) {
    out.null();
  } else {
    out.begin_array();
    if (action->rules_applied) {
      for (const std::string& id : *action->rules_applied) out.string(id);
    } else {
      for (const std::string& id : action->rule_ids) out.string(id);
    }
    out.end_array();
  }
  out.field("url", request.path_and_query_skipped.original);
  out.field("method", request.method);
  out.field("scheme", request.scheme);
  out.field("host", request.host);
  out.field("referer", last_value(request.headers, "referer"));
  out.field("userAgent", last_value(request.headers, "user-agent"));
  out.field("contentType", last_value(response_headers, "content-type"));
  out.end_object();
  out.end_object();
}

}  // namespace mavlen::api

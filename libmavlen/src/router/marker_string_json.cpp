/*
 * Converts marker strings to and from JSON. A StaticOrDynamic becomes an object whose single key
 * names the alternative it holds. Reading one passes read_variant to the value's member walk,
 * which collects the result in a Variant that is checked before the caller's object is touched. A
 * MarkerString is handled as a record, with its keys listed once in visit_fields.
 */
#include "router/marker_string_json.h"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_writer.h"
#include "json/reader.h"
#include "json/record.h"

namespace mavlen::router {

void write_json(json::JsonWriter& out, const StaticOrDynamic& pattern) {
  out.begin_object();
  if (const std::string* text = pattern.static_text()) {
    out.field("Static", *text);
  } else {
    // static_text() gave null, so the variant holds a MarkerString and marker_string() is not null
    // here.
    out.field("Dynamic", *pattern.marker_string());
  }
  out.end_object();
}

namespace {

// What the one key of a StaticOrDynamic object held.
struct Variant {
  std::optional<StaticOrDynamic> read;
};

bool read_variant(std::string_view key, json::Value& value, void* context) {
  auto& variant = *static_cast<Variant*>(context);
  // Tested before the key is looked at, so a second key fails even when its name is valid.
  if (variant.read) return value.fail("expected a single key \"Static\" or \"Dynamic\"");
  if (key == "Static") {
    std::string text;
    if (!json::read_json(value, text)) return false;
    variant.read = StaticOrDynamic::Static(std::move(text));
    return true;
  }
  if (key == "Dynamic") {
    MarkerString marker_string;
    if (!read_json(value, marker_string)) return false;
    variant.read = StaticOrDynamic::Dynamic(std::move(marker_string));
    return true;
  }
  return value.fail("unknown variant \"" + std::string(key) +
                    "\", expected \"Static\" or \"Dynamic\"");
}

}  // namespace

bool read_json(json::Value& value, StaticOrDynamic& out) {
  Variant variant;
  if (!value.members(&variant, &read_variant)) return false;
  if (!variant.read) return value.fail("expected a key \"Static\" or \"Dynamic\"");
  // Assigned only after both checks, so on failure `out` keeps its old value.
  out = std::move(*variant.read);
  return true;
}

// Self may be const, which lets one field list serve both directions.
template <class Visit, class Self>
void visit_fields(Visit& visit, Self& marker_string) requires
    std::same_as<std::remove_const_t<Self>, MarkerString> {
  visit("regex", marker_string.regex);
  visit("capture", marker_string.capture);
  visit("ignore_case", marker_string.ignore_case);
  visit("markers", marker_string.markers);
}

bool read_json(json::Value& value, MarkerString& out) { return json::read_record(value, out); }

void write_json(json::JsonWriter& out, const MarkerString& marker_string) {
  json::write_record(out, marker_string);
}

}  // namespace mavlen::router

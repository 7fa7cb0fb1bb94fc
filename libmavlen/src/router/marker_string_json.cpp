#include "router/marker_string_json.h"

#include <optional>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::router {

void write_json(json::JsonWriter& out, const MarkerString& marker_string) {
  out.begin_object();
  out.field("regex", marker_string.regex);
  out.field("capture", marker_string.capture);
  out.field("ignore_case", marker_string.ignore_case);
  out.field("markers", marker_string.markers);
  out.end_object();
}

bool read_json(json::Value& value, MarkerString& out) {
  return value.object({json::field("regex", out.regex), json::field("capture", out.capture),
                       json::field("ignore_case", out.ignore_case),
                       json::field("markers", out.markers)});
}

void write_json(json::JsonWriter& out, const StaticOrDynamic& pattern) {
  out.begin_object();
  if (const std::string* text = pattern.static_text()) {
    out.field("Static", *text);
  } else {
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
  out = std::move(*variant.read);
  return true;
}

}  // namespace mavlen::router

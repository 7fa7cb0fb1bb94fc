/*
 * Renders router traces as indented text. trace_tree() starts the recursive tree() at depth 0,
 * which writes a node's line through describe() and then its children one level deeper, so a
 * decision stands above those it led to. describe() takes the mark and the route count from the
 * trace itself and the wording from the kind of info it carries. Compared values are written as
 * JSON strings.
 */
#include "tools/mavlen-rules/trace_text.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "json/json_writer.h"

namespace tools::rules {
namespace {

namespace info = mavlen::router::trace_info;

std::string quoted(std::string_view text) {
  std::string out;
  mavlen::json::append_quoted(out, text);
  return out;
}

std::string compared(std::string_view what, const std::string& request,
                     const std::optional<std::string>& against, std::string_view missing) {
  // An unset against means there was nothing to compare with, and missing says why. An empty
  // string is still a comparison and prints as "".
  if (!against) return fmt::format("{} {}: {}", what, quoted(request), missing);
  return fmt::format("{} {} = {}", what, quoted(request), quoted(*against));
}

std::string condition_text(const mavlen::router::TraceInfoHeaderCondition& c) {
  std::string out = fmt::format("{} {}", c.name, mavlen::router::condition_word(c.condition.type));
  using Type = mavlen::router::RouteHeaderKind::Type;
  // These two conditions test for presence alone, so they have no operand to show.
  if (c.condition.type != Type::IsDefined && c.condition.type != Type::IsNotDefined) {
    out += " " + quoted(c.condition.operand);
  }
  // The result has three states, and the unset one must be handled before it is dereferenced
  // below.
  if (!c.result) return out + " -> not evaluated";
  out += *c.result ? " -> true" : " -> false";
  if (c.cached) out += " (remembered)";
  return out;
}

void tree(const std::vector<mavlen::router::Trace>& traces, int depth, std::string& out) {
  for (const auto& trace : traces) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += describe(trace);
    out += '\n';
    // Each level adds two spaces, so a grandchild of a top-level entry is indented by four.
    tree(trace.children, depth + 1, out);
  }
}

}  // namespace

std::string describe(const mavlen::router::Trace& trace) {
  // executed is tested first, so a decision that was not carried out shows [-] whatever matched
  // holds.
  const std::string mark = !trace.executed ? "[-]" : trace.matched ? "[x]" : "[ ]";
  // if constexpr is needed because each branch uses members that the other info types may lack.
  // The explicit return type lets branches return either a literal or a string.
  const std::string what = std::visit(
      [&](const auto& i) -> std::string {
        using Info = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<Info, info::Scheme>) {
          // The entry for a scheme no branch has names the scheme twice; say what it means.
          return compared("scheme", i.request, trace.executed ? i.against : std::nullopt,
                          "no branch for it");
        } else if constexpr (std::is_same_v<Info, info::HostStatic>) {
          return compared("host", i.request, i.against, "no literal host for it");
        } else if constexpr (std::is_same_v<Info, info::HostRegex>) {
          return "host patterns";
        } else if constexpr (std::is_same_v<Info, info::Method>) {
          return compared("method", i.request, i.against, "no branch for it");
        } else if constexpr (std::is_same_v<Info, info::HeaderGroup>) {
          std::string out = "header conditions:";
          for (std::size_t n = 0; n < i.conditions.size(); ++n) {
            out += (n == 0 ? " " : ", ") + condition_text(i.conditions[n]);
          }
          return out;
        } else if constexpr (std::is_same_v<Info, info::PathAndQueryStatic>) {
          return "literal paths for " + quoted(i.request);
        } else if constexpr (std::is_same_v<Info, info::PathAndQueryRegex>) {
          return "path patterns";
        } else if constexpr (std::is_same_v<Info, info::Regex>) {
          return fmt::format("pattern {} on {}", quoted(i.against), quoted(i.request));
        } else {
          // Takes whatever alternative is left, which must have routes. A new kind of info without
          // that member stops the build here until it gets a branch of its own.
          std::string out = "rules found:";
          for (const auto& route : i.routes) out += " " + route->id;
          return out;
        }
      },
      trace.info);
  // A count of 1 gives "(1 route)", and 0 gives "(0 routes)".
  return fmt::format("{} {} ({} route{})", mark, what, trace.count, trace.count == 1 ? "" : "s");
}

std::string trace_tree(const std::vector<mavlen::router::Trace>& traces) {
  std::string out;
  tree(traces, 0, out);
  return out;
}

}  // namespace tools::rules

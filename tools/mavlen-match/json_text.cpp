/*
 * Re-indents JSON in a single pass over the characters, without parsing it or checking that it is
 * valid. Only the nesting depth is carried along, and strings are copied whole so that braces,
 * commas and blanks inside them have no effect.
 */
#include "tools/mavlen-match/json_text.h"

#include <fmt/format.h>

namespace mavlen_match {

std::string PrettyJson(std::string_view json) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case '"': {
        // A backslash skips two characters, so an escaped quote does not end the string. If the
        // closing quote is missing, j runs past the end, substr stops at the end of the text and
        // the outer loop finishes.
        std::size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        // Empty objects and arrays stay on one line.
        std::size_t j = json.find_first_not_of(" \t\r\n", i + 1);
        if (j != std::string_view::npos && (json[j] == '}' || json[j] == ']')) {
          out += c;
          out += json[j];
          i = j;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mavlen_match

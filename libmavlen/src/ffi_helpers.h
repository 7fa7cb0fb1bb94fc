#pragma once

// Conversions between the C interface's records and the engine's values, shared by every
// exported function. They enforce the interface's text rules in one place:
//
//  - incoming text is NUL-terminated UTF-8; null is "no text"; invalid UTF-8 is refused with the
//    error record "Unable to create string for '{text}': {error}";
//  - outgoing text is malloc'd and NUL-terminated; a value holding a NUL byte cannot be handed
//    over and is refused with "Cannot create c string {text}: {error}";
//  - header lists are read from their first node; lists handed out are built by putting each
//    header in front, so they hold the headers last-first.
//
// Allocation failure ends the process (std::abort), as everywhere on the interface.

#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "callback_log.h"
#include "mavlen/mavlen.h"

namespace mavlen::ffi {

// Offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are invalid), or nothing when all of `bytes` is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// `bytes` with every maximal invalid subsequence replaced by U+FFFD, for messages.
std::string utf8_lossy(std::string_view bytes);

// The text at `text` as a view (valid as long as the caller's text), or nothing for null or
// invalid UTF-8 (the latter logged).
std::optional<std::string_view> text_in(const char* text);

// A malloc'd NUL-terminated copy of `text`, or null (logged) when `text` holds a NUL byte.
char* text_out(std::string_view text);

// Whether `text` may be handed over as text_out would: false (logged as text_out logs it) when it
// holds a NUL byte. For results written into the caller's own buffer.
bool text_out_allowed(std::string_view text);

// One header field read from or written to a list.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The fields of the list starting at `first`, in list order. Nodes whose name or value is null
// or not UTF-8 are skipped (invalid text is logged). The views point into the caller's list.
std::vector<HeaderField> headers_in(const MAVLEN_HeaderMap* first);

// Calls `visit(HeaderField)` for each field headers_in would list, in the same order, with the
// same checks and logs, without building the list.
template <class Visit>
void for_each_header_in(const MAVLEN_HeaderMap* first, Visit&& visit) {
  for (const MAVLEN_HeaderMap* node = first; node != nullptr; node = node->next) {
    auto name = text_in(node->name);
    if (!name) continue;
    auto value = text_in(node->value);
    if (!value) continue;
    visit(HeaderField{*name, *value});
  }
}

// Reads the fields for_each_header_in visits into `list` (elements with `name` and `value` texts),
// overwriting the texts its elements already hold, so that a list kept from call to call stops
// allocating. Returns the bytes of the names and values read.
template <class List>
std::size_t header_list_in(const MAVLEN_HeaderMap* first, List& list) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for_each_header_in(first, [&](const HeaderField& field) {
    if (count == list.size()) list.emplace_back();
    list[count].name.assign(field.name);
    list[count].value.assign(field.value);
    bytes += field.name.size() + field.value.size();
    ++count;
  });
  list.resize(count);
  return bytes;
}

// The number of nodes of the list starting at `first` (valid or not): a bound for reserving.
std::size_t header_nodes(const MAVLEN_HeaderMap* first);

// A malloc'd list holding `fields` last-first: each field is put in front of the list in turn.
// A field whose name or value holds a NUL byte is left out (logged). Null for no fields.
MAVLEN_HeaderMap* headers_out(const std::vector<HeaderField>& fields);

// Releases every node of a list and both of its texts.
void headers_free(MAVLEN_HeaderMap* first);

// A malloc'd copy of `bytes` (data null when empty).
MAVLEN_Buffer buffer_out(std::string_view bytes);

// A malloc'd error text for the caller: `text` with each NUL byte written as "\0", so that an
// error is never lost to the NUL rule of text_out.
char* error_out(std::string_view text);

// Runs `body` and returns its result; an exception never leaves: std::bad_alloc ends the process,
// any other exception is logged at error level and `fallback` is returned.
template <typename R, typename F>
R guard(R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    log_error(std::string("internal error: ") + e.what());
  } catch (...) {
    log_error("internal error: unknown exception");
  }
  return fallback;
}

// The same for functions without a result.
template <typename F>
void guard_void(F&& body) noexcept {
  guard<int>(0, [&] {
    std::forward<F>(body)();
    return 0;
  });
}

}  // namespace mavlen::ffi

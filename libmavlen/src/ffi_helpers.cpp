/*
 * Carries text, header lists and byte buffers across the C interface. Incoming text is checked as
 * UTF-8 and viewed in place; outgoing data is copied into malloc'd memory, so it must be released
 * with free. Text that leaves as a C string goes through checked_copy, which refuses NUL bytes,
 * while buffers carry a length and may hold them. A failed allocation aborts the process.
 */
#include "ffi_helpers.h"

#include <cstring>

#include <fmt/format.h>

namespace mavlen::ffi {
namespace {

struct Step {
  bool valid;
  std::size_t len;  // bytes of the sequence, or of the maximal invalid subpart (at least 1)
};

// Decodes one sequence at `i` following the well-formed byte table of UTF-8. An invalid sequence
// reports how many bytes formed a valid prefix, so that each maximal invalid subpart becomes one
// replacement character.
Step step_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    // The narrowed second byte rejects overlong forms, here and after 0xF0; after 0xED it rejects
    // surrogates, and after 0xF4 values above U+10FFFF.
    need = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    // A stray continuation byte or a byte that can never start a sequence counts as one invalid
    // byte.
    return {false, 1};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {false, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // Byte `k` is left out of the invalid part, so it is decoded afresh: E2 82 41 reports 2 bytes,
    // and 41 is then read as "A".
    if (b < l || b > h) return {false, k};
  }
  return {true, need};
}

// Does not look for NUL bytes itself; checked_copy tests the text first.
char* copy_to_malloc(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// A NUL byte cannot appear in a log record (the host reads it as the end of the text).
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// A malloc'd copy when `text` has no NUL byte; otherwise null, logged.
}  // namespace

bool text_out_allowed(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    log_error(fmt::format("Cannot create c string {}: NUL byte at position {}", shown(text), nul));
    return false;
  }
  return true;
}

namespace {

char* checked_copy(std::string_view text) {
  if (!text_out_allowed(text)) return nullptr;
  return copy_to_malloc(text);
}

}  // namespace

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time without decoding.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask picks the top bit of each byte, so a nonzero result means at least one of the
      // eight is not ASCII. The code below then advances one character and the fast loop is tried
      // again from there.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step_at(bytes, i);
    if (!st.valid) return i;
    i += st.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.len));
    } else {
      // The replacement character takes three bytes, so the result can grow past the reserved
      // size.
      out += "\xEF\xBF\xBD";
    }
    i += st.len;
  }
  return out;
}

// The view points into the caller's text and lasts only as long as it does. Null and invalid text
// both give nullopt, but only invalid text is logged; a caller that must tell them apart checks
// the pointer.
std::optional<std::string_view> text_in(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (auto bad = utf8_error_offset(view)) {
    log_error(fmt::format("Unable to create string for '{}': invalid UTF-8 at byte {}",
                          utf8_lossy(view), *bad));
    return std::nullopt;
  }
  return view;
}

char* text_out(std::string_view text) { return checked_copy(text); }

// NUL bytes are spelled out before the copy, so checked_copy cannot refuse the text and the result
// is never null.
char* error_out(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return checked_copy(shown);
}

std::vector<HeaderField> headers_in(const MAVLEN_HeaderMap* first) {
  std::vector<HeaderField> out;
  out.reserve(header_nodes(first));
  for_each_header_in(first, [&](const HeaderField& field) { out.push_back(field); });
  return out;
}

std::size_t header_nodes(const MAVLEN_HeaderMap* first) {
  std::size_t count = 0;
  for (const MAVLEN_HeaderMap* node = first; node != nullptr; node = node->next) ++count;
  return count;
}

// Each node is put in front of the list, so fields A, B come out as B, A. A field whose name or
// value holds a NUL byte is logged and left out, and the others still go through.
MAVLEN_HeaderMap* headers_out(const std::vector<HeaderField>& fields) {
  MAVLEN_HeaderMap* head = nullptr;
  for (const HeaderField& f : fields) {
    char* name = checked_copy(f.name);
    if (name == nullptr) continue;
    char* value = checked_copy(f.value);
    if (value == nullptr) {
      // The name was already copied and no node owns it yet.
      std::free(name);
      continue;
    }
    auto* node = static_cast<MAVLEN_HeaderMap*>(std::malloc(sizeof(MAVLEN_HeaderMap)));
    if (node == nullptr) std::abort();
    node->name = name;
    node->value = value;
    node->next = head;
    head = node;
  }
  return head;
}

void headers_free(MAVLEN_HeaderMap* first) {
  while (first != nullptr) {
    // Read before the node is freed, since the link lives inside it.
    MAVLEN_HeaderMap* next = first->next;
    std::free(first->name);
    std::free(first->value);
    std::free(first);
    first = next;
  }
}

MAVLEN_Buffer buffer_out(std::string_view bytes) {
  MAVLEN_Buffer out{nullptr, 0};
  // Empty input gives a null pointer with length 0, without allocating.
  if (bytes.empty()) return out;
  out.data = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (out.data == nullptr) std::abort();
  std::memcpy(out.data, bytes.data(), bytes.size());
  out.len = bytes.size();
  return out;
}

}  // namespace mavlen::ffi

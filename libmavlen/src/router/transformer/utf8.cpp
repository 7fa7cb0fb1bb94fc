#include "router/transformer/utf8.h"

namespace mavlen::router::transformer {
namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Length of the well-formed sequence at `at`, or 0 when the bytes there are ill-formed.
std::size_t well_formed_length(std::string_view text, std::size_t at) {
  const std::size_t left = text.size() - at;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Range of the second byte and total length, by lead byte (Unicode table of well-formed
  // byte sequences); all later bytes are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (in(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || !in(byte(1), low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!in(byte(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  const std::size_t length = well_formed_length(text, at);
  return length == 0 ? 1 : length;
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  // A lead byte is never inside a well-formed sequence, so only a continuation byte can sit
  // inside one; its sequence starts at most three bytes back.
  for (std::size_t back = 1; back <= 3 && back <= offset; ++back) {
    const auto byte = static_cast<unsigned char>(text[offset - back + 1]);
    if ((byte & 0xC0) != 0x80) break;
    const std::size_t start = offset - back;
    const auto lead = static_cast<unsigned char>(text[start]);
    if ((lead & 0xC0) == 0x80) continue;
    if (well_formed_length(text, start) > back) return start;
    break;
  }
  return offset;
}

}  // namespace mavlen::router::transformer

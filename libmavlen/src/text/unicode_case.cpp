/*
 * Maps case on two paths: text whose bytes are all below 0x80 is changed byte by byte in a copy,
 * and other text goes through ICU's UTF-8 case mapping. Both directions share the ASCII test and
 * the ICU wrapper.
 */
#include "text/unicode_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/errorcode.h>

#include <algorithm>
#include <cstdint>

namespace mavlen::text {
namespace {

bool is_ascii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using Mapper = void (*)(const char* locale, uint32_t options, icu::StringPiece src,
                        icu::ByteSink& sink, icu::Edits* edits, UErrorCode& status);

std::string map_utf8(std::string_view text, Mapper mapper) {
  std::string out;
  // Mapping can lengthen the text, so an eighth is added as headroom: 80 bytes reserve 90.
  out.reserve(text.size() + text.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  mapper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
         status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_utf8(text, &icu::CaseMap::utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_utf8(text, &icu::CaseMap::utf8ToUpper);
}

}  // namespace mavlen::text

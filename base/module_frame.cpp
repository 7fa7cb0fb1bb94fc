/*
 * Turns received bytes into views of frames and answers, and writes the same layouts back out.
 * PeekFront settles the sizes first and calls DecodeHead only once the whole frame is present, so
 * dereferencing its optional always finds a value. Decoded tokens and payloads point into the
 * input, so they last only while those bytes stay put.
 */
#include "base/module_frame.h"

namespace base::frame {

std::optional<Head> DecodeHead(std::span<const char> bytes) {
  if (bytes.size() < 3) return std::nullopt;
  // Without the unsigned cast, a length byte of 200 would turn negative where char is signed.
  const std::size_t t = static_cast<unsigned char>(bytes[2]);
  if (bytes.size() < HeadSize(t)) return std::nullopt;
  Head h;
  h.major = static_cast<std::uint8_t>(bytes[0]);
  h.minor = static_cast<std::uint8_t>(bytes[1]);
  h.token = std::string_view(bytes.data() + 3, t);
  // With a 3-byte token the command sits at bytes 6 and 7, ending the 8-byte head.
  h.command = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[3 + t]) << 8) |
                                         static_cast<unsigned char>(bytes[4 + t]));
  h.size = HeadSize(t);
  return h;
}

Front PeekFront(std::span<const char> bytes, std::size_t capacity) {
  Front f;
  if (bytes.size() < 3) return f;
  const std::size_t head = HeadSize(static_cast<unsigned char>(bytes[2]));
  if (bytes.size() < head + kLengthSize) return f;
  f.head.size = head;
  const std::uint32_t length = DecodeLength(bytes.data() + head);
  if (bytes.size() - head - kLengthSize < length) {
    // For an 8-byte head and capacity 64, a missing payload of 52 stays kPartial, while 53 gives
    // kLarge.
    if (head + kLengthSize + std::size_t{length} > capacity) f.kind = Front::kLarge;
    return f;
  }
  f.kind = Front::kWhole;
  f.head = *DecodeHead(bytes);
  f.payload = std::string_view(bytes.data() + head + kLengthSize, length);
  return f;
}

std::optional<std::string_view> DecodeAnswer(std::span<const char> bytes) {
  if (bytes.size() < kLengthSize) return std::nullopt;
  // An announced length of 0 yields an empty view, distinct from nullopt for missing bytes.
  const std::uint32_t length = DecodeLength(bytes.data());
  if (bytes.size() - kLengthSize < length) return std::nullopt;
  return std::string_view(bytes.data() + kLengthSize, length);
}

void AppendFrame(std::string& out, std::string_view token, std::uint16_t command,
                 std::string_view payload, std::optional<std::uint32_t> length, std::uint8_t major,
                 std::uint8_t minor) {
  out += static_cast<char>(major);
  out += static_cast<char>(minor);
  out += static_cast<char>(token.size());
  out += token;
  out += static_cast<char>(command >> 8);
  out += static_cast<char>(command & 0xff);
  // An override changes only the announced number; the payload is still appended in full.
  const auto prefix = EncodeLength(length.value_or(static_cast<std::uint32_t>(payload.size())));
  out.append(prefix.data(), prefix.size());
  out += payload;
}

std::string EncodeFrame(std::string_view token, std::uint16_t command, std::string_view payload,
                        std::optional<std::uint32_t> length, std::uint8_t major,
                        std::uint8_t minor) {
  std::string out;
  out.reserve(HeadSize(token.size()) + kLengthSize + payload.size());
  AppendFrame(out, token, command, payload, length, major, minor);
  return out;
}

void AppendAnswer(std::string& out, std::string_view payload) {
  const auto prefix = EncodeLength(static_cast<std::uint32_t>(payload.size()));
  out.append(prefix.data(), prefix.size());
  out += payload;
}

}  // namespace base::frame

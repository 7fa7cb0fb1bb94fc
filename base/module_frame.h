#pragma once

// The module protocol's frames and answers, as bytes.
//
// A frame is: version (major, minor: one byte each), token length (one byte) and token (the
// project key), command type (2 bytes, big-endian), payload length (4 bytes, big-endian) and the
// payload. An answer is a payload length (4 bytes, big-endian) and the payload.
//
// Pure functions over bytes: nothing here reads a socket, allocates (except the Append*
// functions, which grow the caller's string) or copies a payload. Decoders never read past the
// bytes they are given; they say how much is missing instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base::frame {

// Bytes of a payload length (frames and answers).
inline constexpr std::size_t kLengthSize = 4;

// Bytes of version, token length, token and command type for a token of `token_length` bytes.
constexpr std::size_t HeadSize(std::size_t token_length) { return 5 + token_length; }

// The big-endian 4-byte length at `bytes`, which must hold kLengthSize bytes.
inline std::uint32_t DecodeLength(const char* bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i)
    length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return length;
}

// `length` as the 4 big-endian bytes that announce a payload.
inline std::array<char, kLengthSize> EncodeLength(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// The fields of a frame up to its command type. `token` points into the decoded bytes.
struct Head {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::string_view token;
  std::uint16_t command = 0;
  std::size_t size = 0;  // bytes of version, token and command type
};

// The head at the front of `bytes`, when all of it is there.
std::optional<Head> DecodeHead(std::span<const char> bytes);

// The frame at the front of a receive buffer of `capacity` bytes, as far as it has arrived.
struct Front {
  enum Kind {
    kWhole,    // head and payload are all there
    kPartial,  // not all there yet, but the whole frame fits the buffer
    kLarge,    // larger than the buffer: to be read field by field
  } kind = kPartial;
  Head head;                 // set when kWhole; head.size also when the length has arrived
  std::string_view payload;  // set when kWhole; points into the decoded bytes

  // Bytes of the whole frame; valid when kWhole.
  std::size_t Size() const { return head.size + kLengthSize + payload.size(); }
};

// Classifies the frame at the front of `bytes`. The payload length is not bounded here: a frame
// that does not fit the buffer is kLarge, and its reader applies the payload bound.
Front PeekFront(std::span<const char> bytes, std::size_t capacity);

// The answer at the front of `bytes`, when all of it is there.
std::optional<std::string_view> DecodeAnswer(std::span<const char> bytes);

// Appends one frame to `out`. `length` overrides the announced payload length (to build frames
// that lie about it, for tests); the token's length must fit its byte.
void AppendFrame(std::string& out, std::string_view token, std::uint16_t command,
                 std::string_view payload, std::optional<std::uint32_t> length = std::nullopt,
                 std::uint8_t major = 1, std::uint8_t minor = 0);

// One frame, as AppendFrame writes it.
std::string EncodeFrame(std::string_view token, std::uint16_t command, std::string_view payload,
                        std::optional<std::uint32_t> length = std::nullopt, std::uint8_t major = 1,
                        std::uint8_t minor = 0);

// Appends one answer (length and payload) to `out`.
void AppendAnswer(std::string& out, std::string_view payload);

}  // namespace base::frame

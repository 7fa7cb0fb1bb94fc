/*
 * Checks the framing of requests and answers byte by byte, then by encoding and decoding again. A
 * request is two version bytes, a token length, the token, a two-byte command, a four-byte payload
 * length and the payload; an answer is a four-byte length and its body. The expected strings pin
 * the wire format itself, since an encoder and a decoder changed together would still agree with
 * each other.
 */
#include "base/module_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace base::frame {
namespace {

std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(ModuleFrame, EncodesTheFieldsInWireOrder) {
  // The literal is split after \x02 because the hex escape would otherwise swallow the "ab" that
  // follows; the explicit length, 3 + 2 + 2 + 4 + 3 = 14, keeps the NUL bytes.
  EXPECT_EQ(EncodeFrame("ab", 0x0102, "xyz"), std::string("\x01\x00\x02"
                                                          "ab\x01\x02\x00\x00\x00\x03xyz",
                                                          14));
  EXPECT_EQ(EncodeFrame("", 1, "", 0xfffffffeu, 7, 9),
            std::string("\x07\x09\x00\x00\x01\xff\xff\xff\xfe", 9));
  std::string answer;
  AppendAnswer(answer, "{}");
  EXPECT_EQ(answer, std::string("\x00\x00\x00\x02{}", 6));
}

TEST(ModuleFrame, LengthsRoundTripBigEndian) {
  for (std::uint32_t n : {0u, 1u, 0x100u, 0x01020304u, 0xffffffffu}) {
    const auto raw = EncodeLength(n);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), n >> 24) << n;
    EXPECT_EQ(DecodeLength(raw.data()), n);
  }
}

TEST(ModuleFrame, DecodesWhatItEncodes) {
  const std::string frame = EncodeFrame("project", 1, "{\"a\":1}", std::nullopt, 1, 2);
  const std::string bytes = frame + EncodeFrame("next", 0, "x");
  Front f = PeekFront(Bytes(bytes), 4096);
  ASSERT_EQ(f.kind, Front::kWhole);
  EXPECT_EQ(f.head.major, 1);
  EXPECT_EQ(f.head.minor, 2);
  EXPECT_EQ(f.head.token, "project");
  EXPECT_EQ(f.head.command, 1);
  EXPECT_EQ(f.head.size, HeadSize(7));
  EXPECT_EQ(f.payload, "{\"a\":1}");
  EXPECT_EQ(f.Size(), frame.size());

  std::optional<Head> head = DecodeHead(Bytes(frame));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->token, "project");
  EXPECT_EQ(head->size, f.head.size);

  std::string answers;
  AppendAnswer(answers, "first");
  AppendAnswer(answers, "");
  std::optional<std::string_view> a = DecodeAnswer(Bytes(answers));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "first");
  // Skips the first answer, 4 + 5 bytes. An empty answer decodes to an engaged optional, unlike a
  // cut one.
  a = DecodeAnswer(Bytes(answers).subspan(kLengthSize + 5));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "");
}

// Every cut of a frame is partial, never read past its end; a frame announcing more than the
// buffer holds is large as soon as its length has arrived.
TEST(ModuleFrame, CutFramesArePartialOrLarge) {
  const std::string frame = EncodeFrame("tok", 0, "payload");
  for (std::size_t n = 0; n < frame.size(); ++n) {
    const std::string cut = frame.substr(0, n);
    EXPECT_EQ(PeekFront(Bytes(cut), 4096).kind, Front::kPartial) << n;
    EXPECT_EQ(DecodeHead(Bytes(cut)).has_value(), n >= HeadSize(3)) << n;
  }
  const std::string large = EncodeFrame("tok", 0, "", 4096);
  EXPECT_EQ(PeekFront(Bytes(large.substr(0, HeadSize(3) + 3)), 4096).kind, Front::kPartial);
  // The 12 bytes before the payload count too: 4096 + 12 = 4108 is too much for 4096 but fits
  // 8192.
  EXPECT_EQ(PeekFront(Bytes(large), 4096).kind, Front::kLarge);
  // The same frame fits a larger buffer: it waits for its bytes instead.
  EXPECT_EQ(PeekFront(Bytes(large), 8192).kind, Front::kPartial);
  // With the 10 bytes in front, a 32-bit sum would wrap to 9 and the frame would seem to fit.
  const std::string lying = EncodeFrame("t", 0, "", 0xffffffffu);
  EXPECT_EQ(PeekFront(Bytes(lying), 4096).kind, Front::kLarge);

  const std::string answer = std::string(
      "\x00\x00\x00\x05"
      "abcd",
      8);
  for (std::size_t n = 0; n <= answer.size(); ++n) {
    EXPECT_FALSE(DecodeAnswer(Bytes(answer.substr(0, n)))) << n;
  }
}

}  // namespace
}  // namespace base::frame

/*
 * Checks both directions of the gzip layer over scripted bodies: compressing a stream as it is
 * read, and opening a body that may or may not be gzip. Each scripted step stands for what one
 * read below yields, so the tests decide where the data is split, when reads are empty and when
 * they fail. Reads are driven to completion synchronously, and a failure shows up as text in the
 * collected output, which lets one string comparison cover both data and error.
 */
#include "agent/proxy/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "agent/tests/proxy/body_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::proxy {
namespace {

using testing::ReadAll;
using testing::RunSync;
using testing::ScriptedBody;

// Inflates `data` as far as it goes without requiring the end of the member: what a client can
// decode from the bytes received so far.
std::string InflateSoFar(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // ones.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The result is not checked because a member that is still open is the normal case here; the
  // output is judged by its length and content. It is capped at the 64 KiB buffer.
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(GzippedReader, EveryChunkCanBeDecodedWhenItArrivesAndTheWholeIsOneMember) {
  GzippedReader reader(std::make_unique<ScriptedBody>(
                           std::deque<ScriptedBody::Step>{{"first chunk "}, {"second chunk"}}),
                       logger::Logger());
  std::string received;
  std::string buf(4096, '\0');
  ReadResult r = RunSync(reader.Read(std::span<char>(buf.data(), buf.size())));
  ASSERT_FALSE(r.Failure);
  received.append(buf.data(), r.Count);
  // Holds only if the compressor flushed after the first chunk; otherwise the text could still sit
  // in its internal state.
  EXPECT_EQ(InflateSoFar(received), "first chunk ");

  std::string rest = RunSync(ReadAll(reader));
  received += rest;
  auto whole = GzipDecompress(received);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, "first chunk second chunk");
  // Header: magic, deflate, no flags, modification time 0, operating system 255.
  ASSERT_GE(received.size(), 10u);
  // The cast matters where char is signed: 0x8b would otherwise compare as -117.
  EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(received[1]), 0x8b);
  EXPECT_EQ(received[2], 8);
  EXPECT_EQ(received[3], 0);
  EXPECT_EQ(received.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(received[9]), 255);
}

TEST(GzippedReader, EmptyReadsBelowDoNotEndTheStream) {
  // A filter that holds everything back gives empty reads; the member must still be completed.
  GzippedReader reader(
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{""}, {""}, {"late"}}),
      logger::Logger());
  auto whole = GzipDecompress(RunSync(ReadAll(reader, 7)));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, "late");
}

TEST(GzippedReader, AFailureBelowIsPassedUp) {
  GzippedReader reader(
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"a"}, {"", true}}),
      logger::Logger());
  // Searches instead of comparing whole, since compressed bytes may precede the failure text.
  EXPECT_NE(RunSync(ReadAll(reader)).find("<failure: backend went away>"), std::string::npos);
}

struct OpenCase {
  const char* name;
  std::deque<ScriptedBody::Step> body;
  bool decompressing;
  std::string expected;  // what reading the opened body gives
};

TEST(OpenGzip, DecompressesGzipAndReplaysAnythingElseUnchanged) {
  const std::string one = GzipCompress("hello ");
  const std::string two = GzipCompress("world");
  const std::string both = one + two;
  // The 3-byte first slice is shorter than the 10-byte gzip header, so detection must gather
  // several reads. Cutting 6 bytes leaves the deflate data whole and only 2 of the 8 trailer
  // bytes, hence the text before the error. In 0xff the low three bits give block type 3, which is
  // reserved.
  std::vector<OpenCase> cases = {
      {"empty body", {}, false, ""},
      {"short body", {{"abc"}}, false, "abc"},
      {"not gzip", {{"plain text that is long enough"}}, false, "plain text that is long enough"},
      {"gzip in one read", {{one}}, true, "hello "},
      {"gzip in small reads",
       {{one.substr(0, 3)}, {one.substr(3, 9)}, {one.substr(12)}},
       true,
       "hello "},
      {"two members", {{both}}, true, "hello world"},
      {"cut member",
       {{one.substr(0, one.size() - 6)}},
       true,
       "hello <failure: gzip: unexpected EOF>"},
      {"bad data after the header",
       {{one.substr(0, 10) + "\xff\xff\xff\xff\xff"}},
       true,
       "<failure: gzip: invalid block type>"},
  };
  // Not const, because each case's body is moved into the reader.
  for (auto& c : cases) {
    // Declared before the opened body so that the counter outlives the body that holds its
    // address.
    int closes = 0;
    OpenedBody opened =
        RunSync(OpenGzip(std::make_unique<ScriptedBody>(std::move(c.body), &closes)));
    EXPECT_EQ(opened.Decompressing, c.decompressing) << c.name;
    EXPECT_EQ(RunSync(ReadAll(*opened.Reader, 5)), c.expected) << c.name;
    EXPECT_TRUE(opened.Reader->Close()) << c.name;
    EXPECT_EQ(closes, 1) << c.name;
  }
}

}  // namespace
}  // namespace agent::proxy

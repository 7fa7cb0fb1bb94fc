/*
 * Checks the JSON text of the record types and the packing of log batches, which is zlib
 * compression followed by base64. The record tests come from two sides: fixed strings pin the
 * writers' keys and their order, then writer and reader are run back to back. The batch tests do
 * the same with one known base64 string and with decoding of the encoder's own output. Inflate
 * gives a second decoding path that uses zlib directly, so an error shared by encoder and decoder
 * would still show.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <atomic>

#include "agent/datatypes/agent_instance_update.h"
#include "agent/datatypes/flush_request.h"
#include "agent/datatypes/instance_update.h"
#include "agent/datatypes/log_batch.h"
#include "base/json_writer.h"

namespace agent::datatypes {
namespace {

using ::testing::HasSubstr;

// The control-character input is built with an explicit length of 3, because its last byte is NUL
// and a plain C string would end there. Slash, 0x7f and the two UTF-8 bytes of the accented letter
// must come out unchanged.
TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"a/b caf\xc3\xa9 \x7f", "\"a/b caf\xc3\xa9 \x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    base::append_quoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The expected strings are compared byte for byte, so a renamed or reordered key fails here.
// RoundTrip would miss a rename made in both writer and reader.
TEST(Records, WritersUseTheKeysInOrder) {
  AgentInstanceUpdate u{"u1", {5, 60}, true, {"/p/1", "Shop \"A\"", 7, "h1", "{\"x\":1}"}, false};
  EXPECT_EQ(ToJson(u),
            R"({"id":"u1","features":{"flushInterval":5,"updateInterval":60},"logging":true,)"
            R"("project":{"@id":"/p/1","name":"Shop \"A\"","ruleUpdatedAgo":7,"rulesHash":"h1",)"
            R"("routerConfiguration":"{\"x\":1}"},"live":false})");
  EXPECT_EQ(ToJson(InstanceUpdateStart{"web-1", false, "{}"}), R"({"name":"web-1","config":"{}"})");
  // The misconfigured key is written only when true, as the line before shows, while an empty
  // config is still written. The live and logging booleans of AgentInstanceUpdate are different:
  // false is written out there.
  EXPECT_EQ(ToJson(InstanceUpdateStart{"web-1", true, ""}),
            R"({"name":"web-1","misconfigured":true,"config":""})");
  EXPECT_EQ(
      ToJson(InstanceUpdateCompleted{"fail", "boom", -1, 3, "h"}),
      R"({"status":"fail","message":"boom","agentDuration":-1,"rulesCount":3,"rulesHash":"h"})");
  EXPECT_EQ(ToJson(InstanceUpdateCompletedAck{"2024-01-01T00:00:00Z"}),
            R"({"completedAt":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJson(FlushRequest{1700000000123, "web-1", "eJw="}),
            R"({"instanceTime":1700000000123,"instanceName":"web-1","logsZipped":"eJw="})");
}

// Each record goes through its writer and reader and is compared as a whole. The values include
// quotes, a tab, a newline, a non-ASCII letter and a negative time, so escaping and signs have to
// survive both ways.
TEST(Records, RoundTrip) {
  AgentInstanceUpdate u{"u1", {5, 60}, true, {"/p/1", "n\u00e9\n", 7, "h1", "{\"x\":[1]}"}, true};
  EXPECT_EQ(ParseAgentInstanceUpdate(ToJson(u)).value(), u);
  EXPECT_EQ(ParseAgentInstanceProject(ToJson(u.Project)).value(), u.Project);
  InstanceUpdateStart s{"a\tb", true, "{\"k\":\"v\"}"};
  EXPECT_EQ(ParseInstanceUpdateStart(ToJson(s)).value(), s);
  InstanceUpdateCompleted c{"success", "success", 12, 4, "abc"};
  EXPECT_EQ(ParseInstanceUpdateCompleted(ToJson(c)).value(), c);
  FlushRequest f{-5, "x", "y"};
  EXPECT_EQ(ParseFlushRequest(ToJson(f)).value(), f);
  InstanceUpdateCompletedAck a{"2024-01-01T00:00:00Z"};
  EXPECT_EQ(ParseInstanceUpdateCompletedAck(ToJson(a)).value(), a);
  // A boolean left out of the text while false reads back as false.
  InstanceUpdateStart plain{"n", false, "c"};
  EXPECT_EQ(ParseInstanceUpdateStart(ToJson(plain)).value(), plain);
}

// A null value counts like a missing key: features stays at its zeros and live stays false, so the
// result equals a default record with just ID and Project.Name set. Unknown keys are skipped at
// the top level and inside project, whatever they nest.
TEST(Records, ReaderIgnoresUnknownKeysAndLeavesMissingAtZero) {
  auto u = ParseAgentInstanceUpdate(
      R"({"extra":{"deep":[1,{"a":null}]},"id":"x","project":{"name":"P","more":true},)"
      R"("features":null,"live":null})");
  ASSERT_TRUE(u.ok()) << u.error().text();
  AgentInstanceUpdate want;
  want.ID = "x";
  want.Project.Name = "P";
  EXPECT_EQ(*u, want);
  EXPECT_EQ(ParseInstanceUpdateCompletedAck("{}").value(), InstanceUpdateCompletedAck{});
}

TEST(Records, ReaderRejectsBadDocuments) {
  struct Case {
    const char* json;
    // An empty string is found in every text, so those rows check only that parsing fails.
    const char* want;  // part of the error text
  } cases[] = {
      {"", ""},
      {"not json", ""},
      {"[]", ""},
      {R"({"id":"a","id":"b"})", "given twice"},
      {R"({"project":{"name":"a","name":"b"}})", "given twice"},
      {R"({"features":[]})", "features"},
      {R"({"id":1})", "field \"id\""},
      {R"({"features":{"updateInterval":-1}})", "updateInterval"},
      {R"({"features":{"updateInterval":2.5}})", "updateInterval"},
      {R"({"logging":"yes"})", "logging"},
      {R"({"id":"a"} trailing)", ""},
      {R"({"id":"a")", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseAgentInstanceUpdate(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.json;
  }
}

// Decodes with zlib directly, independent of DecodeLogBatch.
std::string Inflate(const std::string& compressed) {
  // The 1 MiB buffer is an upper limit on the decoded size. uncompress replaces len with the real
  // length, 17 for the known vector, and the string is then cut to it.
  std::string out(1 << 20, '\0');
  uLongf len = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  out.resize(len);
  return out;
}

TEST(LogBatch, KnownVectorAndRoundTrip) {
  // zlib at the default level of [{"a":1},{"b":2}], in standard base64.
  auto enc = EncodeLogBatch(R"([{"a":1},{"b":2}])");
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, "eJyLrlZKVLIyrNWpVkpSsjKqjQUALKQE9w==");
  EXPECT_EQ(Inflate(Base64Decode(*enc).value()), R"([{"a":1},{"b":2}])");
  std::string big;
  // The text is 1188890 bytes long, more than Inflate can hold. It ends in a comma and has no
  // brackets, so the encoder has to take it as plain bytes and not as JSON.
  for (int i = 0; i < 100000; ++i) big += "{\"n\":" + std::to_string(i) + "},";
  auto e2 = EncodeLogBatch(big);
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(e2->find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(DecodeLogBatch(*e2, big.size()).value(), big);
  // The size limit is inclusive: exactly big.size() bytes decode, and a limit one byte lower must
  // give an error, not a shortened text.
  EXPECT_FALSE(DecodeLogBatch(*e2, big.size() - 1).ok());
  EXPECT_EQ(DecodeLogBatch(EncodeLogBatch("").value(), 0).value(), "");
}

// Parts are compressed as one stream, chunk by chunk, with the same result as the joined text;
// a set cancel flag stops the encoding.
TEST(LogBatch, PartsEncodeAsTheJoinedTextAndCancel) {
  std::string big;
  // The LL matters: 299999 * 7919 is about 2.4 billion, past the range of a 32-bit int. The
  // remainder scatters the numbers, for example 95028 for i = 12 and then 2944 for i = 13.
  for (int i = 0; i < 300000; ++i) big += "{\"n\":" + std::to_string(i * 7919LL % 100003) + "},";
  std::atomic<bool> cancelled{false};
  auto parts = EncodeLogBatchParts({"[", big, "]"}, &cancelled);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, EncodeLogBatch("[" + big + "]").value());
  EXPECT_EQ(DecodeLogBatch(*parts, big.size() + 2).value(), "[" + big + "]");
  // The flag is already set when the call starts, so this covers cancelling at the outset, not
  // halfway through.
  cancelled = true;
  auto stopped = EncodeLogBatchParts({"[", big, "]"}, &cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "compression cancelled");
}

TEST(LogBatch, Base64Table) {
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.raw);
  }
  // In order: length not a multiple of four, data after padding, too much padding, a line break, a
  // character from the URL-safe alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeLogBatch("Zm9v", 100).ok());  // base64 fine, not zlib
}

}  // namespace
}  // namespace agent::datatypes

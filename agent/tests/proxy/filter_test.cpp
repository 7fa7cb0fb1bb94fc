/*
 * Checks how a backend's response is rewritten on its way to the client. Header helpers come
 * first, then FilterHeaders, which changes the fields in place and returns the engine's list for
 * the log, then ProxyResponseBody by itself, and last FilterBody, which puts gzip decoding and
 * encoding around it. Rules reach the code as JSON turned into an Action. A test that builds a
 * filtering ProxyResponseBody itself has to call CreateBodyFilter with the status code before
 * moving the action in, while FilterBody takes the code and does that step on its own. RunSync
 * drives the coroutines to their result, so the tests read as plain sequential code.
 */
#include "agent/proxy/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/proxy/gzip.h"
#include "agent/tests/client/test_support.h"
#include "agent/tests/proxy/body_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::proxy {
namespace {

using client::testing::LogCapture;
using testing::ReadAll;
using testing::RunSync;
using testing::ScriptedBody;

// An action whose rule "h" overrides Cache-Control and whose rule "b" appends "X" to <body> on
// 200 responses.
constexpr char kActionJson[] =
    R"({"status_code_update":null,)"
    R"("header_filters":[{"filter":{"action":"override","header":"Cache-Control","value":"no-store"},)"
    R"("on_response_status_codes":[],"rule_id":"h"}],)"
    R"("body_filters":[{"filter":{"action":"append_child","value":"X","element_tree":["body"],)"
    R"("css_selector":null},"on_response_status_codes":[200],"rule_id":"b"}],)"
    R"("rule_ids":["h","b"],"rules_applied":null})";

// The default action carries both rules, so body tests hold rule "h" too; it has no effect there
// because FilterHeaders is not called. A test can pass its own JSON, and those that do for headers
// check Null() before relying on the rules.
libmavlen::Action MakeAction(const char* json = kActionJson) {
  return libmavlen::Action(mavlen_action_json_deserialize(json));
}

// A dash starts a new word even when the word before it is empty, so "a--b" becomes "A--B". Other
// letters are lowered, which turns RULEIDS into Ruleids. A name with a blank is no token and comes
// back unchanged, as does the empty name.
TEST(CanonicalHeaderKey, UpperCasesWordStartsAndLeavesOddNamesAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-MAVLEN-RULEIDS", "X-Mavlen-Ruleids"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

// Two routes from fields to the engine's pairs have to agree in content and in order, because the
// results are compared as vectors. NetHeaderToHeaderMap serves as the reference for NetHeaderList.
TEST(NetHeaderList, HoldsWhatNetHeaderToHeaderMapHoldsWithoutAListOfItsOwn) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Copies names and values into strings while walking the nodes, so the comparison does not
  // depend on how long the list stays valid.
  auto visit = [](const MAVLEN_HeaderMap* n) {
    Pairs out;
    for (; n != nullptr; n = n->next) out.emplace_back(n->name, n->value);
    return out;
  };
  // The strings with a NUL byte are built with an explicit length of 3; from the bare literal they
  // would end before the NUL and the cut would go untested.
  const Fields cases[] = {
      {{"content-type", "text/html"}, {"x-forwarded-for", "1.2.3.4"}, {"ETAG", "\"x\""}},
      {},
      // A name that is no token stays as it is; texts are cut at a NUL byte (after the name's
      // check, so that "a\0b" is not taken for the token "a").
      {{"bad name", "v"}, {std::string("a\0b", 3), std::string("x\0y", 3)}, {"A--b", ""}},
  };
  for (const Fields& fields : cases) {
    libmavlen::HeaderMap reference = NetHeaderToHeaderMap(fields);
    Pairs expected;
    reference.VisitAll(
        [&](std::string_view n, std::string_view v) { expected.emplace_back(n, v); });
    EXPECT_EQ(visit(NetHeaderList(fields)), expected);
  }
}

// A value may be empty or hold blanks and separators, but a line break or NUL rules it out, and a
// lone "\n" counts as much as "\r\n". Written out raw, the first refused value would end the X-A
// line and begin a Set-Cookie line. Names must be non-empty tokens, hence no blank and no colon.
TEST(IsSafeHeader, RefusesLineBreaksNulAndBadNames) {
  EXPECT_TRUE(IsSafeHeader("X-A", "value with blanks and ; = ,"));
  EXPECT_TRUE(IsSafeHeader("X-A", ""));
  EXPECT_FALSE(IsSafeHeader("X-A", "a\r\nSet-Cookie: x=1"));
  EXPECT_FALSE(IsSafeHeader("X-A", "a\nb"));
  EXPECT_FALSE(IsSafeHeader("X-A", std::string("a\0b", 3)));
  EXPECT_FALSE(IsSafeHeader("X A", "v"));
  EXPECT_FALSE(IsSafeHeader("X:A", "v"));
  EXPECT_FALSE(IsSafeHeader("", "v"));
}

// "name: value" of every node of a list, in list order.
std::vector<std::string> Listed(const MAVLEN_HeaderMap* n) {
  std::vector<std::string> out;
  for (; n != nullptr; n = n->next) out.push_back(fmt::format("{}: {}", n->name, n->value));
  return out;
}

// Overriding a header must not move it: Cache-Control stays third, between the two cookies, and
// only its value changes. Repeated names stay separate fields, and the rule ids come last, joined
// by ";".
TEST(FilterHeaders, KeepsTheResponseOrderWritesCanonicalNamesAndAddsRuleIds) {
  libmavlen::Action action = MakeAction();
  const Fields response = {{"content-type", "text/html"},
                           {"Set-Cookie", "a=1"},
                           {"cache-control", "max-age=60"},
                           {"Set-Cookie", "b=2"}};
  // FilterHeaders overwrites the fields it is given, so it works on a copy; the untouched response
  // is needed again for the reference run below.
  Fields fields = response;
  UnsafeHeaderLog unsafe{logger::Logger()};
  const MAVLEN_HeaderMap* filtered = FilterHeaders(action, fields, 200, true, unsafe);
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.Name + ": " + f.Value);
  EXPECT_THAT(names, ::testing::ElementsAre("Content-Type: text/html", "Set-Cookie: a=1",
                                            "Cache-Control: no-store", "Set-Cookie: b=2",
                                            "X-Mavlen-Ruleids: h;b"));
  // The list for the log entry is the one the engine hands out for the same response.
  libmavlen::Action other = MakeAction();
  libmavlen::HeaderMap input = NetHeaderToHeaderMap(response);
  libmavlen::HeaderMap reference = other.FilterHeaders(input, 200, true);
  EXPECT_EQ(Listed(filtered), Listed(reference.Get()));
  // The engine's list runs opposite to the fields: the rule id header is its head and the
  // response's first header its tail. It also keeps the engine's spelling X-Mavlen-RuleIds,
  // whereas the fields carry the canonical X-Mavlen-Ruleids.
  EXPECT_THAT(Listed(filtered), ::testing::ElementsAre("X-Mavlen-RuleIds: h;b", "Set-Cookie: b=2",
                                                       "Cache-Control: no-store", "Set-Cookie: a=1",
                                                       "Content-Type: text/html"));

  // Fewer pairs than the response had: the fields shrink to them.
  libmavlen::Action removing = MakeAction(
      R"({"status_code_update":null,"header_filters":[{"filter":{"action":"remove",)"
      R"("header":"Set-Cookie","value":"x"},"on_response_status_codes":[],"rule_id":"r"}],)"
      R"("body_filters":[],"rule_ids":["r"],"rules_applied":null})");
  ASSERT_FALSE(removing.Null());
  fields = response;
  // With the flag false no rule id header is added. Both cookies go, so four fields become two,
  // and Cache-Control keeps max-age=60 because this action has no override.
  FilterHeaders(removing, fields, 200, false, unsafe);
  names.clear();
  for (const auto& f : fields) names.push_back(f.Name + ": " + f.Value);
  EXPECT_THAT(names,
              ::testing::ElementsAre("Content-Type: text/html", "Cache-Control: max-age=60"));

  libmavlen::Action none;
  Fields plain = {{"x-b", "2"}, {"x-a", "1"}};
  // A null action still gets its names made canonical and its order kept. The flag asks for rule
  // ids, but there are none to write, so the size stays 2.
  FilterHeaders(none, plain, 200, true, unsafe);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].Name, "X-B");
  EXPECT_EQ(plain[1].Name, "X-A");
}

// Of four pairs two are sent: "1\0tail" is cut to "1", while the line break in X-B and the blank
// in "bad name" make those pairs unsendable. The same must hold whether or not the caller wants
// the list for the log entry.
TEST(FilterHeaders, WithoutAnActionTextsAreCutAtNulAndUnsendablePairsDropped) {
  const Fields response = {{"x-a", std::string("1\0tail", 6)},
                           {"x-b", "a\r\nSet-Cookie: s=1"},
                           {"bad name", "v"},
                           {"x-c", "ok"}};
  for (bool wantList : {true, false}) {
    LogCapture capture;
    // UnsafeHeaderLog remembers what it has warned about, so both it and the capture are made anew
    // for each round; a shared one could leave the second round without its warning.
    UnsafeHeaderLog unsafe(capture.Make());
    libmavlen::Action none;
    Fields fields = response;
    const MAVLEN_HeaderMap* list = FilterHeaders(none, fields, 200, true, unsafe, wantList);
    std::vector<std::string> sent;
    for (const auto& f : fields) sent.push_back(f.Name + ": " + f.Value);
    EXPECT_THAT(sent, ::testing::ElementsAre("X-A: 1", "X-C: ok")) << wantList;
    // The list (for the log entry) holds every pair the response had, as the engine reads them.
    const std::vector<std::string> listed = Listed(list);
    if (wantList) {
      EXPECT_THAT(listed, ::testing::ElementsAre("X-A: 1", "X-B: a\r\nSet-Cookie: s=1",
                                                 "bad name: v", "X-C: ok"));
    } else {
      EXPECT_TRUE(listed.empty());
    }
    // No rule is behind this pair, so the warning names the header instead, and it has to appear
    // even when no list was asked for.
    EXPECT_NE(capture.All().find("header 'X-B'"), std::string::npos) << capture.All();
  }
}

// One UnsafeHeaderLog outlives three responses, as it would in a running proxy, while the action
// is built again for each. The warning is therefore tied to the rule's id and not to an action
// object: three dropped X-Evil headers leave one line in the log.
TEST(FilterHeaders, DropsValuesThatWouldSplitTheResponseAndWarnsOncePerRule) {
  constexpr char kSplitting[] =
      R"({"status_code_update":null,"header_filters":[)"
      R"({"filter":{"action":"add","header":"X-Evil","value":"a\r\nSet-Cookie: s=1"},)"
      R"("on_response_status_codes":[],"rule_id":"evil"},)"
      R"({"filter":{"action":"add","header":"X-Good","value":"fine"},)"
      R"("on_response_status_codes":[],"rule_id":"good"}],)"
      R"("body_filters":[],"rule_ids":["evil","good"],"rules_applied":null})";
  LogCapture capture;
  UnsafeHeaderLog unsafe(capture.Make());
  for (int i = 0; i < 3; ++i) {
    libmavlen::Action action = MakeAction(kSplitting);
    // A null action would add no header at all, and the absence of X-Evil would then prove
    // nothing.
    ASSERT_FALSE(action.Null());
    Fields fields = {{"Content-Type", "text/plain"}};
    FilterHeaders(action, fields, 200, false, unsafe);
    for (const auto& f : fields) {
      EXPECT_TRUE(IsSafeHeader(f.Name, f.Value)) << f.Name;
      EXPECT_NE(f.Name, "X-Evil");
    }
    // Dropping one rule's header must leave the other rule's header in place.
    EXPECT_NE(FindField(fields, "X-Good"), nullptr);
  }
  std::string all = capture.All();
  std::size_t first = all.find("rule 'evil'");
  ASSERT_NE(first, std::string::npos) << all;
  // The second search starts one character past the first hit, so any further mention of the rule
  // fails the test.
  EXPECT_EQ(all.find("rule 'evil'", first + 1), std::string::npos) << all;
  EXPECT_NE(all.find("level=warning"), std::string::npos);
  EXPECT_EQ(all.find("rule 'good'"), std::string::npos);
}

// The chunk border falls inside the closing tag, "</bo" and "dy>". The filter has to join the
// halves to find the end of the body and put "X" in front of it.
TEST(ProxyResponseBody, FiltersAcrossChunksAndNeverReturnsMoreThanTheBackendGave) {
  libmavlen::Action action = MakeAction();
  action.CreateBodyFilter(200);
  int closes = 0;
  ProxyResponseBody body(
      std::move(action),
      std::make_unique<ScriptedBody>(
          std::deque<ScriptedBody::Step>{{"<html><body>a</bo"}, {"dy></html>"}}, &closes),
      logger::Logger());
  std::vector<std::size_t> counts;
  EXPECT_EQ(RunSync(ReadAll(body, 64, &counts)), "<html><body>aX</body></html>");
  EXPECT_FALSE(body.HoldsAction());  // released at the end of the body
  // The first read gives 13 bytes although the backend sent 17: "</bo" is an unfinished tag and
  // stays in the filter until the next chunk completes it.
  EXPECT_EQ(counts.front(), std::string("<html><body>a").size());
  EXPECT_TRUE(body.Close());
  // The action was already gone at the end of the body, yet the backend's reader is closed by
  // Close, and once.
  EXPECT_EQ(closes, 1);
}

TEST(ProxyResponseBody, PassesBytesThroughWithoutABodyFilter) {
  libmavlen::Action action = MakeAction();
  // CreateBodyFilter decides by the status code, so the action holds a body rule here but no
  // filter comes of it.
  action.CreateBodyFilter(404);  // the body filter holds for 200 only
  ProxyResponseBody body(
      std::move(action),
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"0123456789"}}),
      logger::Logger());
  EXPECT_EQ(RunSync(ReadAll(body, 4)), "0123456789");
}

// A client may go away before the body ends. Close must then free the action itself, since the
// release at the end of the body is not reached.
TEST(ProxyResponseBody, CloseInTheMiddleReleasesTheActionAndClosesTheBackend) {
  libmavlen::Action action = MakeAction();
  action.CreateBodyFilter(200);
  int closes = 0;
  ProxyResponseBody body(
      std::move(action),
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"<body><p>one"}, {"two</p>"}},
                                     &closes),
      logger::Logger());
  std::string buf(8, '\0');
  // The first chunk has 12 bytes and the buffer takes 8, so the body cannot be finished after this
  // read and the action must still be held.
  ReadResult r = RunSync(body.Read(std::span<char>(buf.data(), buf.size())));
  EXPECT_FALSE(r.Failure);
  EXPECT_TRUE(body.HoldsAction());
  EXPECT_TRUE(body.Close());
  EXPECT_FALSE(body.HoldsAction());
  EXPECT_TRUE(body.Close());  // repeated: nothing released twice
  EXPECT_EQ(closes, 1);
}

TEST(ProxyResponseBody, AFailureOfTheBackendIsLoggedAndPassedUp) {
  LogCapture capture;
  ProxyResponseBody body(
      MakeAction(),
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"<body>"}, {"", true}}),
      capture.Make());
  // Bytes read before the failure still reach the client; ReadAll puts the failure into the text
  // behind them, so the order is checked too.
  EXPECT_EQ(RunSync(ReadAll(body)), "<body><failure: backend went away>");
  EXPECT_TRUE(capture.Has(logger::Level::kError, "backend went away")) << capture.All();
}

// A stage below that logged its failure already: passed up as logged, not logged again.
TEST(ProxyResponseBody, AFailureLoggedBelowIsNotLoggedAgain) {
  class LoggedFailure final : public BodyReader {
   public:
    boost::asio::awaitable<ReadResult> Read(std::span<char>) override {
      // The four values are the count, the end flag, the failure and the mark that it was logged
      // already. That last one is what the stage above has to respect.
      co_return ReadResult{0, false, Error("logged below"), true};
    }
    Status Close() override { return Status::Ok(); }
  };
  LogCapture capture;
  ProxyResponseBody body(MakeAction(), std::make_unique<LoggedFailure>(), capture.Make());
  std::string buf(8, '\0');
  ReadResult r = RunSync(body.Read(std::span<char>(buf.data(), buf.size())));
  ASSERT_TRUE(r.Failure);
  EXPECT_TRUE(r.Logged);
  EXPECT_EQ(capture.All().find("logged below"), std::string::npos) << capture.All();
  ProxyResponseBody seesItFirst(
      MakeAction(), std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"", true}}),
      capture.Make());
  ReadResult first = RunSync(seesItFirst.Read(std::span<char>(buf.data(), buf.size())));
  ASSERT_TRUE(first.Failure);
  EXPECT_TRUE(first.Logged);  // logged here, and said so to the stage above
}

// Gives `total` bytes of "<p></p>" elements inside a body, in reads as large as asked; counts what
// it gave.
class ManyParagraphs final : public BodyReader {
 public:
  explicit ManyParagraphs(std::size_t total) : total_(total) {}
  // Fills the buffer to the brim unless total_ is reached, so the consumer alone decides how much
  // is taken, and given() then shows how far it read ahead.
  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    static constexpr std::string_view kHead = "<html><body>";
    static constexpr std::string_view kElement = "<p></p>";
    std::size_t k = 0;
    while (k < buffer.size() && given_ < total_) {
      // The first 12 bytes come from the head; after that the offset behind the head is taken
      // modulo 7. Byte 20, for example, is offset 8, index 1 of "<p></p>", a "p".
      const std::size_t at = given_ < kHead.size() ? given_ : (given_ - kHead.size());
      const char c = given_ < kHead.size() ? kHead[at] : kElement[at % kElement.size()];
      buffer[k++] = c;
      ++given_;
    }
    // The end is reported together with the last bytes, not by a further empty read.
    co_return ReadResult{k, given_ == total_, std::nullopt};
  }
  Status Close() override { return Status::Ok(); }
  std::size_t given() const { return given_; }

 private:
  const std::size_t total_;
  std::size_t given_ = 0;
};

TEST(ProxyResponseBody, AFilterThatAddsMoreThanItReadsIsReadOutBeforeTheBackendIsReadOn) {
  // Each "<p></p>" of 7 bytes gets 200 bytes: the filter's output is about 30 times the backend's
  // bytes. Whatever of it waits for the client must not pile up here.
  const std::string value(200, 'X');
  // The text passes through fmt::format, so braces of the JSON itself are doubled; the single pair
  // is the place for the value.
  const std::string json =
      fmt::format(R"({{"status_code_update":null,"header_filters":[],)"
                  R"("body_filters":[{{"filter":{{"action":"append_child","value":"{}",)"
                  R"("element_tree":["html","body","p"],"css_selector":null}},)"
                  R"("on_response_status_codes":[200],"rule_id":"b"}}],)"
                  R"("rule_ids":["b"],"rules_applied":null}})",
                  value);
  libmavlen::Action action = MakeAction(json.c_str());
  action.CreateBodyFilter(200);
  auto source = std::make_unique<ManyParagraphs>(4u << 20);
  // Taken before the move, which leaves source empty. The body owns the reader from then on, so
  // the pointer may be used only while the body keeps it.
  ManyParagraphs* backend = source.get();
  ProxyResponseBody body(std::move(action), std::move(source), logger::Logger());
  std::string buf(32 * 1024, '\0');
  std::size_t out = 0;
  std::string first;
  // A filtered paragraph has 7 + 200 = 207 bytes, so 1 MiB of output is about 5066 paragraphs, or
  // some 35,500 bytes of input. The source's 4 MiB are far from used up, which is why the end of
  // the body counts as an error in the loop.
  while (out < (1u << 20)) {
    ReadResult r = RunSync(body.Read(std::span<char>(buf.data(), buf.size())));
    ASSERT_FALSE(r.Failure);
    if (first.size() < 64) first.append(buf.data(), std::min<std::size_t>(r.Count, 64));
    out += r.Count;
    ASSERT_FALSE(r.Eof);
  }
  // Makes sure the filter really ran; unfiltered bytes would fail here, before the bound on what
  // was read means anything.
  EXPECT_THAT(first, ::testing::StartsWith("<html><body><p>" + value.substr(0, 30)));
  // 1 MiB of output comes from about 36 KB of the backend's bytes; a read or two more may be
  // taken, not megabytes.
  EXPECT_LT(backend->given(), 256u * 1024) << "filtered bytes are held back in memory";
}

// A row is run twice, with the action and with a null one. The second run compares against
// backend, or against the page when gzipOut is set, and does not use expected.
struct PipelineCase {
  const char* name;
  Fields fields;
  std::string backend;   // bytes as the backend sends them
  bool gzipOut;          // the client's bytes are to be gunzipped before comparing
  std::string expected;  // what the client reads (decompressed when gzipOut)
};

TEST(FilterBody, DropsTheLengthAndRoundTripsGzipAroundTheFilter) {
  const std::string page = "<html><body><p>hello</p></body></html>";
  const std::string filtered = "<html><body><p>hello</p>X</body></html>";
  // The plain page has 38 bytes and the filtered one 39, so a Content-Length passed on would cut
  // the response short. Bytes labelled gzip that are not gzip are still filtered and go out
  // uncompressed, with the label unchanged; an empty body stays empty and gains no gzip frame.
  std::vector<PipelineCase> cases = {
      {"plain", {{"Content-Type", "text/html"}, {"Content-Length", "38"}}, page, false, filtered},
      {"gzip",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "99"}},
       GzipCompress(page),
       true,
       filtered},
      // Only the exact token "gzip" is decoded; anything else reaches the filter as sent.
      {"Gzip spelled otherwise", {{"Content-Encoding", "GZIP"}}, "not really", false, "not really"},
      {"br",
       {{"Content-Encoding", "br"}},
       std::string("\x8b\xff\x01", 3),
       false,
       std::string("\x8b\xff\x01", 3)},
      {"gzip but empty", {{"Content-Encoding", "gzip"}}, "", false, ""},
      {"gzip label on plain bytes",
       {{"Content-Encoding", "gzip"}},
       "<body>plain</body>",
       false,
       "<body>plainX</body>"},
  };
  for (auto& c : cases) {
    std::deque<ScriptedBody::Step> steps;
    // Several small reads, as a backend would deliver them.
    for (std::size_t i = 0; i < c.backend.size(); i += 7) steps.push_back({c.backend.substr(i, 7)});
    // FilterBody edits the fields, so each run gets a copy; the row's own fields are needed for
    // the comparison below and for the second loop.
    Fields fields = c.fields;
    auto body =
        RunSync(FilterBody(MakeAction(), 200, fields,
                           std::make_unique<ScriptedBody>(std::move(steps)), logger::Logger()));
    std::string got = RunSync(ReadAll(*body, 16));
    EXPECT_EQ(FindField(fields, "Content-Length"), nullptr) << c.name;
    const std::string* encoding = FindField(fields, "Content-Encoding");
    // Only rows that had an encoding are compared: whatever the body went through, the client must
    // see the label the backend sent.
    if (const std::string* before = FindField(c.fields, "Content-Encoding")) {
      ASSERT_NE(encoding, nullptr) << c.name;
      EXPECT_EQ(*encoding, *before) << c.name;
    }
    if (c.gzipOut) {
      auto plain = GzipDecompress(got);
      // Stops the test here because the result is dereferenced next. It also proves that the
      // filtered bytes were compressed again.
      ASSERT_TRUE(plain) << c.name << ": " << plain.error().text();
      got = *plain;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Without an action the bytes are the backend's (gzip decoded and encoded again).
  for (auto& c : cases) {
    std::deque<ScriptedBody::Step> steps;
    for (std::size_t i = 0; i < c.backend.size(); i += 7) steps.push_back({c.backend.substr(i, 7)});
    Fields fields = c.fields;
    auto body =
        RunSync(FilterBody(libmavlen::Action(), 200, fields,
                           std::make_unique<ScriptedBody>(std::move(steps)), logger::Logger()));
    std::string got = RunSync(ReadAll(*body, 16));
    EXPECT_EQ(FindField(fields, "Content-Length"), nullptr) << c.name;
    if (c.gzipOut) {
      auto plain = GzipDecompress(got);
      ASSERT_TRUE(plain) << c.name << ": " << plain.error().text();
      // Compared after decompression, as compressing the same page again need not give the
      // backend's exact bytes.
      EXPECT_EQ(*plain, page) << c.name;
    } else {
      EXPECT_EQ(got, c.backend) << c.name;
    }
  }
}

}  // namespace
}  // namespace agent::proxy

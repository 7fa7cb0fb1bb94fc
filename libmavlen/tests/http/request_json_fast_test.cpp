#include "http/request_json_fast.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/request.h"
#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::http {
namespace {

// What the general reader alone makes of `text`: the request, or the error.
struct Outcome {
  bool ok = false;
  Request request;
  std::string error;
};

Outcome General(std::string_view text) {
  Outcome out;
  base::Status st = json::parse_into(text, out.request);
  out.ok = st.ok();
  if (!out.ok) out.error = st.error().text();
  return out;
}

// A request that holds something in every field, more headers than any document below: reading
// into it must leave nothing of it behind.
Request Used() {
  Request r = Request::from_parts("/old?x=1", "old.example", "http", "POST",
                                  {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}});
  r.path_and_query_skipped.skipped_query_params = "utm_source=x";
  return r;
}

// parse_request_into (quick reader first) against the general reader alone, on the same text.
void ExpectAgreement(const std::string& text) {
  SCOPED_TRACE(text);
  const Outcome general = General(text);
  Request into = Used();
  base::Status st = parse_request_into(text, into);
  ASSERT_EQ(st.ok(), general.ok);
  if (general.ok) {
    EXPECT_EQ(into, general.request);
    json::Result<Request> fresh = parse_request(text);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*fresh, general.request);
  } else {
    EXPECT_EQ(st.error().text(), general.error);
    EXPECT_EQ(into, Request{});
  }
}

// Documents in the shape the writer produces, as modules send them.
std::vector<std::string> WrittenDocuments() {
  std::vector<std::string> out;
  for (const Request& r : {
           Request::from_parts("/old/page-1.html", "www.example.org", "https", "GET",
                               {{"User-Agent", "bench"}, {"Accept", "*/*"}}),
           Request::from_parts("/a?utm_source=x&b=2", std::nullopt, std::nullopt, std::nullopt, {}),
           Request::from_parts("/", "h", "http", "HEAD", {{"", ""}}),
           Request::from_parts("/p q", "h:8080", "https", "GET", {{"X", "a,b;c=\"d\""}}),
       }) {
    out.push_back(json::to_json(r));
  }
  return out;
}

TEST(RequestJsonFast, WrittenDocumentsAreReadQuicklyAndAsTheGeneralReaderReadsThem) {
  for (const std::string& text : WrittenDocuments()) {
    SCOPED_TRACE(text);
    const Outcome general = General(text);
    ASSERT_TRUE(general.ok) << general.error;
    Request quick = Used();
    // Texts that hold a quote are escaped by the writer: those go to the general reader.
    const bool escaped = text.find('\\') != std::string::npos;
    EXPECT_EQ(read_request_json_fast(text, quick), !escaped);
    if (!escaped) {
      EXPECT_EQ(quick, general.request);
    }
    ExpectAgreement(text);
  }
}

TEST(RequestJsonFast, OtherShapesAreLeftToTheGeneralReader) {
  const std::string head =
      R"({"path_and_query":{"path_and_query":"/x","path_and_query_matching":null,)"
      R"("skipped_query_params":null,"original":"/x"},"path_and_query_v2":"/x",)"
      R"("host":"h","scheme":"https","method":"GET","headers":[)";
  const std::vector<std::string> cases = {
      head + "]} ",                                           // trailing whitespace
      head + "] }",                                           // whitespace inside
      head + R"({"name":"A","value":"caf\u00e9"}]})",         // an escape
      head + "{\"name\":\"A\",\"value\":\"caf\xC3\xA9\"}]}",  // non-ASCII text
      head + R"({"value":"1","name":"A"}]})",                 // another key order
      head + R"({"name":"A","value":"1","extra":2}]})",       // an unknown key
      head + R"(]"x":1})",                                    // malformed
      head + R"(],"more":true})",                             // an unknown key at the end
      head + "]",                                             // truncated
      head + "]}}",                                           // trailing content
      head + R"({"name":"A","value":1}]})",                   // a wrong type
      head + "{\"name\":\"A\",\"value\":\"a\tb\"}]}",         // a control character
      R"({"path_and_query":{"path_and_query":"/x","original":"/x"},"headers":[]})",  // short form
      R"({"path_and_query":"/x","headers":[]})",  // plain text path: an error
  };
  for (const std::string& text : cases) {
    Request quick;
    EXPECT_FALSE(read_request_json_fast(text, quick)) << text;
    ExpectAgreement(text);
  }
}

// Every text within a few edits of a written document: the quick reader either declines or
// agrees with the general reader, and the combined reading always agrees with it.
TEST(RequestJsonFast, EditedDocumentsAgreeWithTheGeneralReader) {
  const std::vector<std::string> documents = WrittenDocuments();
  const std::string alphabet = "\"\\,:{}[] nul0a\x1f\x7f\xC3";
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = documents[rng() % documents.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          text[at] = c;
          break;
        default:
          text.resize(at);
      }
    }
    Request quick = Used();
    if (read_request_json_fast(text, quick)) {
      ++accepted;
      const Outcome general = General(text);
      ASSERT_TRUE(general.ok) << text;
      ASSERT_EQ(quick, general.request) << text;
    }
    ExpectAgreement(text);
    if (HasFailure()) return;
  }
  // Some edits keep the shape (a changed letter inside a text): the agreement was tested on
  // quick readings too, not only on fallbacks.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace mavlen::http

/*
 * Turns each management API operation into one HTTP transfer and its outcome into a Result. The
 * operations pass a method, path and body to sendData, which turns exceptions into errors around
 * SendDataUnchecked; that one builds the URL, headers and curl handle, awaits the transfer on the
 * transport and judges the status. While the coroutine is suspended, OnHeader and OnBody fill a
 * Transfer in its frame, so what the handle points to must outlive the wait. The URL is built
 * twice, with the token for curl and masked for printed requests and error texts. An operation may
 * then narrow the accepted statuses before it uses the body.
 */
#include "agent/client/api.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/libmavlen/api.h"

namespace agent::client {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A variable that is set but empty counts as unset, so the lower-case form is still consulted.
std::string FirstSet(const char* upper, const char* lower) {
  std::string v = Env(upper);
  return v.empty() ? Env(lower) : v;
}

// Gives -1 for a byte that is not a hex digit; FormDecode relies on the negative value to reject
// the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded component; false when a percent escape is malformed.
bool FormDecode(std::string_view in, std::string& out) {
  // On failure `out` keeps the part decoded so far, so the caller must discard it.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text. "%41" has size 3 and passes at i = 0, giving 4 * 16
      // + 1 = 65, "A"; "%4" has size 2 and fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Moves to the second digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Form encoding: unreserved bytes stay, space becomes "+", everything else %XX.
void FormEncode(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : in) {
    // Plain char may be signed: byte 0xC3 would shift to a negative index into kHex. Unsigned, it
    // gives 12 and 3, written "%C3".
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

// Keeps the first byte and lowers the ASCII capitals after it: "GET" becomes "Get", the form used
// in transport error texts.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// What one transfer collects; filled by curl's callbacks.
struct Transfer {
  size_t maxBody = 0;
  // Taken from the latest status line, so that OnBody can judge an answer before its body arrives.
  long status = 0;
  // Tells an abort by OnBody over the size limit from other write errors.
  bool tooLarge = false;
  // Set only when requests are printed; otherwise `statusLine` and `headers` stay empty.
  bool keepHeaders = false;
  std::string statusLine;
  std::string headers;
  std::string body;
};

// curl passes one header line at a time, line ending included and without a terminating zero,
// hence the explicit length. Returning anything but the full size would fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx answer).
    size_t sp = line.find(' ');
    // Reads at most three digits after the first space: in "HTTP/1.1 304 Not Modified" the space
    // is at 8, so positions 9 to 11 give 304. Without digits the status is 0.
    long status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t->status = status;
    t->body.clear();
    if (t->keepHeaders) {
      t->statusLine.assign(line);
      t->headers.clear();
    }
  } else if (t->keepHeaders) {
    // The blank line that ends the headers is kept too, and separates them from the body when the
    // answer is printed.
    t->headers.append(line);
  }
  return size * count;
}

// Returning n for bytes that are not kept lets the transfer run to its end, so a refused answer is
// reported by its status and not as a write error.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Answers that will be refused are not kept.
  if (t->status >= 300 && t->status != 304) return n;
  // The limit itself is still accepted: with maxBody 10 and 8 bytes held, 2 more fit and 3 abort.
  if (t->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

Result<std::string> AddKeyToUrl(std::string_view url, std::string_view token, bool mask) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  // The parse result only views the caller's text; this copy owns its characters and can be
  // changed.
  boost::urls::url u = *parsed;

  std::vector<std::pair<std::string, std::string>> params;
  if (u.has_query()) {
    std::string_view query = u.encoded_query();
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      // After the last pair the rest is empty, which ends the loop. This must precede the
      // `continue` statements below, or a skipped pair would be read forever.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string k, v;
      // Pairs with bad escapes are dropped, as form decoding does.
      if (!FormDecode(part.substr(0, eq), k)) continue;
      // A name without "=" is kept with an empty value, so "a" is written back as "a=".
      if (eq != std::string_view::npos && !FormDecode(part.substr(eq + 1), v)) continue;
      params.emplace_back(std::move(k), std::move(v));
    }
  }
  params.emplace_back("key", std::string(token));
  // Stable, so repeated names keep their relative order: "b=2&a=1&b=1" gives a=1, b=2, b=1. A
  // "key" already in the URL stays ahead of the one added.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    FormEncode(query, k);
    query.push_back('=');
    // Names are compared decoded, so "%6Bey" is masked as well. The stars bypass FormEncode, which
    // would write each as "%2A".
    if (mask && k == "key") {
      query += "***";
    } else {
      FormEncode(query, v);
    }
  }
  u.remove_fragment();
  // The text is already encoded; a setter that encodes would escape its percent signs a second
  // time.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

// Members are initialized in the order they are declared: options_ must stay first, because
// transport_ reads it after the argument was moved away.
Api::Api(ApiOptions options)
    : options_(std::move(options)),
      proxies_{
          Env("REQUEST_METHOD").empty() ? FirstSet("HTTP_PROXY", "http_proxy") : Env("http_proxy"),
          FirstSet("HTTPS_PROXY", "https_proxy"), FirstSet("NO_PROXY", "no_proxy")},
      transport_(options_.Transport ? options_.Transport : HttpTransport::Create()) {
  // Shared by all instances, so building several clients, even at once, runs curl's global set-up
  // once here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Api::~Api() = default;

Async<Result<Api::Answer>> Api::sendData(std::string method, std::string path, std::string body,
                                         std::string version) {
  // Success returns inside the try block, so the last line is reached only through a handler, and
  // each handler sets this.
  std::optional<Error> failure;
  try {
    co_return co_await SendDataUnchecked(std::move(method), std::move(path), std::move(body),
                                         std::move(version));
  } catch (const std::exception& e) {
    failure.emplace(e.what());
  } catch (...) {
    failure.emplace("[client] unknown failure");
  }
  co_return *failure;
}

Async<Result<Api::Answer>> Api::SendDataUnchecked(std::string method, std::string path,
                                                  std::string body, std::string version) {
  // 1-2. Build the URL; nothing is sent when it is not a usable http(s) URL.
  std::string base = options_.Host + std::string(path);
  auto url = AddKeyToUrl(base, options_.Token, false);
  if (!url) co_return url.error();
  auto shown = AddKeyToUrl(base, options_.Token, true);
  if (!shown) co_return shown.error();
  // A view into `*url`, which must therefore stay unchanged while `parsed` is in use.
  auto parsed = boost::urls::parse_uri(*url);
  std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    co_return Error(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }
  // A Host of "https:" leads here: "https:/agent-project" has a scheme but no authority.
  if (parsed->encoded_host().empty()) co_return Error("http: no Host in request URL");

  // 3. Headers. An empty "Expect:" keeps curl from waiting for 100-continue on large bodies.
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Accept: application/ld+json");
  // Declared outside the condition because the printed request uses it too; the list holds its own
  // copy of the text.
  std::string versionHeader;
  if (!version.empty()) {
    versionHeader = "X-Mavlen-Rule-Api-Version: " + std::string(version);
    raw = curl_slist_append(raw, versionHeader.c_str());
  }
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (!headers) co_return Error("[client] out of memory building the request headers");

  bool dump = options_.Debug && options_.Verbose;
  // Printed before the transfer starts, so a request that later fails or times out still shows up.
  if (dump) {
    // 4. The request as sent, with the project key masked.
    std::string out = fmt::format("Request:\n{} {} HTTP/1.1\r\nHost: {}\r\n", method,
                                  boost::urls::parse_uri(*shown)->encoded_target(),
                                  parsed->encoded_host_and_port());
    out += fmt::format("User-Agent: {}\r\n", options_.UserAgent);
    out += "Content-Type: application/json\r\nAccept: application/ld+json\r\n";
    if (!version.empty()) out += versionHeader + "\r\n";
    if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    out += "\n\n";
    // Written by length, so a body containing zero bytes is printed whole.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  // Declared after `headers` and so destroyed before it: the handle never outlives the list it
  // points to.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) co_return Error("[client] could not create an HTTP client handle");
  CURL* h = easy.get();

  Transfer t;
  t.maxBody = options_.MaxBodySize;
  t.keepHeaders = dump;
  // Starts empty so that the error path can tell whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string methodText(method);
  const std::string& proxy = scheme == "https" ? proxies_.Https : proxies_.Http;

  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Zero means no limit to curl, not an immediate timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first URL; this holds redirects to the same two schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host; the peer check alone covers only the chain of
  // trust.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
  // Explicit values, so that curl does not consult the environment on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // An empty list makes the proxy apply to every host; an empty proxy string means a direct
  // connection.
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxies_.NoProxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // With an explicit size curl does not look for a terminating zero, so the body may contain any
    // byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl keeps this pointer without copying, so `body` must not be changed or moved until the
    // transfer has ended.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Replaces only the method word: a PUT is still sent as a POST-style transfer with the body
    // set above.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  // 5. Send. The transfer waits on the shared transport, not on this task's thread.
  CURLcode rc = co_await AsyncPerform(transport_, h);
  // The status of the last answer received, or 0 when none arrived.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the general failure, so the caller reads the size limit instead of curl's
  // generic write error.
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
    co_return Error(fmt::format("read body: answer larger than {} bytes", options_.MaxBodySize));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // Cancelled by the shutdown of the transport: not a failure of the API worth a log line.
    co_return Error(
        fmt::format("{} \"{}\": cancelled (the agent is stopping)", MethodTitle(method), *shown));
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text but may be left empty; then the standard text for
    // the code is used.
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // Returned, not logged: the caller logs it with what it was doing.
    co_return Error(fmt::format("{} \"{}\": {}", MethodTitle(method), *shown, detail));
  }

  // A refused answer is printed with its status and headers but without a body, since OnBody did
  // not keep it.
  if (dump) {
    // 6. The answer after the last redirect.
    std::string out = "Response:\n" + t.statusLine + t.headers + t.body + "\n\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  // 7-8. Accepted statuses return the body; the others only their status.
  if (status < 300 || status == 304) co_return Answer{status, std::move(t.body)};
  // The status becomes the error's code, by which IsRefusal in client.cpp recognizes a refusal:
  // 403 slows the update loop down, 500 does not.
  co_return Error(fmt::format("The API returned something else than 200: {}", status),
                  static_cast<int>(status));
}

Async<Result<datatypes::AgentInstanceProject>> Api::GetProject() {
  auto answer = co_await sendData("GET", "/agent-project", "", "");
  if (!answer) co_return answer.error();
  // sendData also accepts 204 or 304, which bring no body to parse, so 200 is required here.
  if (answer->Status != 200) {
    co_return Error(
        fmt::format("The API answer something wrong (status code: {})", answer->Status));
  }
  co_return datatypes::ParseAgentInstanceProject(answer->Body);
}

Async<Result<std::string>> Api::GetRules(bool live) {
  std::string version = libmavlen::GetRuleApiVersion();
  auto answer = co_await sendData("GET", live ? "/agent-rules?live=1" : "/agent-rules?live=0", "",
                                  std::move(version));
  if (!answer) co_return answer.error();
  // Without this check a 304 would hand its empty body on as the rules.
  if (answer->Status != 200) {
    co_return Error(
        fmt::format("The API answer something wrong (status code: {})", answer->Status));
  }
  // The body is a member of the answer, not a local variable, so without the move it would be
  // copied.
  co_return std::move(answer->Body);
}

Async<Result<datatypes::AgentInstanceUpdate>> Api::StartInstanceUpdate(
    datatypes::InstanceUpdateStart start) {
  // The caller's Config is ignored and replaced by the configuration text given at construction.
  datatypes::InstanceUpdateStart body{start.Name, start.Misconfigured, options_.ConfigString};
  auto answer = co_await sendData("POST", "/agent-instance-updates", datatypes::ToJson(body), "");
  if (!answer) co_return answer.error();
  // No exact status is required: a 201, for instance, is judged by whether its body parses.
  co_return datatypes::ParseAgentInstanceUpdate(answer->Body);
}

// `id` is the one answered by StartInstanceUpdate, so that call must have succeeded first.
Async<Result<datatypes::InstanceUpdateCompletedAck>> Api::CompleteInstanceUpdate(
    std::string id, datatypes::InstanceUpdateCompleted completed) {
  auto answer =
      co_await sendData("PUT", "/agent-instance-updates/" + id, datatypes::ToJson(completed), "");
  if (!answer) co_return answer.error();
  co_return datatypes::ParseInstanceUpdateCompletedAck(answer->Body);
}

Async<Status> Api::FlushLogs(datatypes::FlushRequest request) {
  std::string body = datatypes::ToJson(request);
  // The batch is in the body now; its own copy goes before the transfer starts, so that a flush
  // holds the compressed logs once, not twice.
  std::string().swap(request.LogsZipped);
  auto answer = co_await sendData("POST", "/post-logs", std::move(body), "");
  if (!answer) co_return answer.error();
  // Even a 200 is a failure here, and its error carries the status only in the text, not as its
  // code.
  if (answer->Status != 204) {
    co_return Error(
        fmt::format("The API answer something wrong (status code: {})", answer->Status));
  }
  co_return Status::Ok();
}

}  // namespace agent::client

#pragma once

// `Api`: the management API client of one agent (project key), over libcurl.
//
//   Api api(ApiOptions{.Token = key, .Host = "https://api.example", .UserAgent = ua,
//                      .ConfigString = config});
//   auto update = api.StartInstanceUpdate({.Name = "web-1"});
//   if (!update) logger.Error(update.error().text());
//
// Every call appends its path to `Host`, adds the query parameter `key` = `Token` (the query is
// rewritten form-encoded with its keys sorted), sends Content-Type, Accept and User-Agent (and
// the rules format version header on GetRules only), follows at most 10 redirects, verifies the
// server certificate, and takes proxies from HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their
// lower-case forms (read once, when the Api is built; the upper-case form wins, and HTTP_PROXY is
// ignored when REQUEST_METHOD is set, as in CGI programs). A redirect keeps the proxy chosen for
// the first URL.
//
// The project key is a credential: wherever a URL is logged, printed or put in an error text,
// its value reads "***".
//
// Failures are returned, never logged here (the client has no logger): the caller logs them with
// what it was doing (a transport failure reads "Get \"<url>\": <cause>").
//
// Thread safety: all calls may run from any number of tasks at once. Each call suspends its
// caller for at most `Timeout` and holds no thread meanwhile: the transfer runs on the shared
// HttpTransport, whose connection cache keeps connections alive between calls. The coroutine
// resumes on the executor it was started on; only building the request runs there.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/client/api_interface.h"
#include "agent/client/http_transport.h"
#include "agent/logger/logger.h"

namespace agent::client {

struct ApiOptions {
  std::string Token;      // project key, sent as the query parameter `key`
  std::string Host;       // base URL; paths are appended to it as text
  std::string UserAgent;  // "mavlen-agent/<version>"
  bool Debug = false;     // with Verbose: print every request and answer to standard output
  bool Verbose = false;
  std::string ConfigString;  // sent as `config` when an instance update starts

  // Overall limit of one call, redirects included.
  std::chrono::milliseconds Timeout{30000};
  // PEM file of trusted certificates used instead of the system store; empty: the system store.
  std::string CaFile;
  // Largest answer body accepted; a longer answer fails the call with a read error.
  size_t MaxBodySize = size_t{256} << 20;
  // Runs the transfers; shared by every client of the process. Null: the client starts a
  // transport (and its thread) of its own.
  std::shared_ptr<HttpTransport> Transport;
};

class Api : public ApiInterface {
 public:
  explicit Api(ApiOptions options);
  ~Api() override;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string id, datatypes::InstanceUpdateCompleted completed) override;
  Async<Status> FlushLogs(datatypes::FlushRequest request) override;
  Async<Result<datatypes::AgentInstanceProject>> GetProject() override;
  Async<Result<std::string>> GetRules(bool live) override;
  Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart start) override;

  // The answer of one call whose status was accepted (below 300, or 304).
  struct Answer {
    long Status = 0;
    std::string Body;
  };
  // The one routine behind every operation. `version` empty leaves out the version header. An
  // answer of 300 and above (except 304) fails with its status as the error's code.
  Async<Result<Answer>> sendData(std::string method, std::string path, std::string body,
                                 std::string version);

 private:
  struct Proxies {
    std::string Http;
    std::string Https;
    std::string NoProxy;
  };
  Async<Result<Answer>> SendDataUnchecked(std::string method, std::string path, std::string body,
                                          std::string version);

  // Fixed at construction, then only read.
  const ApiOptions options_;
  const Proxies proxies_;
  const std::shared_ptr<HttpTransport> transport_;
};

// Builds "<scheme>://<authority><path>?<query>" from `url` with `key` = `token` added to its query
// and the query rewritten form-encoded with sorted keys; the fragment is dropped. With `mask`, the
// value of every `key` parameter is written "***" (for logs and printed requests).
Result<std::string> AddKeyToUrl(std::string_view url, std::string_view token, bool mask);

}  // namespace agent::client

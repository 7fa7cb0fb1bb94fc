// mavlen-api-local: a management API for local use and tests. It speaks exactly the agent's side
// of the API: instance updates, rules, project, completion reports and log batches, for projects
// whose rules (and router configuration) are read from files.

#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "agent/datatypes/agent_instance_update.h"
#include "agent/datatypes/flush_request.h"
#include "agent/datatypes/instance_update.h"
#include "agent/datatypes/log_batch.h"
#include "agent/host_port.h"
#include "base/json_writer.h"

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using agent::datatypes::AgentInstanceProject;
using agent::datatypes::AgentInstanceUpdate;

constexpr char kUsage[] = R"(Usage: mavlen-api-local [options]

A local management API for mavlen-agent: serves the rules of one or more projects from files.

Options:
  --project KEY=RULES.json[,ROUTER_CONFIG.json]
                          serve a project under the project key KEY (repeatable). The files
                          are read again at every request, so edits show at the next update.
  --listen ADDR           address to listen on, host:port (default 127.0.0.1:10302)
  --update-interval N     updateInterval sent to agents, in seconds (default 20)
  --logging on|off        ask agents for request logs (default on)
  --live on|off           put projects in test / live mode (default off)
  --log-output FILE       write received log entries, one JSON value per line, to FILE
                          (default: standard output)
  -h, --help              show this help

Requests with a missing or unknown key are answered 401. One line per request goes to
standard error (project keys are never printed).
)";

// Upper bound on a request body as sent, 268435456 bytes. Serve sets it on each parser because
// Beast's default limit for requests is 1 MiB, which a large log batch could exceed.
constexpr size_t kMaxRequestBody = size_t{256} << 20;
// Passed to DecodeLogBatch as the limit for a decoded batch. It is separate from the body limit
// because a small zipped body can expand far beyond its size on the wire.
constexpr size_t kMaxLogBatch = size_t{1} << 30;

// Holds paths, not contents, since the files are read again for each request. ConfigPath stays
// empty when no router configuration was given. Index counts --project options from 1 and becomes
// the tail of the project ID, so it depends on the order of the command line.
struct Project {
  std::string RulesPath;
  std::string ConfigPath;
  int Index = 0;
};

// Filled by ParseArgs and then moved into LocalApi, where it is const. That is why connection
// threads can look up projects without a lock. The map is keyed by project key, and an empty
// LogOutput means standard output.
struct Settings {
  std::map<std::string, Project> Projects;
  std::string Listen = "127.0.0.1:10302";
  uint64_t UpdateInterval = 20;
  bool Logging = true;
  bool Live = false;
  std::string LogOutput;
};

// An empty file gives an empty string, not nullopt. Inserting an empty rdbuf sets the fail bit on
// the string stream, so the check looks at the bad bit of the input stream instead. Binary mode
// keeps the bytes exactly as stored, which the hash in ProjectRecord relies on.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Two digits per byte keep leading zeros, so the byte 10 becomes "0a" and a digest is 64
// characters long.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Uses gmtime_r with a local tm because requests are handled on several threads and gmtime shares
// one static result. The text takes 20 characters plus the terminator, well within the buffer.
std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The 11 is Beast's notation for HTTP/1.1. Serve replaces it with the version of the request and
// sets the content length once the body is final.
Response Reply(http::status status, std::string body, std::string_view type = "application/json") {
  Response res{status, 11};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

// The message is quoted as a JSON string, so parser errors that contain quotes or control
// characters still give a valid body.
Response ErrorReply(http::status status, std::string_view message) {
  std::string body = "{\"error\":";
  base::append_quoted(body, message);
  body += "}";
  return Reply(status, body);
}

// One instance serves all connection threads. Settings are const, the update counter is atomic,
// and outMu_ guards the log output and the notes, so a new mutable member needs protection of its
// own.
class LocalApi {
 public:
  LocalApi(Settings settings, std::FILE* logOut)
      : settings_(std::move(settings)), logOut_(logOut) {}

  // The key is checked before the path, so a request without a known key gets 401 even for a path
  // that does not exist. A known path with the wrong method gets 405, and 404 is left for unknown
  // paths.
  Response Handle(const Request& req) {
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) return ErrorReply(http::status::bad_request, "bad request target");
    std::string path(url->path());
    std::string key;
    // The whole query is walked, so with a repeated key parameter the last one wins:
    // "?key=a&key=b" selects b.
    for (auto p : url->params()) {
      if (p.key == "key") key = p.value;
    }
    auto project = settings_.Projects.find(key);
    // An absent key and an empty one both leave the string empty and are refused here.
    if (key.empty() || project == settings_.Projects.end()) {
      return ErrorReply(http::status::unauthorized, "unknown project key");
    }
    const Project& pr = project->second;
    auto method = req.method();
    if (path == "/agent-instance-updates") {
      if (method != http::verb::post) return NotAllowed();
      return StartUpdate(pr, req.body());
    }
    // The trailing slash sets this route apart from the one that starts an update. What follows it
    // is the update id, so "/agent-instance-updates/7" passes "7".
    if (path.starts_with("/agent-instance-updates/")) {
      if (method != http::verb::put) return NotAllowed();
      return CompleteUpdate(path.substr(std::strlen("/agent-instance-updates/")), req.body());
    }
    if (path == "/agent-rules") {
      if (method != http::verb::get) return NotAllowed();
      auto rules = ReadFile(pr.RulesPath);
      if (!rules)
        return ErrorReply(http::status::internal_server_error, "cannot read the rules file");
      return Reply(http::status::ok, std::move(*rules));
    }
    if (path == "/agent-project") {
      if (method != http::verb::get) return NotAllowed();
      auto p = ProjectRecord(pr);
      if (!p) return ErrorReply(http::status::internal_server_error, "cannot read the rules file");
      return Reply(http::status::ok, agent::datatypes::ToJson(*p));
    }
    if (path == "/post-logs") {
      if (method != http::verb::post) return NotAllowed();
      return PostLogs(req.body());
    }
    return ErrorReply(http::status::not_found, "not found");
  }

 private:
  static Response NotAllowed() {
    return ErrorReply(http::status::method_not_allowed, "method not allowed");
  }

  // Builds the record afresh from disk, for both the project route and a new instance update. It
  // gives nullopt when the rules, or a configured router file, cannot be read, so a record without
  // its configuration is not sent by mistake.
  std::optional<AgentInstanceProject> ProjectRecord(const Project& pr) {
    auto rules = ReadFile(pr.RulesPath);
    if (!rules) return std::nullopt;
    AgentInstanceProject p;
    p.ID = "/projects/" + std::to_string(pr.Index);
    // The name is the file name without directory and last extension: "/etc/shop.json" gives
    // "shop".
    p.Name = std::filesystem::path(pr.RulesPath).stem().string();
    struct stat st {};
    if (::stat(pr.RulesPath.c_str(), &st) == 0) {
      // A modification time in the future, for example after a clock change, would make the
      // difference negative and wrap in the unsigned field, so it is reported as 0. If stat fails
      // the field is left as constructed.
      int64_t ago = std::time(nullptr) - st.st_mtime;
      p.RulesUpdatedAgo = ago > 0 ? static_cast<uint64_t>(ago) : 0;
    }
    // Hashes the bytes read at the top of this method, so any edit to the file, even in white
    // space, changes the hash at the next update.
    p.RulesHash = Sha256Hex(*rules);
    if (!pr.ConfigPath.empty()) {
      auto config = ReadFile(pr.ConfigPath);
      if (!config) return std::nullopt;
      p.RouterConfig = std::move(*config);
    }
    return p;
  }

  // The body is parsed and the files are read before the counter moves, so a failed start uses up
  // no update number.
  Response StartUpdate(const Project& pr, const std::string& body) {
    auto start = agent::datatypes::ParseInstanceUpdateStart(body);
    if (!start) return ErrorReply(http::status::bad_request, start.error().text());
    auto p = ProjectRecord(pr);
    if (!p) return ErrorReply(http::status::internal_server_error, "cannot read the project files");
    AgentInstanceUpdate u;
    // The atomic increment gives concurrent starts different ids. The first is "1", and counting
    // starts again with each run of the program.
    u.ID = std::to_string(++updates_);
    u.Features = {5, settings_.UpdateInterval};
    u.Logging = settings_.Logging;
    u.Project = std::move(*p);
    u.Live = settings_.Live;
    Note(fmt::format("instance update {} started by \"{}\"{}", u.ID, start->Name,
                     start->Misconfigured ? " (misconfigured)" : ""));
    return Reply(http::status::created, agent::datatypes::ToJson(u));
  }

  // The id is only repeated in the note; it is not compared with the ids handed out by
  // StartUpdate. No state changes here, and the agent gets the current UTC time as
  // acknowledgement.
  Response CompleteUpdate(const std::string& id, const std::string& body) {
    auto done = agent::datatypes::ParseInstanceUpdateCompleted(body);
    if (!done) return ErrorReply(http::status::bad_request, done.error().text());
    Note(fmt::format("instance update {} completed: status={} message=\"{}\" rules={} in {}ms", id,
                     done->Status, done->Message, done->RulesCount, done->AgentDuration));
    return Reply(http::status::ok, agent::datatypes::ToJson(
                                       agent::datatypes::InstanceUpdateCompletedAck{NowRfc3339()}));
  }

  // Unwraps the request in stages: JSON envelope, zipped payload, then the array of entries. A
  // failure in the first two is answered 400 and writes nothing.
  Response PostLogs(const std::string& body) {
    auto request = agent::datatypes::ParseFlushRequest(body);
    if (!request) return ErrorReply(http::status::bad_request, request.error().text());
    auto payload = agent::datatypes::DecodeLogBatch(request->LogsZipped, kMaxLogBatch);
    if (!payload) return ErrorReply(http::status::bad_request, payload.error().text());
    std::string lines;
    simdjson::dom::parser parser;
    simdjson::dom::array entries;
    // The get into an array fails both for invalid JSON and for valid JSON of another type, so
    // both cases take the fallback below. The entries refer to memory owned by the parser, which
    // must therefore outlive the loop.
    if (parser.parse(*payload).get(entries) == simdjson::SUCCESS) {
      // Minifying removes line breaks between tokens, which is what guarantees one entry per
      // output line. An empty array writes nothing.
      for (simdjson::dom::element e : entries) lines += simdjson::minify(e) + "\n";
    } else {
      // Note takes outMu_ itself, so it has to be called before the lock below; the mutex is not
      // recursive.
      Note("log batch is not a JSON array; written as received");
      lines = *payload + "\n";
    }
    // The lock is taken only once the text is complete. Parsing then does not hold up other
    // connections, and the lines of one batch are not mixed with those of another.
    std::lock_guard lock(outMu_);
    std::fwrite(lines.data(), 1, lines.size(), logOut_);
    // Flushed per batch so that a test or a person watching the file sees the entries as soon as
    // the request is answered.
    std::fflush(logOut_);
    return Response{http::status::no_content, 11};
  }

  void Note(const std::string& text) {
    std::lock_guard lock(outMu_);
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  const Settings settings_;
  std::FILE* const logOut_;
  std::atomic<uint64_t> updates_{0};
  std::mutex outMu_;
};

// Runs on a thread of its own and handles the requests of one connection in turn, until the peer
// closes, an error occurs or keep-alive ends. Returning destroys the socket and so closes the
// connection.
void Serve(LocalApi& api, asio::ip::tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request. A new buffer per
  // request would lose them.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each round needs a new one, with its limit set
    // before reading.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    Request req = parser.release();
    Response res = api.Handle(req);
    auto url = boost::urls::parse_origin_form(req.target());
    // Prints the path without the query, since the query carries the project key. A target that
    // does not parse is shown as "-".
    std::fprintf(stderr, "%s %s %u\n", std::string(req.method_string()).c_str(),
                 url ? std::string(url->path()).c_str() : "-", res.result_int());
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    // Must come after the body is set, as it derives the length header from it. Without that
    // header a client on a kept connection could not tell where the answer ends.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

// Leaves out unchanged when the word is neither on nor off. The comma expressions assign and then
// return true, including for "off".
bool ParseSwitch(const std::string& v, bool& out) {
  if (v == "on") return out = true, true;
  if (v == "off") return out = false, true;
  return false;
}

// Parses the command line; prints the problem and returns nothing on bad usage.
std::optional<Settings> ParseArgs(int argc, char** argv, bool& help) {
  Settings s;
  int index = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Both spellings are reduced to one dash, so the comparisons below need only one form. A bare
    // "--" is left alone.
    if (arg.starts_with("--") && arg.size() > 2) arg = arg.substr(1);  // one or two dashes
    std::string value;
    bool hasValue = false;
    // Splits "--listen=host:80" at the first equals sign. The project option is kept apart because
    // its own value contains one: "--project=K=r.json" must yield the value "K=r.json".
    if (auto eq = arg.find('='); eq != std::string::npos && arg != "-project") {
      if (!arg.starts_with("-project=")) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    if (arg.starts_with("-project=")) {
      value = arg.substr(9);
      arg = "-project";
      hasValue = true;
    }
    // Handled before a value is fetched, as help takes none. The settings returned are incomplete,
    // so the caller has to test help first.
    if (arg == "-h" || arg == "-help") {
      help = true;
      return s;
    }
    // Takes the value after the equals sign if there was one, otherwise the next argument. It
    // advances i in the second case, so it may be called just once per option.
    auto next = [&]() -> std::optional<std::string> {
      if (hasValue) return value;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto v = next();
    if (!v) {
      std::fprintf(stderr, "mavlen-api-local: option %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    if (arg == "-project") {
      auto eq = v->find('=');
      // Refuses a missing equals sign, an empty key and an empty file list. The key ends at the
      // first equals sign and so cannot contain one.
      if (eq == std::string::npos || eq == 0 || eq + 1 == v->size()) {
        std::fprintf(stderr,
                     "mavlen-api-local: --project wants KEY=RULES.json[,ROUTER_CONFIG.json]\n");
        return std::nullopt;
      }
      Project p;
      std::string files = v->substr(eq + 1);
      auto comma = files.find(',');
      // Without a comma the position is npos and substr takes the whole text. "K=a.json,b.json"
      // gives key K, rules a.json and configuration b.json.
      p.RulesPath = files.substr(0, comma);
      if (comma != std::string::npos) p.ConfigPath = files.substr(comma + 1);
      p.Index = ++index;
      for (const std::string& f : {p.RulesPath, p.ConfigPath}) {
        // The contents are dropped; the read only makes a mistyped path fail at start rather than
        // at the first request.
        if (!f.empty() && !ReadFile(f)) {
          std::fprintf(stderr, "mavlen-api-local: cannot read %s\n", f.c_str());
          return std::nullopt;
        }
      }
      // A repeated key replaces the earlier project, while the index keeps counting.
      s.Projects[v->substr(0, eq)] = p;
    } else if (arg == "-listen") {
      s.Listen = *v;
    } else if (arg == "-update-interval") {
      try {
        size_t used = 0;
        s.UpdateInterval = std::stoull(*v, &used);
        // stoull stops at the first non-digit and wraps a negative number to a huge one. For "20s"
        // it uses 2 of 3 characters, so the value is refused. The throw joins stoull's own errors
        // for non-numbers and overflow in the handler below.
        if (used != v->size() || v->starts_with("-")) throw std::invalid_argument("");
      } catch (const std::exception&) {
        std::fprintf(stderr, "mavlen-api-local: --update-interval wants a number of seconds\n");
        return std::nullopt;
      }
    } else if (arg == "-logging" || arg == "-live") {
      if (!ParseSwitch(*v, arg == "-logging" ? s.Logging : s.Live)) {
        std::fprintf(stderr, "mavlen-api-local: %s wants on or off\n", argv[i]);
        return std::nullopt;
      }
    } else if (arg == "-log-output") {
      s.LogOutput = *v;
    } else {
      std::fprintf(stderr, "mavlen-api-local: unknown option %s\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  if (s.Projects.empty()) {
    std::fprintf(stderr, "mavlen-api-local: give at least one --project\n");
    return std::nullopt;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  auto settings = ParseArgs(argc, argv, help);
  // Tested before settings, because help also returns a value and would otherwise start the server
  // or fail later on.
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!settings) return 2;

  auto hp = agent::SplitHostPort(settings->Listen);
  if (!hp) {
    std::fprintf(stderr, "mavlen-api-local: %s\n", hp.error().text().c_str());
    return 2;
  }
  std::FILE* out = stdout;
  if (!settings->LogOutput.empty()) {
    // Append mode keeps the entries of earlier runs. The stream stays open for the life of the
    // process, since connection threads write to it.
    out = std::fopen(settings->LogOutput.c_str(), "a");
    if (!out) {
      std::fprintf(stderr, "mavlen-api-local: cannot open %s\n", settings->LogOutput.c_str());
      return 1;
    }
  }

  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc);
  try {
    asio::ip::tcp::resolver resolver(ioc);
    // An address with no host, such as ":10302", listens on all IPv4 interfaces. If a name
    // resolves to several addresses, only the first is bound.
    auto endpoints = resolver.resolve(hp->Host.empty() ? "0.0.0.0" : hp->Host, hp->Port);
    asio::ip::tcp::endpoint ep = *endpoints.begin();
    acceptor.open(ep.protocol());
    // Has to be set before bind. It lets the tool restart at once on the same port while old
    // connections are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mavlen-api-local: listen %s: %s\n", settings->Listen.c_str(), e.what());
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::fprintf(stderr, "mavlen-api-local listening on %s:%u with %zu project(s)\n",
               local.address().to_string().c_str(), local.port(), settings->Projects.size());

  // Moves the settings away, so nothing below may read them; the start message above is printed
  // first for that reason.
  LocalApi api(std::move(*settings), out);
  // Accepting is synchronous, so the io_context is never run. The loop does not end, which keeps
  // api alive for the detached threads that hold a reference to it.
  for (;;) {
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    // A failed accept concerns one connection attempt, so the server carries on with the next.
    if (ec) continue;
    std::thread([&api, s = std::move(socket)]() mutable { Serve(api, std::move(s)); }).detach();
  }
}

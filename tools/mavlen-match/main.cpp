// mavlen-match: asks a running mavlen-agent, over the module protocol, which action applies to a
// request, and hands it request log entries. Meant for operators checking a project's rules by
// hand, and for scripts.
//
//   mavlen-match --agent 127.0.0.1:10301 --key KEY https://example.org/old?x=1
//   mavlen-match --agent /run/mavlen/agent.sock --key KEY --method POST
//                --header 'Accept-Language: fr' --pretty /path
//   mavlen-match --agent unix:/run/mavlen/agent.sock --key KEY --log entries.jsonl

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "agent/host_port.h"
#include "base/json_writer.h"
#include "base/module_frame.h"
#include "tools/mavlen-match/json_text.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUsage = R"(Usage: mavlen-match --agent ADDR --key KEY [options] URL
       mavlen-match --agent ADDR --key KEY --log FILE [URL]

Sends URL as a request to a running mavlen-agent over the module protocol and prints the
action the agent answers, as JSON.

  --agent ADDR      the agent's module listener: host:port, a Unix socket path starting
                    with "/", or "unix:" followed by such a path
  --key KEY         project key (the frame's token)
  --host H          request host (default: the URL's host, if it has one)
  --scheme S        request scheme (default: the URL's scheme, if it has one)
  --method M        request method (default: none, which rules treat as GET)
  --header 'N: V'   request header; may be given several times, kept in order
  --pretty          print the action JSON indented
  --log FILE        send every non-empty line of FILE (one log entry JSON each) as a log
                    command; nothing is answered. With a URL, the match is sent afterwards.
  --timeout S       give up after S seconds (default 10; decimals allowed), counted from
                    the start of the connection to the end of the answer
  --help            show this text

URL is a path with an optional query (/a/b?c=d) or an absolute URL (https://host/a/b?c=d).
Exit status: 0 on success, 1 when the agent cannot be reached, has not answered within the
time-out, or could not read the request, 2 on a command-line error.
)";

constexpr double kDefaultTimeoutSeconds = 10;
// Longer waits are a typing error rather than a wish; one day also keeps the milliseconds far
// inside the clock's range.
constexpr double kMaxTimeoutSeconds = 86400;

// The optional members tell an option that was not given from one given as empty. For host, scheme
// and method the first is sent as null or filled from the URL, the second as "".
struct Options {
  std::string agent;
  std::string key;
  std::optional<std::string> host;
  std::optional<std::string> scheme;
  std::optional<std::string> method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool pretty = false;
  std::optional<std::string> log_file;
  std::optional<std::string> url;
  double timeout_seconds = kDefaultTimeoutSeconds;
};

// For mistakes on the command line, with exit status 2. It does not return, so callers need no
// path for the failed case.
[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "mavlen-match: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// For failures at run time, with exit status 1. It is also called inside the coroutines, where it
// ends the process on the spot instead of passing an error up to main.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "mavlen-match: " << message << "\n";
  std::exit(1);
}

// Checks that depend on several options come after the loop, so options may stand in any order.
// Repeating an option replaces its value, except for headers, which add up. A second plain URL is
// an error.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      // After "--" the next argument is taken as the URL whatever it starts with, and it must be
      // the last.
      if (i + 1 < argc) o.url = argv[++i];
      if (i + 1 < argc) UsageError("only one URL may be given");
      break;
    }
    // Only two dashes mark an option, so an argument such as "-x" is taken as the URL.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      if (o.url) UsageError("only one URL may be given");
      o.url = arg;
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first equals sign, so later ones stay in the value: "--header=N: a=b" gives
    // "N: a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (name == "pretty") {
      if (inline_value) UsageError("--pretty takes no value");
      o.pretty = true;
      continue;
    }
    // Advances i when the value is a separate argument, so each option calls it once. The next
    // argument is taken even if it looks like an option.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) UsageError("--" + name + " needs a value");
      return argv[++i];
    };
    if (name == "agent") {
      o.agent = value();
    } else if (name == "key") {
      o.key = value();
    } else if (name == "host") {
      o.host = value();
    } else if (name == "scheme") {
      o.scheme = value();
    } else if (name == "method") {
      o.method = value();
    } else if (name == "log") {
      o.log_file = value();
    } else if (name == "timeout") {
      std::string text = value();
      double seconds = 0;
      // from_chars does not depend on the locale and skips no blanks. Comparing end with the end
      // of the text refuses leftovers such as "10s". It does accept "inf" and "nan", and every
      // comparison with NaN is false, so the range test alone would let NaN through.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
          seconds <= 0 || seconds > kMaxTimeoutSeconds) {
        UsageError("--timeout wants a number of seconds above 0 and at most 86400, got '" + text +
                   "'");
      }
      o.timeout_seconds = seconds;
    } else if (name == "header") {
      std::string h = value();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) {
        UsageError("--header wants 'Name: value', got '" + h + "'");
      }
      std::string v = h.substr(colon + 1);
      // Blanks after the colon are dropped, so "Accept-Language: fr" has the value "fr". For a
      // value of blanks only, the search gives npos and erase empties the string. An empty value
      // is allowed, an empty name is not.
      v.erase(0, v.find_first_not_of(" \t"));
      o.headers.emplace_back(h.substr(0, colon), v);
    } else {
      UsageError("unknown option --" + name);
    }
  }
  if (o.agent.empty()) UsageError("--agent is required");
  if (o.key.size() > 255) UsageError("--key may hold at most 255 bytes");
  // A URL asks for a match and a log file sends entries; either will do, and both together are
  // fine.
  if (!o.url && !o.log_file) UsageError("a URL (or --log FILE) is required");
  return o;
}

// Splits URL into the request's path and query and, for an absolute URL, its scheme and host.
struct UrlParts {
  std::string path_and_query;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  // Text starting with a slash is passed on as typed, without parsing, so unusual paths can be
  // tried against the rules. An empty URL stands for "/".
  if (url.empty() || url[0] == '/') {
    parts.path_and_query = url.empty() ? "/" : url;
    return parts;
  }
  auto uri = boost::urls::parse_uri(url);
  if (!uri) UsageError("cannot parse URL '" + url + "': " + uri.error().message());
  parts.scheme = std::string(uri->scheme());
  // The port stays part of the host. A URL without an authority leaves the host unset, and it is
  // then sent as null unless --host is given.
  if (uri->has_authority()) parts.host = std::string(uri->encoded_host_and_port());
  // The encoded forms keep percent escapes as typed; decoding would turn "%3F" into a question
  // mark and change where the query starts. A fragment is dropped.
  parts.path_and_query = uri->encoded_path().empty() ? "/" : std::string(uri->encoded_path());
  if (uri->has_query()) parts.path_and_query += "?" + std::string(uri->encoded_query());
  return parts;
}

// Writes null for an absent value and a quoted string otherwise, so an empty string remains
// distinct from no value.
void AppendNullable(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    base::append_quoted(out, *v);
  } else {
    out += "null";
  }
}

// Request JSON as the engine reads it. The path is sent un-normalised in both "path_and_query"
// and "original": the agent normalises it again for the project's router configuration.
std::string RequestJson(const Options& o) {
  // Needs o.url to be set, which main checks before calling. A URL that does not parse ends the
  // program here, before a connection is opened.
  UrlParts parts = SplitUrl(*o.url);
  // An explicit option wins over the URL's own part, so a host can be tested without changing the
  // URL.
  const std::optional<std::string> host = o.host ? o.host : parts.host;
  const std::optional<std::string> scheme = o.scheme ? o.scheme : parts.scheme;
  std::string out = R"({"path_and_query":{"path_and_query":)";
  base::append_quoted(out, parts.path_and_query);
  out += R"(,"path_and_query_matching":null,"skipped_query_params":null,"original":)";
  base::append_quoted(out, parts.path_and_query);
  out += R"(},"path_and_query_v2":)";
  base::append_quoted(out, parts.path_and_query);
  out += R"(,"host":)";
  AppendNullable(out, host);
  out += R"(,"scheme":)";
  AppendNullable(out, scheme);
  out += R"(,"method":)";
  AppendNullable(out, o.method);
  out += R"(,"headers":[)";
  // Headers go out as an array in command-line order, with repeated names kept as separate
  // entries.
  for (std::size_t i = 0; i < o.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)";
    base::append_quoted(out, o.headers[i].first);
    out += R"(,"value":)";
    base::append_quoted(out, o.headers[i].second);
    out += '}';
  }
  out += "]}";
  return out;
}

using Socket = asio::generic::stream_protocol::socket;
constexpr auto kAwait = asio::use_awaitable;

// Takes the address by value because the coroutine changes it and still needs it after suspending.
// TCP and Unix connections both come back as a generic stream socket, so Exchange does not have to
// know which kind it has.
asio::awaitable<Socket> Connect(std::string address) {
  auto io = co_await asio::this_coro::executor;
  if (address.rfind("unix:", 0) == 0) {
    address.erase(0, 5);
    if (address.rfind("//", 0) == 0) address.erase(0, 2);
    if (address.empty() || address[0] != '/') Fail("a Unix socket address needs an absolute path");
  }
  boost::system::error_code ec;
  if (address[0] == '/') {
    asio::local::stream_protocol::socket s(io);
    // The constructor throws if the path is too long for a socket address. Such an exception
    // reaches the completion handler in main, which reports it.
    const asio::local::stream_protocol::endpoint endpoint(address);
    co_await s.async_connect(endpoint, asio::redirect_error(kAwait, ec));
    if (ec) Fail("connect to " + address + ": " + ec.message());
    auto protocol = asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM);
    // release gives up ownership of the descriptor without closing it, and the generic socket
    // closes it from then on.
    co_return Socket(io, protocol, s.release());
  }
  auto hp = agent::SplitHostPort(address);
  if (!hp) Fail(hp.error().text());
  if (agent::Status port = agent::CheckPort(hp->Port); !port) {
    Fail("address " + address + ": " + port.error().text());
  }
  // Named, not a temporary of a conditional: GCC 12 destroys such temporaries twice across a
  // co_await.
  const std::string host = hp->Host.empty() ? "localhost" : hp->Host;
  asio::ip::tcp::resolver resolver(io);
  auto endpoints =
      co_await resolver.async_resolve(host, hp->Port, asio::redirect_error(kAwait, ec));
  if (ec) Fail("resolve " + address + ": " + ec.message());
  asio::ip::tcp::socket s(io);
  // Tries the resolved addresses in turn until one connects, so a name with both IPv6 and IPv4
  // addresses works when the agent listens on only one of them.
  co_await asio::async_connect(s, endpoints, asio::redirect_error(kAwait, ec));
  if (ec) Fail("connect to " + address + ": " + ec.message());
  // Turns off Nagle's algorithm, so a small frame is sent without waiting for earlier data to be
  // acknowledged.
  s.set_option(asio::ip::tcp::no_delay(true));
  // The family is read from the connected socket, as the name may have resolved to either. The
  // generic socket has to be created with the family its descriptor really has.
  const bool v6 = s.local_endpoint().protocol() == asio::ip::tcp::v6();
  auto protocol = asio::generic::stream_protocol(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  co_return Socket(io, protocol, s.release());
}

// Connects, sends `frames` and, when a match was asked for, reads the answer into `action`.
// Failures end the program (exit status 1).
asio::awaitable<void> Exchange(const Options& o, const std::string& frames, std::size_t entries,
                               std::string& action) {
  // The reference parameters point to locals of main and are used across suspensions, so they must
  // live until the io_context stops running.
  Socket socket = co_await Connect(o.agent);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(frames), asio::redirect_error(kAwait, ec));
  if (ec) Fail("send to " + o.agent + ": " + ec.message());
  // Printed to standard error, which leaves standard output to the action JSON. The count appears
  // once the whole buffer, including any match request, has been written.
  if (o.log_file) std::cerr << "log entries sent: " << entries << "\n";
  // Log entries get no answer, so reading here without a match request would only wait for the
  // deadline.
  if (!o.url) co_return;

  char head[base::frame::kLengthSize];
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(kAwait, ec));
  if (ec) Fail("read answer length: " + ec.message());
  const std::uint32_t len = base::frame::DecodeLength(head);
  // A zero length is the agent's sign that it could not read the request, and is reported as a
  // failure instead of printing an empty action.
  if (len == 0) Fail("the agent could not read the request (empty answer)");
  // The string must have its full size before the buffer is made from it, since async_read fills
  // exactly that many bytes. A connection closed early is an error, not a short answer.
  action.assign(len, '\0');
  co_await asio::async_read(socket, asio::buffer(action), asio::redirect_error(kAwait, ec));
  if (ec) Fail("read answer: " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);

  // All frames are built before connecting, log entries first and the match request last. An
  // unreadable file or a bad URL therefore fails with nothing sent.
  std::string frames;
  std::size_t entries = 0;
  if (o.log_file) {
    std::ifstream in(*o.log_file, std::ios::binary);
    if (!in) Fail("cannot open " + *o.log_file);
    std::string line;
    while (std::getline(in, line)) {
      // getline removes only the line feed, so files with CRLF endings would otherwise carry a
      // carriage return into each entry.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // Log entries are framed with 1 and the match request below with 0. Lines are passed on
      // without checking that they are JSON. A file with only blank lines still leads to a
      // connection and a count of 0.
      base::frame::AppendFrame(frames, o.key, 1, line);
      ++entries;
    }
  }
  if (o.url) base::frame::AppendFrame(frames, o.key, 0, RequestJson(o));

  // The whole exchange runs against one deadline: an agent that accepts and never answers (or a
  // peer that is not an agent) must not hold a script forever.
  asio::io_context io;
  // Set only when Exchange returns normally. It is how the code after run_for tells a finished
  // exchange from one cut off by the deadline.
  bool finished = false;
  std::string action;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Exchange(o, frames, entries, action);
        finished = true;
      },
      [](const std::exception_ptr& e) {
        // A null pointer means the coroutine ended without an exception. Anything it threw has to
        // be rethrown here to reach its message; otherwise the failure would show up as a
        // time-out.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& failure) {
          Fail(failure.what());
        }
      });
  // Returns as soon as the coroutine is done, or at the deadline, which covers resolving,
  // connecting, sending and reading together. The cast cuts off fractions of a millisecond, so 2.5
  // seconds gives 2500 ms.
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(o.timeout_seconds)));
  if (!finished) {
    std::ostringstream seconds;
    // A stream prints the number in short form, "2.5" rather than the "2.500000" of
    // std::to_string.
    seconds << o.timeout_seconds;
    Fail("no answer from " + o.agent + " within " + seconds.str() + " s (--timeout)");
  }
  // With only a log file there is no action to print.
  if (!o.url) return 0;
  // Without --pretty the agent's bytes are printed unchanged, followed by a line feed.
  std::cout << (o.pretty ? mavlen_match::PrettyJson(action) : action) << "\n";
  return 0;
}

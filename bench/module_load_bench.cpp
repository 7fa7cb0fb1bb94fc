// Load generator for the module protocol.
//
// Opens N connections to a module listener (TCP host:port or a Unix socket path) and keeps D
// match frames in flight on each (pipelined), for a total number of frames; reports matches per
// second and the median and 99th-percentile latency of a frame (from its send to its answer).
// The requests target a generated rule set of --rules rules (default 10,000): literal redirects,
// redirects with a marker and a transformer, and header filters, plus requests that match
// nothing.
//
//   module_load_bench --write-rules DIR --key bench [--rules 10000]
//       writes the rule set as the persisted rules of project "bench" under data directory DIR
//       (config.dat, rules.dat), so an agent started with that datadir serves them at once
//   module_load_bench --write-rules-json FILE [--rules 100000]
//       writes the rules message alone (for mavlen-api-local --project bench=FILE)
//   module_load_bench --agent 127.0.0.1:10301 --key bench --connections 64 --frames 1000000
//       [--depth 8] [--pid AGENT_PID] [--threads 1] [--mix mixed|static]
//       runs the load; with --pid, reports the agent's resident memory before and after;
//       --mix static sends only requests that hit a literal redirect rule (no query string)
//
// Every answer is checked: a frame answered with length 0 (request not readable) counts as an
// error, and so does an answer to a request for a redirect rule that lacks its status code.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/host_port.h"
#include "agent/logger/logger.h"
#include "agent/router/persist.h"
#include "base/module_frame.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Socket = asio::generic::stream_protocol::socket;

// Generates rules and matching requests for a module listener, and measures how fast an agent
// answers them. The command line picks one of three modes: store the rules in a project's data
// directory, write them as plain JSON, or run the load. Rules and requests are both derived from
// the rule number, so the load must use the rule count the agent was loaded with. In a load run
// each connection has a writer and a reader coroutine, which share a queue of unanswered frames:
// the writer fills it up to the depth, and the reader empties it, records latencies and wakes the
// writer.
struct Options {
  std::string agent;
  std::string key = "bench";
  std::string write_rules;
  std::string write_rules_json;
  int rules = 10000;
  int connections = 1;
  std::uint64_t frames = 100000;
  int depth = 8;
  int threads = 1;
  long pid = 0;
  bool static_hits = false;  // --mix static: every request hits a literal redirect
};

// ---- rule set ------------------------------------------------------------------------------

// Rule i is one of three kinds, by i % 10: 0-7 literal redirect, 8 redirect with a marker and a
// transformer, 9 header filter.
std::string RulesJson(int n) {
  // Rule 18, for example, is of kind 8 and leads from /shop-18/@slug to /store-18/@slug, with the
  // slug in lower case. Rule 19 has no target and no redirect code; it just adds a header. The
  // paths here must agree with those MakeRequests builds.
  std::ostringstream out;
  out << R"({"hydra:member":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out << ',';
    const int kind = i % 10;
    out << R"({"id":"r)" << i << R"(","source":{"scheme":null,"host":null,"path":)";
    if (kind < 8) {
      out << R"("/old/page-)" << i << R"(.html","query":null,"headers":null,"methods":null,)"
          << R"("response_status_codes":null},"target":"/new/page-)" << i
          << R"(","redirect_code":301,"rank":0,"markers":null,"body_filters":null,)"
          << R"("header_filters":null})";
    } else if (kind == 8) {
      out << R"("/shop-)" << i << R"(/@slug","query":null,"headers":null,"methods":null,)"
          << R"("response_status_codes":null},"target":"/store-)" << i
          << R"(/@slug","redirect_code":302,"rank":0,"markers":[{"name":"slug",)"
          << R"("regex":"[A-Za-z0-9-]+","transformers":[{"type":"lowercase","options":null}]}],)"
          << R"("body_filters":null,"header_filters":null})";
    } else {
      out << R"("/assets-)" << i << R"(/app.css","query":null,"headers":null,"methods":null,)"
          << R"("response_status_codes":null},"target":null,"redirect_code":null,"rank":0,)"
          << R"("markers":null,"body_filters":null,"header_filters":[{"action":"add",)"
          << R"("header":"Cache-Control","value":"max-age=3600"}]})";
    }
  }
  out << "]}";
  return out.str();
}

// Names utm_campaign and the other marketing parameters as ignored, which is what lets the literal
// rules, written without a query, match requests that carry one of them.
constexpr const char* kRouterConfig =
    R"({"ignore_header_case":false,"ignore_host_case":false,"ignore_path_and_query_case":false,)"
    R"("ignore_marketing_query_params":true,"marketing_query_params":["utm_source","utm_medium",)"
    R"("utm_campaign","utm_term","utm_content"],"pass_marketing_query_params_to_target":true})";

// Stores the router configuration first and the rules second. The first failure is printed and
// ends with exit status 1, so the rules are not written if the configuration could not be.
int WriteRules(const Options& o) {
  auto log = agent::logger::Logger::Create(agent::logger::Level::kError, {}, false);
  const std::string dir = agent::router::ProjectDataDir(o.write_rules, o.key);
  agent::router::Persist persist(dir, o.key, std::string(agent::router::kBuiltinPersistKey), log);
  (void)persist.loadDataFromDisk("rules.dat");  // creates the directory
  for (const auto& [data, file] :
       {std::pair<std::string, const char*>{kRouterConfig, "config.dat"},
        std::pair<std::string, const char*>{RulesJson(o.rules), "rules.dat"}}) {
    if (agent::Status stored = persist.storeDataOnDisk(data, file); !stored) {
      std::cerr << stored.error().text() << "\n";
      return 1;
    }
  }
  std::cout << "wrote " << o.rules << " rules to " << dir << "\n";
  return 0;
}

// ---- requests --------------------------------------------------------------------------------

struct Request {
  std::string frame;
  bool redirect;  // the answer must carry a status code
};

std::string RequestJson(const std::string& path) {
  return R"({"path_and_query":{"path_and_query":")" + path +
         R"(","path_and_query_matching":null,"skipped_query_params":null,"original":")" + path +
         R"("},"path_and_query_v2":")" + path +
         R"(","host":"www.example.org","scheme":"https","method":"GET","headers":[)"
         R"({"name":"User-Agent","value":"module_load_bench"},{"name":"Accept","value":"*/*"}]})";
}

// Prepares 4096 encoded frames up front, so that building requests costs nothing during the run.
// The fixed seed gives the same sequence each time. In the mixed load every fifth request matches
// nothing; with a rule count divisible by ten, the others come out at about 64% literal redirects,
// 8% marker redirects and 8% header filters of the total.
std::vector<Request> MakeRequests(const Options& o) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, o.rules - 1);
  std::vector<Request> out;
  for (int n = 0; n < 4096; ++n) {
    const int i = pick(rng);
    const int kind = i % 10;
    std::string path;
    bool redirect = false;
    if (o.static_hits) {
      // Moves kinds 8 and 9 back to the last literal rule of the same ten: 28 becomes 27, while 23
      // stays 23. The result is never above i, so the rule exists.
      const int literal = i - kind + (kind < 8 ? kind : 7);  // a literal redirect rule
      path = "/old/page-" + std::to_string(literal) + ".html";
      redirect = true;
    } else if (n % 5 == 4) {
      // No redirect is expected here, nor for the header filter below, so a non-empty answer is
      // enough to pass.
      path = "/no/such/page-" + std::to_string(i) + "?utm_source=x&b=2&a=1";
    } else if (kind < 8) {
      path = "/old/page-" + std::to_string(i) + ".html?utm_campaign=spring";
      redirect = true;
    } else if (kind == 8) {
      // The capital letters give the lowercase transformer something to change, and the hyphens
      // and digits stay within the marker's pattern.
      path = "/shop-" + std::to_string(i) + "/Blue-Shoes-" + std::to_string(n);
      redirect = true;
    } else {
      path = "/assets-" + std::to_string(i) + "/app.css";
    }
    out.push_back({base::frame::EncodeFrame(o.key, 0, RequestJson(path)), redirect});
  }
  return out;
}

// ---- load ------------------------------------------------------------------------------------

struct Stats {
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t errors = 0;
};

// Connects, blocking, to a Unix socket if the address starts with a slash, otherwise to host:port.
// Both end up as the same generic socket type, so the coroutines need no second version. Failures
// are thrown.
Socket Connect(asio::io_context& io, const std::string& address) {
  if (address[0] == '/') {
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(address));
    // release() gives up ownership of the descriptor, so the generic socket becomes its sole owner
    // and the local object doesn't close it.
    return Socket(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s.release());
  }
  auto hp = agent::SplitHostPort(address);
  if (!hp) throw std::runtime_error(hp.error().text());
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket s(io);
  asio::connect(s, resolver.resolve(hp->Host, hp->Port));
  // Small frames should leave at once instead of waiting to be merged with later ones, which would
  // distort the latencies.
  s.set_option(asio::ip::tcp::no_delay(true));
  // A host name can resolve to either address family, and the generic socket has to be told which
  // one was really connected.
  const int family = s.local_endpoint().protocol() == asio::ip::tcp::v6() ? AF_INET6 : AF_INET;
  return Socket(io, asio::generic::stream_protocol(family, SOCK_STREAM), s.release());
}

// State of one connection, used by its writer and its reader. Answers carry no identifier that is
// checked here: they are paired with requests by order, so the front of in_flight always belongs
// to the next answer. to_send counts frames not yet queued, to_receive answers still due, and next
// is the running position in the shared request list.
struct Connection {
  Socket socket;
  std::deque<std::pair<Clock::time_point, bool>> in_flight;  // send time, redirect expected
  std::uint64_t to_send;
  std::uint64_t to_receive;
  std::size_t next;
  asio::steady_timer wake;
  Stats stats;
};

asio::awaitable<void> Writer(Connection& c, const std::vector<Request>& requests, int depth) {
  std::string batch;
  while (c.to_send > 0) {
    if (static_cast<int>(c.in_flight.size()) >= depth) {
      // The timer serves as a signal. It is set never to expire, and the reader's cancel() ends
      // the wait. as_tuple turns that cancellation into a plain result instead of an exception,
      // and the loop then checks the depth again.
      c.wake.expires_at(Clock::time_point::max());
      co_await c.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    batch.clear();
    const auto now = Clock::now();
    // Tops the connection up to the depth in one write: with depth 8 and 3 frames unanswered, 5 go
    // out together and share one send time.
    while (c.to_send > 0 && static_cast<int>(c.in_flight.size()) < depth) {
      const Request& r = requests[c.next++ % requests.size()];
      batch += r.frame;
      // Queued before the write starts, because the reader may get an answer before the write is
      // reported complete and needs the entry by then.
      c.in_flight.emplace_back(now, r.redirect);
      --c.to_send;
    }
    // The buffer refers to batch without copying it, so batch must stay unchanged until this
    // finishes; it is cleared only on the next round.
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(batch),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// Reads whatever has arrived, takes all complete answers from the front of the buffer and keeps an
// incomplete one for the next read. It ends when the expected number of answers is in or the
// connection fails.
asio::awaitable<void> Reader(Connection& c) {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  while (c.to_receive > 0) {
    auto [ec, n] = co_await c.socket.async_read_some(
        asio::buffer(buf.data() + have, buf.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The answers still due will not come, so each of them counts as an error.
      c.stats.errors += c.to_receive;
      co_return;
    }
    have += n;
    std::size_t at = 0;
    // Taken once per read, so answers that arrive together share an arrival time.
    const auto now = Clock::now();
    while (have - at >= base::frame::kLengthSize) {
      const std::optional<std::string_view> answer =
          base::frame::DecodeAnswer(std::span<const char>(buf.data() + at, have - at));
      if (!answer) {
        // The length is known but the answer is incomplete. If it can't fit, the buffer grows to
        // hold it whole, as with an answer of 100,000 bytes against the initial 65,536. This also
        // ensures that the next read has free space.
        const std::size_t whole =
            base::frame::kLengthSize + base::frame::DecodeLength(buf.data() + at);
        if (whole > buf.size()) buf.resize(whole);
        break;
      }
      std::string_view action = *answer;
      auto [sent, redirect] = c.in_flight.front();
      c.in_flight.pop_front();
      c.stats.latencies_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - sent).count()));
      // The prefix 30 covers both codes the rules use, 301 for literal redirects and 302 for those
      // with a marker.
      if (action.empty() ||
          (redirect && action.find("\"status_code\":30") == std::string_view::npos)) {
        ++c.stats.errors;
      }
      at += base::frame::kLengthSize + action.size();
      --c.to_receive;
    }
    // Moves the unfinished rest to the front: with 340 bytes held and 300 used, 40 are kept and
    // the next read continues after them. The ranges may overlap, which std::copy allows when
    // moving towards the start.
    std::copy(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(have),
              buf.begin());
    have -= at;
    // Done after each read, even if no answer was complete. With no wait pending it does nothing,
    // and a writer woken too early just waits again.
    c.wake.cancel();
  }
}

// Resident memory of the given process in KiB, or -1 if its status file can't be read or has no
// such line.
long RssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int RunLoad(const Options& o) {
  const std::vector<Request> requests = MakeRequests(o);
  asio::io_context io(o.threads);
  std::vector<std::unique_ptr<Connection>> conns;
  // Integer division, so a remainder is not sent: 100,000 frames over 64 connections are 1562
  // each, 99,968 in all. The report prints the number of answers received, not the number asked
  // for.
  const std::uint64_t per = o.frames / static_cast<std::uint64_t>(o.connections);
  for (int i = 0; i < o.connections; ++i) {
    // Connections are opened one after another before the clock starts. The offset of 131 spreads
    // their starting points over the request list; connection 32 begins at 4192, which wraps round
    // to 96.
    conns.push_back(std::unique_ptr<Connection>(new Connection{Connect(io, o.agent),
                                                               {},
                                                               per,
                                                               per,
                                                               static_cast<std::size_t>(i) * 131,
                                                               asio::steady_timer(io),
                                                               {}}));
    conns.back()->stats.latencies_us.reserve(per);
  }
  const long rss_before = o.pid ? RssKiB(o.pid) : -1;
  const auto start = Clock::now();
  // The coroutines hold references to the connections and the requests, so both must live until
  // run() has returned on all threads.
  for (auto& c : conns) {
    asio::co_spawn(io, Writer(*c, requests, o.depth), asio::detached);
    asio::co_spawn(io, Reader(*c), asio::detached);
  }
  std::vector<std::thread> pool;
  // The main thread runs the loop as well, so one thread fewer is started. run() returns once no
  // coroutine has anything left to wait for.
  for (int i = 1; i < o.threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = o.pid ? RssKiB(o.pid) : -1;

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0;
  for (auto& c : conns) {
    all.insert(all.end(), c->stats.latencies_us.begin(), c->stats.latencies_us.end());
    errors += c->stats.errors;
  }
  std::sort(all.begin(), all.end());
  // Picks from the sorted latencies by rank: of 1000 values, p50 is index 500. The index is capped
  // at the last element, and an empty list gives 0.
  auto pct = [&](double p) {
    return all.empty() ? 0u
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf(
      "address=%s connections=%d depth=%d frames=%zu seconds=%.2f matches_per_second=%.0f "
      "p50_us=%u p99_us=%u p999_us=%u errors=%llu",
      o.agent.c_str(), o.connections, o.depth, all.size(), secs, all.size() / secs, pct(0.50),
      pct(0.99), pct(0.999), static_cast<unsigned long long>(errors));
  if (o.pid) std::printf(" rss_before_kib=%ld rss_after_kib=%ld", rss_before, rss_after);
  std::printf("\n");
  // Makes the exit status usable in scripts: a single bad or missing answer is reported as
  // failure.
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs of name and value, and an unknown name ends the program with
  // status 2. The modes are tried in a fixed order afterwards, so a request to write rules wins
  // over --agent.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--agent")
      o.agent = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--write-rules")
      o.write_rules = v;
    else if (a == "--write-rules-json")
      o.write_rules_json = v;
    else if (a == "--rules")
      o.rules = std::stoi(v);
    else if (a == "--connections")
      o.connections = std::stoi(v);
    else if (a == "--frames")
      o.frames = std::stoull(v);
    else if (a == "--depth")
      o.depth = std::stoi(v);
    else if (a == "--threads")
      o.threads = std::stoi(v);
    else if (a == "--pid")
      o.pid = std::stol(v);
    else if (a == "--mix")
      o.static_hits = v == "static";
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (!o.write_rules.empty()) return WriteRules(o);
  if (!o.write_rules_json.empty()) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(o.write_rules_json) << RulesJson(o.rules);
    return 0;
  }
  if (o.agent.empty()) {
    std::cerr << "usage: module_load_bench --agent ADDR [--key K] [--connections N] [--frames F]"
                 " [--depth D] [--pid PID] | --write-rules DATADIR [--key K] [--rules N]\n";
    return 2;
  }
  // Raises the soft limit on open files to the hard limit, as each connection needs a descriptor
  // and the default may be too low for a large --connections.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return RunLoad(o);
}

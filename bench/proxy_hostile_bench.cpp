// What one hostile request costs the proxy: CPU time of the process, growth of its peak resident
// memory, and what the client got back. The proxy runs in this process on two I/O threads, in
// front of a backend that answers every request head with a one-byte body.
//
//   cmake --build build/release --target proxy_hostile_bench
//   ./build/release/bench/proxy_hostile_bench [LOAD [REFS]]
//
// Loads, one at a time; LOAD runs only that one (peak memory only grows: a load's growth shows
// only past the peak of the loads before it, so each is best measured in a process of its own):
//   h2-spelled    HTTP/2 header block of 70 fields of 1,000 bytes, spelled out (70 KiB sent);
//   h2-expanded   HTTP/2 header block of one 4,000-byte field remembered by the header table and
//                 then named again REFS times by its index (1 byte each; default 12,000, which
//                 fits one HEADERS frame: ~48 MB of fields; 140,000 fills the eight CONTINUATION
//                 frames the session accepts);
//   h2-reset      900 streams opened and reset at once (within the session's reset limit), then
//                 one request answered: how many requests reached the backend;
//   h2-unread     100 streams asking for 1 MiB each by a client whose flow-control window is 0
//                 and never opens: what the proxy holds for it after a second;
//   h2-slow       one stream of 32 MiB read by a client slower than the backend (it opens its
//                 windows as it reads, and pauses a millisecond every 256 KiB);
//   h1-chunk-ext  HTTP/1.1 chunked body whose chunk line never ends: up to 64 MiB of extension
//                 sent, until the proxy closes the connection;
//   backend-chunk-ext  the same from a backend: a chunked response whose chunk line never ends
//                 (up to 64 MiB, until the proxy closes the backend connection);
//   h2-soak       REFS connections (default 2,000) each with a request read whole, a 1 MiB
//                 response reset after its first DATA frame, a stream opened and reset in one
//                 write, a head past the bound, and a 1 MiB response left unread when the client
//                 closes; every tenth connection also ten streams whose window stays 0 until the
//                 client closes. Resident memory after the first tenth and at the end (flat when
//                 nothing leaks).

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/client/api_interface.h"
#include "agent/client/harvester.h"
#include "agent/listener.h"
#include "agent/proxy/proxy.h"
#include "agent/router/router.h"
#include "agent/server/agent.h"
#include "agent/tests/support/certificate.h"
#include "agent/tests/support/h2_client.h"
#include "agent/tests/support/loopback.h"
#include "agent/tests/support/temp_dir.h"

namespace {

using namespace agent;
using agent::testing::H2Client;
namespace hpack = agent::testing::hpack;

// The management API is never reached in this run: every call fails.
class NoApi final : public client::ApiInterface {
 public:
  client::Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string, datatypes::InstanceUpdateCompleted) override {
    co_return Error("no API");
  }
  client::Async<Status> FlushLogs(datatypes::FlushRequest) override { co_return Error("no API"); }
  client::Async<Result<datatypes::AgentInstanceProject>> GetProject() override {
    co_return Error("no API");
  }
  client::Async<Result<std::string>> GetRules(bool) override { co_return Error("no API"); }
  client::Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart) override {
    co_return Error("no API");
  }
};

// Body of "GET /huge".
constexpr std::size_t kHugeBytes = std::size_t{32} << 20;

// Reads request heads and answers each with a one-byte body ("GET /big": 1 MiB, "GET /huge": 32
// MiB), keeping the connection.
class Backend {
 public:
  Backend() {
    listen_ = agent::testing::ListenOnLoopback(&port_);
    agent::testing::ServeEachConnectionDetached(listen_, [this](int fd) {
      std::string pending;
      char buf[65536];
      while (true) {
        std::size_t end;
        std::size_t scanned = 0;  // a head of many megabytes is scanned once
        while ((end = pending.find("\r\n\r\n", scanned)) == std::string::npos) {
          scanned = pending.size() > 3 ? pending.size() - 3 : 0;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          pending.append(buf, static_cast<std::size_t>(n));
        }
        const bool big = pending.starts_with("GET /big ");
        const bool huge = pending.starts_with("GET /huge ");
        pending.erase(0, end + 4);
        ++requests_;
        static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
        static const std::string kBig =
            "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b');
        static const std::string kHugeHead =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHugeBytes) + "\r\n\r\n";
        auto send = [fd](std::string_view answer) {
          std::size_t off = 0;
          while (off < answer.size()) {
            ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
          }
          return true;
        };
        if (huge) {
          bool sent = send(kHugeHead);
          static const std::string kBlock(1 << 20, 'b');
          for (std::size_t i = 0; sent && i < kHugeBytes / kBlock.size(); ++i) {
            sent = send(kBlock);
          }
        } else {
          send(big ? std::string_view(kBig) : kOk);
        }
      }
    });
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  int listen_ = -1;
  int port_ = 0;
};

// Answers every connection's first request with a chunked response whose chunk line never ends.
class EndlessChunkLineBackend {
 public:
  EndlessChunkLineBackend() {
    listen_ = agent::testing::ListenOnLoopback(&port_);
    agent::testing::ServeEachConnectionDetached(listen_, [this](int fd) {
      char buf[65536];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      const std::string more(64 * 1024, 'x');
      std::size_t sent = 0;
      while (sent < 64u * 1024 * 1024) {
        ssize_t n = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      sent_ = sent;
      ::close(fd);
    });
  }
  int port() const { return port_; }
  std::size_t sent() const { return sent_.load(); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> sent_{0};
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory of the process, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A count of /proc/self/status ("VmRSS:" in KiB, "Threads:").
long StatusField(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

std::string only;  // the load to run; empty for all

template <typename Load>
void Measure(const char* name, Load load) {
  if (!only.empty() && only != name) return;
  const double cpu = CpuSeconds();
  const long peak = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  std::string outcome = load();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:<13} cpu {:8.1f} ms  wall {:8.1f} ms  peak RSS +{:7} KiB  {}\n", name,
             (CpuSeconds() - cpu) * 1e3, wall * 1e3, PeakKiB() - peak, outcome);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) != "all") only = argv[1];
  const int refs = argc > 2 ? std::atoi(argv[2]) : 12000;
  agent::testing::TempDir dir;
  if (!agent::testing::WriteSelfSignedCertificate(dir / "cert.pem", dir / "key.pem")) return 1;
  auto tls = MakeTlsContext(dir / "cert.pem", dir / "key.pem");
  if (!tls) return 1;

  Backend backend;
  EndlessChunkLineBackend endless;
  boost::asio::thread_pool background(1);
  boost::asio::io_context io(2);
  auto work = boost::asio::make_work_guard(io);
  std::shared_ptr<router::ProjectRouter> router =
      router::ProjectRouter::NewRouter("k", dir / "k", false, 0, logger::Logger());
  router->Update("", R"({"hydra:member":[]})", true);
  auto harvester = client::NewHarvester("bench", false, logger::Logger(), std::make_shared<NoApi>(),
                                        true, background.get_executor());
  auto agentServer = std::make_shared<server::Agent>(router, nullptr, harvester, "k");

  auto plain = Listen("127.0.0.1:0");
  auto secure = Listen("127.0.0.1:0");
  auto toEndless = Listen("127.0.0.1:0");
  if (!plain || !secure || !toEndless) return 1;
  auto portOf = [](const std::shared_ptr<Listener>& l) {
    std::string address = l->LocalAddress();
    return std::stoi(address.substr(address.rfind(':') + 1));
  };
  const int plainPort = portOf(*plain);
  const int tlsPort = portOf(*secure);
  const int endlessPort = portOf(*toEndless);
  const proxy::ForwardUrl url{"http", fmt::format("127.0.0.1:{}", backend.port())};
  auto proxyPlain = proxy::Proxy::NewProxy(
      {*plain, url, agentServer, logger::Logger(), "bench", false, false}, io);
  auto proxyTls = proxy::Proxy::NewProxy(
      {(*secure)->WithTls(*tls), url, agentServer, logger::Logger(), "bench", false, false}, io);
  auto proxyEndless = proxy::Proxy::NewProxy({*toEndless,
                                              {"http", fmt::format("127.0.0.1:{}", endless.port())},
                                              agentServer,
                                              logger::Logger(),
                                              "bench",
                                              false,
                                              false},
                                             io);
  proxyPlain->Run();
  proxyTls->Run();
  proxyEndless->Run();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // Warm-up: TLS, the session, the backend connection.
  {
    H2Client c(tlsPort);
    c.SendHeaders(1, hpack::GetRequest("/warm"), true);
    c.Status(1);
  }

  Measure("h2-spelled", [&] {
    H2Client c(tlsPort);
    std::string block = hpack::GetRequest("/spelled");
    for (int i = 0; i < 70; ++i) {
      hpack::Literal(block, fmt::format("x-f{}", i), std::string(1000, 'v'));
    }
    c.SendHeaders(1, block, true);
    return fmt::format("status {}", c.Status(1));
  });

  Measure("h2-expanded", [&] {
    H2Client c(tlsPort, std::chrono::seconds(60));
    std::string block = hpack::GetRequest("/expanded");
    hpack::Literal(block, "x-big", std::string(4000, 'v'), true);
    for (int i = 0; i < refs; ++i) hpack::Indexed(block, 62);
    c.SendHeaders(1, block, true);
    return fmt::format("{} bytes sent, {} MB of fields, status {}", block.size(),
                       static_cast<long>(refs) * 4009 / 1000000, c.Status(1));
  });

  Measure("h2-reset", [&] {
    const int before = backend.requests();
    H2Client c(tlsPort);
    std::string burst;
    for (std::uint32_t id = 1; id < 1800; id += 2) {
      burst += H2Client::Encode(H2Client::kHeaders, H2Client::kEndStream | H2Client::kEndHeaders,
                                id, hpack::GetRequest("/reset"));
      burst += H2Client::Encode(H2Client::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
    }
    c.Write(burst);
    c.SendHeaders(1801, hpack::GetRequest("/last"), true);
    int status = c.Status(1801);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fmt::format("status {}, {} requests reached the backend", status,
                       backend.requests() - before);
  });

  Measure("h2-unread", [&] {
    H2Client c(tlsPort);
    // SETTINGS_INITIAL_WINDOW_SIZE 0: no DATA may be sent on any stream.
    c.Send(H2Client::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
    for (std::uint32_t id = 1; id < 200; id += 2) {
      c.SendHeaders(id, hpack::GetRequest("/big"), true);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return std::string("100 streams held");
  });

  Measure("h2-slow", [&] {
    H2Client c(tlsPort);
    c.SendHeaders(1, hpack::GetRequest("/huge"), true);
    // Reads every DATA frame and opens the windows by as much, pausing a millisecond every
    // 256 KiB: a client slower than the backend, which the proxy must hold back, not buffer.
    std::size_t got = 0, sinceNap = 0;
    bool end = false;
    while (!end) {
      std::optional<H2Client::Frame> f = c.Read();
      if (!f) break;
      if (f->type != H2Client::kData || f->payload.empty()) {
        end = f->type == H2Client::kData && (f->flags & H2Client::kEndStream) != 0;
        continue;
      }
      end = (f->flags & H2Client::kEndStream) != 0;
      got += f->payload.size();
      const auto n = static_cast<std::uint32_t>(f->payload.size());
      const std::string increment{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                  static_cast<char>(n >> 8), static_cast<char>(n)};
      c.Send(H2Client::kWindowUpdate, 0, 0, increment);
      c.Send(H2Client::kWindowUpdate, 0, 1, increment);
      if ((sinceNap += n) >= 256 * 1024) {
        sinceNap = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return fmt::format("{} of {} bytes received{}", got, kHugeBytes, end ? "" : ", no end");
  });

  Measure("h1-chunk-ext", [&] {
    int fd = agent::testing::ConnectToLoopback(plainPort);
    std::string head =
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;ext=";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string more(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < 64u * 1024 * 1024) {
      ssize_t n = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return fmt::format("{} KiB sent before the connection ended", sent / 1024);
  });

  Measure("backend-chunk-ext", [&] {
    int fd = agent::testing::ConnectToLoopback(endlessPort);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fmt::format("{} KiB sent by the backend; the client got \"{}\"", endless.sent() / 1024,
                       answer.substr(0, answer.find('\r')));
  });

  Measure("h2-soak", [&] {
    const int rounds = argc > 2 ? refs : 2000;
    std::map<std::string, std::map<int, int>> seen;
    long tenth = 0, tenthThreads = 0;
    std::size_t tenthHeap = 0;
    std::string tooLarge = hpack::GetRequest("/large");
    for (int i = 0; i < 70; ++i) {
      hpack::Literal(tooLarge, fmt::format("x-f{}", i), std::string(1000, 'v'));
    }
    for (int round = 0; round < rounds; ++round) {
      {
        H2Client c(tlsPort);
        c.SendHeaders(1, hpack::GetRequest("/fine"), true);
        ++seen["read whole"][c.Status(1)];
        // Reset once the first DATA frame of 1 MiB arrives.
        c.SendHeaders(3, hpack::GetRequest("/big"), true);
        int got = 0;
        while (auto f = c.Read()) {
          if (f->stream == 3 && f->type == H2Client::kData) {
            got = 1;
            c.Send(H2Client::kRstStream, 0, 3, std::string("\0\0\0\x08", 4));
            break;
          }
        }
        ++seen["reset mid-body"][got];
        c.Write(H2Client::Encode(H2Client::kHeaders, H2Client::kEndStream | H2Client::kEndHeaders,
                                 5, hpack::GetRequest("/reset")) +
                H2Client::Encode(H2Client::kRstStream, 0, 5, std::string("\0\0\0\x08", 4)));
        c.SendHeaders(7, tooLarge, true);
        ++seen["head past the bound"][c.Status(7)];
        c.SendHeaders(9, hpack::GetRequest("/big"), true);  // left unread: the client closes
      }
      if (round % 10 == 0) {
        H2Client c(tlsPort);
        c.Send(H2Client::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
        for (std::uint32_t id = 1; id < 20; id += 2) {
          c.SendHeaders(id, hpack::GetRequest("/big"), true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (round + 1 == std::max(rounds / 10, 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tenth = StatusField("VmRSS:");
        tenthThreads = StatusField("Threads:");
        tenthHeap = ::mallinfo2().uordblks;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long end = StatusField("VmRSS:");
    const long endThreads = StatusField("Threads:");
    const std::size_t endHeap = ::mallinfo2().uordblks;
    H2Client c(tlsPort);
    c.SendHeaders(1, hpack::GetRequest("/after"), true);
    // The bench's backend runs a thread per backend connection: threads left at the end are
    // backend connections the proxy still holds.
    std::string outcome = fmt::format(
        "{} connections; RSS after a tenth {} KiB, at the end {} KiB ({:+.1f}%); heap in use "
        "{} and {} KiB; threads {} and {}; a request after: {};",
        rounds + (rounds + 9) / 10, tenth, end,
        tenth > 0 ? static_cast<double>(end - tenth) * 100.0 / static_cast<double>(tenth) : 0.0,
        tenthHeap / 1024, endHeap / 1024, tenthThreads, endThreads, c.Status(1));
    for (const auto& [what, counts] : seen) {
      outcome += fmt::format(" {}:", what);
      for (const auto& [value, n] : counts) outcome += fmt::format(" {}x{}", value, n);
    }
    return outcome;
  });

  proxyPlain->Stop();
  proxyTls->Stop();
  proxyEndless->Stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  background.join();
  return 0;
}

#include "agent/server/connection.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/libmavlen/router.h"
#include "agent/metrics/registry.h"
#include "agent/server/buffered_io.h"
#include "base/cpu_relax.h"
#include "base/module_frame.h"

namespace agent::server {

std::shared_ptr<CommandAgent> AgentLookup::FindRunningAgent(const std::string& /*key*/) {
  return nullptr;
}

namespace {

namespace asio = boost::asio;

using Front = base::frame::Front;

// The frame at the front of the reader's buffer, as far as it has arrived.
Front PeekFrame(const Reader& reader) { return base::frame::PeekFront(reader.Peek(), kBufferSize); }

// True when the reader holds the whole next frame, head and payload: serving it cannot wait for
// the module, so the answers before it may wait in the writer for its answer.
bool NextFrameBuffered(const Reader& reader) { return PeekFrame(reader).kind == Front::kWhole; }

// The module connections open on one I/O context (a service of the context). Other kinds of
// connection that the context may run (proxies, metrics) are not counted.
class OpenConnections final : public asio::execution_context::service {
 public:
  using key_type = OpenConnections;
  static inline asio::execution_context::id id;
  explicit OpenConnections(asio::execution_context& context) : service(context) {}
  std::atomic<int> count{0};

 private:
  void shutdown() override {}
};

// Counts a connection as open on its executor's context for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(const asio::any_io_executor& executor)
      : open_(asio::use_service<OpenConnections>(asio::query(executor, asio::execution::context))) {
    open_.count.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenConnection() { open_.count.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  // True when no other module connection is open on this context.
  bool Alone() const { return open_.count.load(std::memory_order_relaxed) == 1; }

 private:
  OpenConnections& open_;
};

// How long a lone frame's connection busy-waits for its answer before it suspends.
constexpr std::chrono::microseconds kLoneAnswerSpin{25};

// The match calls of one batch of frames and the wait for all their answers. Frames that have
// all arrived are started together (their agents hand them to the routers' workers at once) and
// their answers are written together once the last has come back: one suspension and one
// wake-up of the connection per batch instead of one per frame. The calls are kept from batch to
// batch, so their buffers stop allocating once they have grown.
class AnswerBatch {
 public:
  explicit AnswerBatch(asio::any_io_executor executor)
      : executor_(std::move(executor)), open_(executor_) {}
  AnswerBatch(const AnswerBatch&) = delete;
  AnswerBatch& operator=(const AnswerBatch&) = delete;

  // The running agent of project `token` for a frame of this batch, or null when getting it
  // would mean waiting. Frames of one batch arrived together, so a run of frames with the same
  // token looks its agent up once: the lookup's lock, its key and the agent's reference count are
  // shared with every other connection's thread. The batch keeps the agents it found alive until
  // Clear.
  CommandAgent* FindAgent(std::string_view token, AgentLookup& lookup) {
    if (!agents_.empty() && token == agentToken_) return agents_.back().get();
    std::shared_ptr<CommandAgent> agent = lookup.FindRunningAgent(std::string(token));
    if (!agent) return nullptr;
    agentToken_.assign(token);
    agents_.push_back(std::move(agent));
    return agents_.back().get();
  }

  // Starts a match of `request` on `agent` (found by FindAgent) as the batch's next answer.
  void Start(CommandAgent& agent, std::string_view request) {
    if (used_ == calls_.size()) calls_.push_back(std::make_unique<Call>(*this));
    Call& call = *calls_[used_++];
    call.RequestText.assign(request);
    // Alone on its thread, a module that waits for each answer sends its next frame soon after:
    // the worker's long spin is for it. Connections that share their thread leave it asleep.
    call.SetLongSpinWanted(open_.Alone());
    remaining_.fetch_add(1, std::memory_order_relaxed);
    agent.StartMatch(call, executor_);
  }

  std::size_t Size() const { return used_; }

  // Completes once every call started since the last Clear has been answered.
  asio::awaitable<void> Wait() {
    // The batch holds one count of its own while calls are being started; dropping it here, the
    // batch is done at once when every answer has already come back (a fast worker), without
    // suspending.
    if (remaining_.load(std::memory_order_acquire) == 1 || SpinForLoneAnswer()) {
      remaining_.store(1, std::memory_order_relaxed);
      co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          resume_ = new Resume<decltype(handler)>(std::move(handler));
          if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            libmavlen::Deliver(executor_, std::exchange(resume_, nullptr));
          }
        },
        asio::use_awaitable);
    remaining_.store(1, std::memory_order_relaxed);
  }

  // The answer of call `i` (in start order), valid until Clear.
  std::string_view Answer(std::size_t i) const { return calls_[i]->Json; }

  // Releases the agents of the answered calls on this thread. The calls' engine requests are
  // kept, to be read into again by the next batch.
  void Clear() {
    agents_.clear();
    used_ = 0;
  }

 private:
  class Call final : public MatchCall {
   public:
    explicit Call(AnswerBatch& batch) : batch_(batch) {}

   private:
    void Answered() noexcept override { batch_.Answered(); }
    AnswerBatch& batch_;
  };

  // Resumes the waiting connection on its executor; keeps the executor busy until then.
  template <typename Handler>
  class Resume final : public libmavlen::PoolCompletion {
   public:
    explicit Resume(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
    void Complete() noexcept override {
      std::unique_ptr<Resume> self(this);
      Handler handler = std::move(handler_);
      self.reset();
      std::move(handler)();
    }

   private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  };

  // A module that sends its next frame only once it has this answer, with no other module
  // connection for this thread to serve meanwhile: rather than suspend (the thread then sleeps in
  // the reactor and the worker's answer has to wake it, a system call on each side), the thread
  // rings the worker's owed wake at once and waits a little for the answer. True when the answer
  // came. Batches of more frames, and connections that share their thread, suspend at once: the
  // thread has other work, and spinning would hold it back.
  bool SpinForLoneAnswer() {
    if (used_ != 1 || !open_.Alone()) return false;
    libmavlen::RingOwedWakes();
    const auto deadline = std::chrono::steady_clock::now() + kLoneAnswerSpin;
    for (int i = 1;; ++i) {
      if (remaining_.load(std::memory_order_acquire) == 1) return true;
      base::CpuRelax();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // Runs on whichever thread answered (a router's worker, usually); the last answer of a batch
  // that is being waited for resumes the connection, in the worker's batch of deliveries.
  void Answered() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      libmavlen::Deliver(executor_, std::exchange(resume_, nullptr));
    }
  }

  const asio::any_io_executor executor_;
  const OpenConnection open_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::size_t used_ = 0;
  // The agents found for this batch's frames (kept alive until its calls are answered), the last
  // one found for `agentToken_`.
  std::vector<std::shared_ptr<CommandAgent>> agents_;
  std::string agentToken_;
  // Calls not yet answered, plus one while the batch is not being waited for.
  std::atomic<int> remaining_{1};
  // Set before the batch's own count is dropped; taken by whoever brings `remaining_` to zero.
  libmavlen::PoolCompletion* resume_ = nullptr;
};

// Serves the frames that have all arrived at the front of the buffer, as one batch, for as long as
// their agents are at hand without waiting; then writes their answers in frame order and flushes
// unless the whole next frame is already buffered. Stops before a frame whose agent must be waited
// for, a frame not fully arrived, and a frame of an unknown command type (whose agent is looked up
// first; the answers before it are written, then the connection ends with "command not found").
asio::awaitable<Status> ServeBatch(Reader& reader, Writer& writer, AgentLookup& agents,
                                   AnswerBatch& batch) {
  std::size_t frames = 0;
  Status stop = Status::Ok();
  for (Front f = PeekFrame(reader); f.kind == Front::kWhole; f = PeekFrame(reader)) {
    CommandAgent* agent = batch.FindAgent(f.head.token, agents);
    if (agent == nullptr) break;
    if (f.head.command == static_cast<std::uint16_t>(CommandType::kMatchAction)) {
      batch.Start(*agent, f.payload);
    } else if (f.head.command == static_cast<std::uint16_t>(CommandType::kLog)) {
      agent->Log(std::string(f.payload));
    } else {
      reader.Consume(f.head.size);
      stop = Error("command not found");
      break;
    }
    reader.Consume(f.Size());
    ++frames;
  }
  if (frames == 0 && stop) {
    batch.Clear();
    co_return stop;
  }

  if (batch.Size() > 0) co_await batch.Wait();
  Status st = Status::Ok();
  for (std::size_t i = 0; i < batch.Size() && st; ++i) {
    std::string_view action = batch.Answer(i);
    const auto n = static_cast<std::uint32_t>(action.size());
    if (!writer.TryAppend(base::frame::EncodeLength(n))) {
      st = co_await writer.WriteBigEndian32(n);
      if (!st) st = st.error().Wrap("write action length for match action command");
    }
    if (st && !writer.TryAppend(action)) {
      st = co_await writer.Write(action);
      if (!st) st = st.error().Wrap("write action for match action command");
    }
  }
  batch.Clear();
  if (!st) co_return st;
  metrics::Process().ModuleFramesServed(frames);
  if (!stop) co_return stop;

  if (!NextFrameBuffered(reader)) {
    st = co_await writer.Flush();
    if (!st) co_return st.error().Wrap("flush output");
  }
  co_return Status::Ok();
}

boost::asio::awaitable<Status> ServeFrame(Reader& reader, Writer& writer, AgentLookup& agents) {
  HeaderCommand header;
  std::string token;
  if (std::optional<base::frame::Head> head = base::frame::DecodeHead(reader.Peek())) {
    // Common case: the whole head of the frame has arrived; parse it without suspending.
    header.VersionMajor = head->major;
    header.VersionMinor = head->minor;
    token.assign(head->token);
    header.Command = static_cast<CommandType>(head->command);
    reader.Consume(head->size);
  } else {
    Result<std::uint8_t> major = co_await reader.ReadBigEndian<std::uint8_t>();
    if (!major) co_return major.error().Wrap("read protocol version");
    Result<std::uint8_t> minor = co_await reader.ReadBigEndian<std::uint8_t>();
    if (!minor) co_return minor.error().Wrap("read protocol version");
    header.VersionMajor = *major;
    header.VersionMinor = *minor;

    Result<std::uint8_t> token_length = co_await reader.ReadBigEndian<std::uint8_t>();
    if (!token_length) co_return token_length.error().Wrap("read sizeof token");
    token.assign(*token_length, '\0');
    Status st = co_await reader.ReadFull(std::span<char>(token.data(), token.size()));
    if (!st) co_return st.error().Wrap("read token");

    Result<std::uint16_t> command = co_await reader.ReadBigEndian<std::uint16_t>();
    if (!command) co_return command.error().Wrap("read command type");
    header.Command = static_cast<CommandType>(*command);
  }

  // The agent is looked up (and created or restarted) before the command type is checked, so a
  // frame of an unknown type still brings its project's agent to life.
  header.Agent = agents.FindRunningAgent(token);
  if (!header.Agent) {
    // Building an agent may take long: the answers already made must not wait for it.
    Status st = co_await writer.Flush();
    if (!st) co_return st.error().Wrap("flush output");
    header.Agent = co_await agents.GetRunningAgentAsync(std::move(token));
    if (!header.Agent) co_return Error("get agent: the agent server is stopping");
  }

  Status st = co_await header.Dispatch(reader, writer);
  if (!st) co_return st;
  metrics::Process().ModuleFrameServed();

  if (!NextFrameBuffered(reader)) {
    st = co_await writer.Flush();
    if (!st) co_return st.error().Wrap("flush output");
  }
  co_return Status::Ok();
}

}  // namespace

boost::asio::awaitable<Status> ServeConnection(Socket socket, std::shared_ptr<AgentLookup> agents,
                                               std::function<void()> beforeClose) {
  metrics::Process().ModuleConnectionOpened();
  struct Closed {
    ~Closed() { metrics::Process().ModuleConnectionClosed(); }
  } closed;
  Reader reader(socket);
  Writer writer(socket);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  AnswerBatch batch(executor);
  Status end;
  for (;;) {
    end = co_await ServeBatch(reader, writer, *agents, batch);
    if (!end) break;
    // The front frame now waits for bytes, for its agent, or is larger than the buffer.
    bool filled = false;
    if (PeekFrame(reader).kind == Front::kPartial) {
      Status st = co_await reader.Fill();
      filled = st.ok();
    }
    if (filled) continue;
    // One frame field by field (a failed Fill ends here too, with the failure of the field it
    // stopped in).
    end = co_await ServeFrame(reader, writer, *agents);
    if (!end) break;
  }
  // Answers of the frames served before the one that failed still go out (best effort: the
  // failure may be the socket itself).
  (void)co_await writer.Flush();
  if (beforeClose) beforeClose();
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return end;
}

}  // namespace agent::server

#include "agent/server/connection.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "agent/metrics/registry.h"
#include "agent/server/buffered_io.h"

namespace agent::server {

std::shared_ptr<CommandAgent> AgentLookup::FindRunningAgent(const std::string& /*key*/) {
  return nullptr;
}

namespace {

// True when the reader holds the whole next frame, head and payload: serving it cannot wait for
// the module, so the answers before it may wait in the writer for its answer.
bool NextFrameBuffered(const Reader& reader) {
  std::span<const char> b = reader.Peek();
  if (b.size() < 3) return false;
  const std::size_t head = 5 + static_cast<unsigned char>(b[2]);
  if (b.size() < head + 4) return false;
  std::uint32_t length = 0;
  for (std::size_t i = head; i < head + 4; ++i)
    length = (length << 8) | static_cast<unsigned char>(b[i]);
  return b.size() - head - 4 >= length;
}

boost::asio::awaitable<Status> ServeFrame(Reader& reader, Writer& writer, AgentLookup& agents) {
  HeaderCommand header;
  std::string token;
  std::span<const char> buffered = reader.Peek();
  if (buffered.size() >= 3 &&
      buffered.size() >= 5 + static_cast<std::size_t>(static_cast<unsigned char>(buffered[2]))) {
    // Common case: the whole head of the frame has arrived; parse it without suspending.
    const std::size_t t = static_cast<unsigned char>(buffered[2]);
    header.VersionMajor = static_cast<std::uint8_t>(buffered[0]);
    header.VersionMinor = static_cast<std::uint8_t>(buffered[1]);
    token.assign(buffered.data() + 3, t);
    header.Command = static_cast<CommandType>((static_cast<unsigned char>(buffered[3 + t]) << 8) |
                                              static_cast<unsigned char>(buffered[4 + t]));
    reader.Consume(5 + t);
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

  Status st = co_await header.Process(reader, writer);
  if (!st) co_return st;
  metrics::Process().ModuleFrameServed();

  if (!NextFrameBuffered(reader)) {
    st = co_await writer.Flush();
    if (!st) co_return st.error().Wrap("flush output");
  }
  co_return Status::Ok();
}

}  // namespace

boost::asio::awaitable<Status> HandleClient(Socket socket, std::shared_ptr<AgentLookup> agents,
                                            std::function<void()> beforeClose) {
  metrics::Process().ModuleConnectionOpened();
  struct Closed {
    ~Closed() { metrics::Process().ModuleConnectionClosed(); }
  } closed;
  Reader reader(socket);
  Writer writer(socket);
  Status end;
  for (;;) {
    end = co_await ServeFrame(reader, writer, *agents);
    if (!end) break;
  }
  // Answers of the frames served before the one that failed still go out (best effort: the
  // failure may be the socket itself).
  co_await writer.Flush();
  if (beforeClose) beforeClose();
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return end;
}

}  // namespace agent::server

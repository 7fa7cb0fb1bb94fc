#pragma once

// Commands of the module protocol.
//
// A module sends frames: version (2 bytes), token length and token (the project key), a command
// type (2 bytes, big-endian) and then a command-specific body. The connection handler reads the
// fields up to the command type, finds the project's running agent and builds a HeaderCommand;
// Dispatch then hands the rest of the frame to the command of that type, which reads its body
// from the connection's reader and writes any answer into its writer (never flushing: the
// handler flushes after the frame, or after the burst of pipelined frames it belongs to).

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "agent/libmavlen/request.h"
#include "agent/libmavlen/router.h"
#include "agent/result.h"
#include "agent/server/buffered_io.h"

namespace agent::server {

// Module connections are TCP or Unix-domain stream sockets; both are served through one type.
using Socket = boost::asio::generic::stream_protocol::socket;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;
using Reader = BufferedReader<Socket>;
using Writer = BufferedWriter<Socket>;

// Command type of a frame. Values other than the named ones can arrive and are refused.
enum class CommandType : std::uint16_t {
  kMatchAction = 0,  // request JSON in, action JSON out
  kLog = 1,          // log entry JSON in, nothing out
};

// Payloads announcing more bytes than this end the connection before anything is allocated.
inline constexpr std::uint32_t kMaxPayloadLength = 64u << 20;

// One match request started with CommandAgent::StartMatch. A connection owns its calls and reuses
// them frame after frame, so that their buffers stop allocating once they have grown. The agent
// answers by filling `Json` (empty: the request cannot be read) and calling Answered exactly
// once, on any thread; until then the call is the agent's and the connection leaves it alone.
class MatchCall : public libmavlen::JsonMatchJob {
 public:
  std::string RequestText;    // the request JSON, NUL-terminated as std::string keeps it
  libmavlen::Request Parsed;  // the engine's request, when the agent reads it here; kept by the
                              // connection and read into again for its next frame

  // Answers the call with `json` (empty: the request cannot be read), for agents that do not go
  // through a router pool.
  void Answer(std::string json) noexcept {
    Json = std::move(json);
    HasJson = !Json.empty();
    Answered();
  }
};

// What a frame needs from its project's agent. The module server's Agent implements it; tests
// substitute their own. Implementations are shared by every connection of the project and must
// be safe for concurrent use.
class CommandAgent {
 public:
  virtual ~CommandAgent() = default;

  // The action JSON for request JSON bytes, or empty bytes when the request cannot be read.
  // Counts the request. Completes on the awaiting coroutine's executor and never blocks it,
  // however long the project's router takes.
  virtual boost::asio::awaitable<std::string> MatchActionFromBytes(std::string request) = 0;

  // Hands one log entry, unread and unchecked, to the project's harvester.
  virtual void Log(std::string entry) = 0;

  // Starts answering `call.RequestText` as MatchActionFromBytes does (and counts it), without
  // waiting; `call` is answered as its comment says. `executor` is the connection's. The default
  // runs MatchActionFromBytes as a task of its own on `executor`.
  virtual void StartMatch(MatchCall& call, const boost::asio::any_io_executor& executor);
};

// The parsed head of one frame.
struct HeaderCommand {
  std::uint8_t VersionMajor = 0;
  std::uint8_t VersionMinor = 0;
  std::shared_ptr<CommandAgent> Agent;  // the running agent of the frame's token; never null
  CommandType Command = CommandType::kMatchAction;

  // Runs the command named by `Command`; "command not found" for any other type, in which case
  // nothing more of the frame is read.
  boost::asio::awaitable<Status> Dispatch(Reader& reader, Writer& writer) const;
};

// One command type. Commands hold no state; one instance serves every connection.
class Command {
 public:
  virtual ~Command() = default;
  virtual boost::asio::awaitable<Status> process(const HeaderCommand& header, Reader& reader,
                                                 Writer& writer) const = 0;
};

// Reads a 4-byte payload length, checks it against kMaxPayloadLength, then reads the payload.
// Errors are "read <length_what>: <cause>" and "read <payload_what>: <cause>".
boost::asio::awaitable<Result<std::string>> ReadPayload(Reader& reader, const char* length_what,
                                                        const char* payload_what);

}  // namespace agent::server

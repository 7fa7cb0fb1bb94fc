#pragma once

// Commands of the module protocol.
//
// A module sends frames: version (2 bytes), token length and token (the project key), a command
// type (2 bytes, big-endian) and then a command-specific body. The connection handler reads the
// fields up to the command type, finds the project's running agent and builds a HeaderCommand;
// Process then hands the rest of the frame to the command of that type, which reads its body
// from the connection's reader and writes any answer into its writer (never flushing: the
// handler flushes after the frame, or after the burst of pipelined frames it belongs to).

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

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
};

// The parsed head of one frame.
struct HeaderCommand {
  std::uint8_t VersionMajor = 0;
  std::uint8_t VersionMinor = 0;
  std::shared_ptr<CommandAgent> Agent;  // the running agent of the frame's token; never null
  CommandType Command = CommandType::kMatchAction;

  // Runs the command named by `Command`; "command not found" for any other type, in which case
  // nothing more of the frame is read.
  boost::asio::awaitable<Status> Process(Reader& reader, Writer& writer) const;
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

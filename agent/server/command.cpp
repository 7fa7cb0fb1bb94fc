#include "agent/server/command.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "agent/server/command_log.h"
#include "agent/server/command_match_action.h"
#include "base/module_frame.h"

namespace agent::server {

namespace {

boost::asio::awaitable<void> RunMatch(CommandAgent* agent, MatchCall* call) {
  std::string json;
  try {
    json = co_await agent->MatchActionFromBytes(call->RequestText);
  } catch (const std::exception&) {
    // Only allocation failures can end up here; the frame gets the answer of an unreadable
    // request rather than none at all, so the connection is not left waiting.
    json.clear();
  }
  call->Answer(std::move(json));
}

}  // namespace

void CommandAgent::StartMatch(MatchCall& call, const boost::asio::any_io_executor& executor) {
  boost::asio::co_spawn(executor, RunMatch(this, &call), boost::asio::detached);
}

boost::asio::awaitable<Status> HeaderCommand::Dispatch(Reader& reader, Writer& writer) const {
  static const MatchActionCommand match;
  static const LogCommand log;
  switch (Command) {
    case CommandType::kMatchAction:
      co_return co_await match.process(*this, reader, writer);
    case CommandType::kLog:
      co_return co_await log.process(*this, reader, writer);
  }
  co_return Error("command not found");
}

boost::asio::awaitable<Result<std::string>> ReadPayload(Reader& reader, const char* length_what,
                                                        const char* payload_what) {
  std::uint32_t length = 0;
  std::span<const char> buffered = reader.Peek();
  if (buffered.size() >= base::frame::kLengthSize) {
    length = base::frame::DecodeLength(buffered.data());
    // Common case: a small payload that arrived with its length; no suspension needed.
    if (length <= buffered.size() - base::frame::kLengthSize) {
      std::string payload(buffered.data() + base::frame::kLengthSize, length);
      reader.Consume(base::frame::kLengthSize + length);
      co_return payload;
    }
    reader.Consume(base::frame::kLengthSize);
  } else {
    Result<std::uint32_t> read = co_await reader.ReadBigEndian<std::uint32_t>();
    if (!read) co_return read.error().Wrap(fmt::format("read {}", length_what));
    length = *read;
  }
  if (length > kMaxPayloadLength) {
    co_return Error(fmt::format("read {}: payload of {} bytes exceeds the limit of {} bytes",
                                length_what, length, kMaxPayloadLength));
  }
  Result<std::string> payload = co_await reader.ReadString(length);
  if (!payload) co_return payload.error().Wrap(fmt::format("read {}", payload_what));
  co_return payload;
}

}  // namespace agent::server

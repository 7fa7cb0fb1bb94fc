#include "agent/server/command.h"

#include <fmt/format.h>

#include "agent/server/command_log.h"
#include "agent/server/command_match_action.h"

namespace agent::server {

boost::asio::awaitable<Status> HeaderCommand::Process(Reader& reader, Writer& writer) const {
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

boost::asio::awaitable<Result<std::uint32_t>> ReadPayloadLength(Reader& reader,
                                                                const char* what) {
  Result<std::uint32_t> length = co_await reader.ReadBigEndian<std::uint32_t>();
  if (!length) co_return length.error().Wrap(fmt::format("read {}", what));
  if (*length > kMaxPayloadLength) {
    co_return Error(fmt::format("read {}: payload of {} bytes exceeds the limit of {} bytes", what,
                                *length, kMaxPayloadLength));
  }
  co_return *length;
}

}  // namespace agent::server

#include "agent/server/command_log.h"

#include <cstdint>
#include <string>
#include <utility>

namespace agent::server {

boost::asio::awaitable<Status> LogCommand::process(const HeaderCommand& header, Reader& reader,
                                                   Writer& /*writer*/) const {
  Result<std::uint32_t> length = co_await ReadPayloadLength(reader, "json length for log command");
  if (!length) co_return length.error();

  Result<std::string> entry = co_await reader.ReadString(*length);
  if (!entry) co_return entry.error().Wrap("read json for log command");

  header.Agent->Log(std::move(*entry));
  co_return Status::Ok();
}

}  // namespace agent::server

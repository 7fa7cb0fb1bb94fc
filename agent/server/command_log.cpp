#include "agent/server/command_log.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <string>
#include <utility>

namespace agent::server {

boost::asio::awaitable<Status> LogCommand::process(const HeaderCommand& header, Reader& reader,
                                                   Writer& /*writer*/) const {
  Result<std::string> entry =
      co_await ReadPayload(reader, "json length for log command", "json for log command");
  if (!entry) co_return entry.error();

  header.Agent->Log(std::move(*entry));
  co_return Status::Ok();
}

}  // namespace agent::server

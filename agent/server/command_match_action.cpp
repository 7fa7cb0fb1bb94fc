#include "agent/server/command_match_action.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace agent::server {

boost::asio::awaitable<Status> MatchActionCommand::process(const HeaderCommand& header,
                                                           Reader& reader, Writer& writer) const {
  Result<std::string> request = co_await ReadPayload(
      reader, "request length for match action command", "request for match action command");
  if (!request) co_return request.error();

  const std::string action = co_await header.Agent->MatchActionFromBytes(std::move(*request));

  Status st = co_await writer.WriteBigEndian32(static_cast<std::uint32_t>(action.size()));
  if (!st) co_return st.error().Wrap("write action length for match action command");
  st = co_await writer.Write(std::span<const char>(action.data(), action.size()));
  if (!st) co_return st.error().Wrap("write action for match action command");
  co_return Status::Ok();
}

}  // namespace agent::server

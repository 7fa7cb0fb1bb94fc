#pragma once

#include "agent/server/command.h"

namespace agent::server {

// Command type 1: the body is a 4-byte length and one log entry JSON, handed unread to the
// project's harvester. Nothing is answered.
class LogCommand final : public Command {
 public:
  boost::asio::awaitable<Status> process(const HeaderCommand& header, Reader& reader,
                                         Writer& writer) const override;
};

}  // namespace agent::server

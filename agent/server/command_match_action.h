#pragma once

#include "agent/server/command.h"

namespace agent::server {

// Command type 0: the body is a 4-byte length and the request JSON; the answer is a 4-byte length
// and the action JSON from the project router (length 0 when the request cannot be read).
class MatchActionCommand final : public Command {
 public:
  boost::asio::awaitable<Status> process(const HeaderCommand& header, Reader& reader,
                                         Writer& writer) const override;
};

}  // namespace agent::server

#pragma once

#include <string>

namespace mavlen::http {

// A request header as it arrived: the name keeps its case and may repeat within a request.
struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

}  // namespace mavlen::http

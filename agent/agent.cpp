#include "agent/agent.h"

#include <cstdio>
#include <cstring>

namespace agent {

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::fputs(MAVLEN_AGENT_VERSION "\n", stdout);
      return 0;
    }
  }
  return 0;
}

}  // namespace agent

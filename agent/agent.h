#pragma once

namespace agent {

// Runs the whole agent process: command line, configuration, listeners, services, signal wait
// and shutdown. Returns the process exit status.
int Main(int argc, char** argv);

}  // namespace agent

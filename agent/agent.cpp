#include "agent/agent.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "agent/configuration/configuration.h"
#include "agent/listener.h"
#include "agent/services.h"

namespace agent {

namespace {

constexpr const char* kUsageFlags =
    "  -config-file string\n"
    "    \tUse this option to explicitly pass a configuration file\n"
    "  -debug\n"
    "    \tEnable debug mode\n"
    "  -test\n"
    "    \tTest config and exit, return non zero exit code if there is an error in the config\n"
    "  -version\n"
    "    \tShow version and exit\n";

ParsedCommandLine UsageExit(const std::string& program, const std::string& error) {
  ParsedCommandLine out;
  out.exit_status = 2;
  if (!error.empty()) out.message = error + "\n";
  out.message += fmt::format("Usage of {}:\n{}", program, kUsageFlags);
  return out;
}

// Termination signals are blocked in every thread from start-up on and taken with sigwait by
// the main thread, so none of them ends the process before shutdown has run. A signal that
// arrives before the wait begins stays pending and ends the wait at once.
class SignalWaiter {
 public:
  SignalWaiter() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // A parent may have left them ignored (background jobs, nohup); an ignored signal would never
    // reach sigwait. Blocked, the default action cannot end the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
  }

  int Wait() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
  }

  // Further termination signals are discarded (the process is on its way out).
  void Stop() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &ignore, nullptr);
  }

 private:
  sigset_t set_;
};

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// A daemon that serves many connections needs many descriptors; the soft limit (often 1024) is a
// default for interactive programs, so it is raised to the hard limit, as network daemons do.
// Returns the error text when that fails, empty otherwise.
std::string RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
  if (limit.rlim_cur == limit.rlim_max) return "";
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
  return "";
}

void PrintLoadError(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", stamp, text);
  if (line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

const std::string& UserAgent() {
  static const std::string agent = "mavlen-agent/" + std::string(kVersion);
  return agent;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  std::string program = args.empty() ? "mavlen-agent" : args[0];
  Options opts;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageExit(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return UsageExit(program, "");
    bool* flag = name == "debug"     ? &opts.Debug
                 : name == "version" ? &opts.Version
                 : name == "test"    ? &opts.Test
                                     : nullptr;
    if (flag != nullptr) {
      if (!value || *value == "true") {
        *flag = true;
      } else if (*value == "false") {
        *flag = false;
      } else {
        return UsageExit(program,
                         fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      continue;
    }
    if (name == "config-file") {
      if (!value) {
        if (i + 1 >= args.size()) return UsageExit(program, "flag needs an argument: -" + name);
        value = args[++i];
      }
      opts.ConfigFile = *value;
      continue;
    }
    return UsageExit(program, "flag provided but not defined: -" + name);
  }
  ParsedCommandLine out;
  out.options = opts;
  return out;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }
  const Options& opts = *parsed.options;
  if (opts.Version) {
    std::fputs((std::string(kVersion) + "\n").c_str(), stdout);
    return 0;
  }

  // Before any thread exists, so that every thread inherits the blocked set.
  SignalWaiter signals;
  // Writes to closed sockets report EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string limitError = RaiseDescriptorLimit();

  auto loaded = configuration::New(opts.ConfigFile, opts.Debug);
  if (!loaded) {
    PrintLoadError(loaded.error().text());
    return 1;
  }
  const configuration::Config& config = loaded->Config;
  const logger::Logger& log = config.Logger;
  log.Infof("mavlen-agent (version: {}, build date: {})", kVersion, kBuildDate);
  if (!limitError.empty()) {
    log.Warnf("[server] Could not raise the limit of open files: {}", limitError);
  }

  Listeners listeners = MapListeners(config);
  if (opts.Test) {
    // Exit statuses wrap at 256; a large count must not read as success.
    return std::min(loaded->Problems + listeners.Failures, 255);
  }
  if (!listeners.Module) return 1;

  Services services = AttachServices({config, loaded->ConfigString, UserAgent(), listeners});
  services.StartAll();

  int sig = signals.Wait();
  log.Debugf("[server] Stop agent: {}", SignalDescription(sig));

  services.StopAll([&] { signals.Stop(); });
  return 0;
}

}  // namespace agent

/*
 * Filters an entry by severity, then makes the missing directories, opens, writes and closes in
 * turn, keeping no descriptor between calls. A directory that cannot be made shows up as the error
 * of the open.
 */
#include "agent/logger/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace agent::logger {

namespace {

// Creates every missing directory above `path`. Errors are left for the open that follows to
// report.
void MakeParents(const std::string& path) {
  // The search starts at 1 to skip a leading slash: "/var/log/a.log" makes "/var", then
  // "/var/log", and leaves the last part to the open.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return;
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal before any byte went out means a retry; other errors leave the rest unwritten.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FileOutput::FileOutput(std::string path, Level level) : path_(std::move(path)), level_(level) {}

void FileOutput::Write(Level level, std::string_view line) {
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  MakeParents(path_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string msg = fmt::format("failed to open logfile: {}: {}\n", path_, std::strerror(errno));
    WriteAll(STDERR_FILENO, msg);
    return;
  }
  WriteAll(fd, line);
  ::close(fd);
}

}  // namespace agent::logger

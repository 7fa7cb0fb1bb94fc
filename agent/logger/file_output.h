#pragma once

#include <string>
#include <string_view>

#include "agent/logger/logger.h"

namespace agent::logger {

// Appends entries of `level` and more severe levels to a file.
//
// The file is opened for each entry and closed again, so it may be moved or deleted at any time
// (log rotation needs no signal). Missing parent directories are created (0777 less the umask),
// the file is created with 0666 less the umask. When the file cannot be opened, a line
// "failed to open logfile: <path>: <error>" goes to standard error and the entry is lost for the
// file; logging goes on.
class FileOutput : public Output {
 public:
  FileOutput(std::string path, Level level);

  void Write(Level level, std::string_view line) override;

 private:
  const std::string path_;
  const Level level_;
};

}  // namespace agent::logger

#pragma once
// The program's own log: warnings and errors (or the QUAVERLIN_LOG level,
// when more detailed) go to "logs/quaverlin.log" in the data folder, capped
// at 5 MiB per file with three older files kept; headless, they go to
// standard error too unless QUAVERLIN_LOG already sends them there.

#include <filesystem>
#include <memory>
#include <vector>

#include "logging/logger.hpp"

namespace quaverlin::startup {

inline constexpr std::size_t kLogFileMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 3;

class ProgramLog {
 public:
  // A log file that cannot be opened is said on standard error; the program
  // runs on without it.
  ProgramLog(const std::filesystem::path& data_dir, bool headless);

  [[nodiscard]] static std::filesystem::path file_in(const std::filesystem::path& data_dir) {
    return data_dir / "logs" / "quaverlin.log";
  }

 private:
  std::vector<std::unique_ptr<logging::SinkRegistration>> registrations_;
};

}  // namespace quaverlin::startup

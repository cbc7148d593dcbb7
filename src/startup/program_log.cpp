#include "startup/program_log.hpp"

#include <cstdio>
#include <system_error>

namespace quaverlin::startup {

ProgramLog::ProgramLog(const std::filesystem::path& data_dir, bool headless) {
  const auto from_environment = logging::environment_stderr_level();
  const auto level = from_environment ? std::min(*from_environment, spdlog::level::warn) : spdlog::level::warn;
  const auto file = file_in(data_dir);
  std::error_code ec;
  if (std::filesystem::create_directories(file.parent_path(), ec) && !ec) {
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  if (auto sink = logging::make_log_file_sink(file, kLogFileMaxBytes, kLogFilesKept); sink) {
    registrations_.push_back(std::make_unique<logging::SinkRegistration>(*sink, level));
  } else {
    std::fprintf(stderr, "quaverlin: %s\n", sink.error().display().c_str());
  }
  if (headless && !from_environment) {
    registrations_.push_back(
        std::make_unique<logging::SinkRegistration>(logging::make_stderr_sink(), spdlog::level::warn));
  }
}

}  // namespace quaverlin::startup

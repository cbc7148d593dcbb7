#pragma once
// Diagnostic messages, one named logger per target (the module path, such as
// "quaverlin_lib::db"). A library alone installs no sink and every logger's
// level is off, so a message costs one level check; the program adds its log
// file (and, headless, standard error) through SinkRegistration.
// QUAVERLIN_LOG=<level> (trace, debug, info, warn, error or off, in any case)
// sends messages of that level and above to standard error; an unknown level
// is said on standard error and taken as warn. Never pass a secret (token,
// key, password) to a logger.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "error/app_error.hpp"

namespace quaverlin::logging {

// The logger of `target`; the same object for every call with the same target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The level named by `text`, in any case ("warning" and "err" too); nothing
// for an unknown name.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// The level QUAVERLIN_LOG sends to standard error, or nothing when the
// variable installs no standard-error sink.
std::optional<spdlog::level::level_enum> environment_stderr_level();

// A size-capped log file: at `max_bytes` it moves to `<name>.1` (and older
// ones along, up to `max_files`), and a new file starts. Fails with an io
// error naming the file.
Result<spdlog::sink_ptr> make_log_file_sink(const std::filesystem::path& file, std::size_t max_bytes,
                                            std::size_t max_files);

// Standard error, in the log's line format.
spdlog::sink_ptr make_stderr_sink();

// Adds a sink for messages of `level` and above to every logger, present and
// future, for as long as the registration lives; the loggers pass on what the
// most verbose sink registered at the time wants.
class SinkRegistration {
 public:
  SinkRegistration(spdlog::sink_ptr sink, spdlog::level::level_enum level);
  SinkRegistration(const SinkRegistration&) = delete;
  SinkRegistration& operator=(const SinkRegistration&) = delete;
  ~SinkRegistration();

 private:
  spdlog::sink_ptr sink_;
  spdlog::level::level_enum level_;
};

}  // namespace quaverlin::logging

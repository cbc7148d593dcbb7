#pragma once
// Diagnostic messages, one named logger per target (the module path, such as
// "quaverlin_lib::db"). By default no sink is installed and every logger's
// level is off, so a message costs one level check. QUAVERLIN_LOG=<level>
// (trace, debug, info, warn, error) sends messages of that level and above to
// standard error. Never pass a secret (token, key, password) to a logger.

#include <memory>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace quaverlin::logging {

// The logger of `target`; the same object for every call with the same target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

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

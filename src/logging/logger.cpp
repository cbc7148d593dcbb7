#include "logging/logger.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quaverlin::logging {
namespace {

// All loggers write to one distributing sink, so adding or removing a sink
// never touches a logger's own sink list while another thread logs.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::off;

  Registry() {
    const char* wanted = std::getenv("QUAVERLIN_LOG");
    if (wanted == nullptr || wanted[0] == '\0') return;
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v");
    level = spdlog::level::from_str(wanted);
    stderr_sink->set_level(level);
    sinks->add_sink(stderr_sink);
  }

  // Callers hold `mutex`.
  void apply_level() {
    for (auto& [name, entry] : loggers) entry->set_level(level);
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.loggers.find(target); found != r.loggers.end()) return found->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  created->set_level(r.level);
  created->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), created);
  return created;
}

SinkRegistration::SinkRegistration(spdlog::sink_ptr sink, spdlog::level::level_enum level)
    : sink_(std::move(sink)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  previous_level_ = r.level;
  r.sinks->add_sink(sink_);
  if (level < r.level) {
    r.level = level;
    r.apply_level();
  }
}

SinkRegistration::~SinkRegistration() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->remove_sink(sink_);
  r.level = previous_level_;
  r.apply_level();
}

}  // namespace quaverlin::logging

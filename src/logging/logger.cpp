#include "logging/logger.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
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
  // The loggers' level: the most verbose of the standard-error level and the
  // levels of the sinks registered now.
  spdlog::level::level_enum level = spdlog::level::off;
  spdlog::level::level_enum stderr_level = spdlog::level::off;
  std::multiset<spdlog::level::level_enum> registered_levels;

  Registry() {
    const char* wanted = std::getenv("QUAVERLIN_LOG");
    if (wanted == nullptr || wanted[0] == '\0') return;
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v");
    stderr_level = spdlog::level::from_str(wanted);
    level = stderr_level;
    stderr_sink->set_level(stderr_level);
    sinks->add_sink(stderr_sink);
  }

  // Callers hold `mutex`.
  void apply_level() {
    level = registered_levels.empty() ? stderr_level : std::min(stderr_level, *registered_levels.begin());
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
  level_ = level;
  // The sink takes only its own level and above, however verbose another
  // registration makes the loggers.
  sink_->set_level(level);
  r.sinks->add_sink(sink_);
  r.registered_levels.insert(level);
  r.apply_level();
}

SinkRegistration::~SinkRegistration() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->remove_sink(sink_);
  r.registered_levels.erase(r.registered_levels.find(level_));
  r.apply_level();
}

}  // namespace quaverlin::logging

#include "logging/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quaverlin::logging {
namespace {

constexpr std::string_view kLinePattern = "%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v";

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

  bool stderr_from_environment = false;

  Registry() {
    const char* wanted = std::getenv("QUAVERLIN_LOG");
    if (wanted == nullptr || wanted[0] == '\0') return;
    auto parsed = parse_log_level(wanted);
    if (!parsed) {
      // Said once, on standard error, since no log exists yet to say it in.
      std::fprintf(stderr,
                   "quaverlin: unknown QUAVERLIN_LOG level '%s' (use trace, debug, info, warn, error or off); "
                   "using warn\n",
                   wanted);
      parsed = spdlog::level::warn;
    }
    stderr_level = *parsed;
    // "off" is a choice too: the program then adds no standard-error sink of its own.
    stderr_from_environment = true;
    if (stderr_level == spdlog::level::off) return;
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_pattern(std::string(kLinePattern));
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

// Never destroyed: a detached thread (a recording writer finishing its tape)
// may still log while the process exits.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const std::map<std::string, spdlog::level::level_enum, std::less<>> levels = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"off", spdlog::level::off},      {"none", spdlog::level::off}};
  if (auto found = levels.find(lower); found != levels.end()) return found->second;
  return std::nullopt;
}

std::optional<spdlog::level::level_enum> environment_stderr_level() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.stderr_from_environment) return std::nullopt;
  return r.stderr_level;
}

Result<spdlog::sink_ptr> make_log_file_sink(const std::filesystem::path& file, std::size_t max_bytes,
                                            std::size_t max_files) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, max_files);
    sink->set_pattern(std::string(kLinePattern));
    return spdlog::sink_ptr(std::move(sink));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(AppError::io(fmt::format("Failed to open log file {}: {}", file.string(), e.what())));
  }
}

spdlog::sink_ptr make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(std::string(kLinePattern));
  return sink;
}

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

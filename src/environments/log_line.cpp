#include "environments/log_line.hpp"

#include <fmt/format.h>

#include "text/slug.hpp"

namespace quaverlin::environments {

json::Value LogLine::to_json() const {
  return json::Value(json::Object{{"timestamp", json::Value(timestamp)},
                                  {"stream", json::Value(stream)},
                                  {"command_name", json::Value(command_name)},
                                  {"line", json::Value(line)}});
}

std::string LogLine::file_line() const { return fmt::format("[{}] [{}] {}\n", timestamp, stream, line); }

std::string command_log_file_name(std::string_view command_name) { return text::slugify_name(command_name) + ".log"; }

}  // namespace quaverlin::environments

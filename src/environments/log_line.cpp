#include "environments/log_line.hpp"


#include "text/slug.hpp"

namespace quaverlin::environments {

json::Value LogLine::to_json() const {
  return json::Value(json::Object{{"timestamp", json::Value(timestamp)},
                                  {"stream", json::Value(stream)},
                                  {"command_name", json::Value(command_name)},
                                  {"line", json::Value(line)}});
}

std::string LogLine::file_line() const {
  std::string out;
  append_file_line(out);
  return out;
}

void LogLine::append_file_line(std::string& out) const {
  out.reserve(out.size() + timestamp.size() + stream.size() + line.size() + 6);
  out.append("[").append(timestamp).append("] [").append(stream).append("] ").append(line).append("\n");
}

std::string command_log_file_name(std::string_view command_name) { return text::slugify_name(command_name) + ".log"; }

}  // namespace quaverlin::environments

#pragma once
// One captured line of a managed command's output.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::environments {

struct LogLine {
  std::string timestamp;     // RFC 3339, UTC, "+00:00"
  std::string stream;        // "stdout", "stderr" or "exit"
  std::string command_name;
  std::string line;

  // {"timestamp", "stream", "command_name", "line"} in this order.
  [[nodiscard]] json::Value to_json() const;
  // "[<timestamp>] [<stream>] <line>\n", the form of the command's log file.
  [[nodiscard]] std::string file_line() const;
  // Appends file_line() to `out`.
  void append_file_line(std::string& out) const;
};

// "Dev Server (web)" gives "dev-server-web.log"; a name that leaves no slug
// ("!!!") gives "command-<8 hex digits of its SHA-256>.log".
std::string command_log_file_name(std::string_view command_name);
// The file of a command whose plain name another command of the folder has
// ("web" beside "Web"): "<slug>-<8 hex digits of its SHA-256>.log".
std::string distinct_command_log_file_name(std::string_view command_name);

}  // namespace quaverlin::environments

#pragma once
// Terminal histories: the screen lines the front end rendered, each with its
// time stamp, one JSON object per line in "<data>/scrollback/<escaped id>.jsonl".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::terminal {

struct TerminalLine {
  std::int64_t ts = 0;  // milliseconds since the epoch
  std::string text;
};
constexpr auto describe(records::tag<TerminalLine>) {
  using R = TerminalLine;
  return records::record<R>("TerminalLine", records::field("ts", &R::ts), records::field("text", &R::text));
}

[[nodiscard]] std::filesystem::path terminal_history_path(const std::filesystem::path& data_dir,
                                                          std::string_view terminal_id);
// Removes the histories of the session's terminals (its own, its shells',
// its guest agents'): the regular files of "<data>/scrollback" whose names
// terminal_history_path gives a terminal of the session; links are left
// alone, never followed. Returns how many went. An empty data folder or an id
// that is not a valid terminal id removes nothing.
std::size_t delete_session_history(const std::filesystem::path& data_dir, std::string_view session_id);

Result<void> append_history_lines(const std::filesystem::path& path, const std::vector<TerminalLine>& lines);
// Unreadable, blank and malformed lines are skipped; a missing file is empty.
Result<std::vector<TerminalLine>> read_history_lines(const std::filesystem::path& path);
// The checkpoint's history in front of the local one, unless the local one
// already starts with it; none when nothing changes.
[[nodiscard]] std::optional<std::string> merge_recovered_history(std::string_view checkpoint_text,
                                                                 std::string_view local_text);

struct HistorySources {
  std::optional<std::filesystem::path> data_dir;
  // The history stored with the session's current checkpoint, when there is one.
  std::function<std::optional<std::string>(std::string_view session_id)> checkpoint_history;
};

// The command bodies.
Result<void> pty_append_history(events::EventEmitter* app, const HistorySources& sources,
                                std::string_view session_id, const std::vector<TerminalLine>& lines);
Result<std::vector<TerminalLine>> pty_get_history(const HistorySources& sources, std::string_view session_id);

}  // namespace quaverlin::terminal

#pragma once
// The bytes and places of terminal recordings ("tapes"): asciicast version 2
// text, one JSON header line and one JSON array line per event, with absolute
// event times and event codes of the system's own for agent state ("s"),
// resize ("r"), keyframes ("k") and chapter marks ("c").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::terminal {

inline constexpr std::string_view kInvalidTerminalIdName = "__invalid_session_id__";

// The header fields kept for a tape; width and height follow resizes.
struct RecordingHeader {
  std::string title;
  std::string agent_type;
  std::uint16_t width = 80;
  std::uint16_t height = 24;
};

// Whether `id` may name files: 1 to 128 bytes of ASCII letters, digits, '-',
// '_' and ':'.
[[nodiscard]] bool is_valid_terminal_id(std::string_view id);

// The id as written in file names: every ':' as "%3A"; an id that is not
// valid as a whole becomes "__invalid_session_id__".
[[nodiscard]] std::string sanitize_session_id_for_path(std::string_view id);

// The id a name made by sanitize_session_id_for_path stands for: every "%3A"
// as ':' ('%' is no id character). Checks nothing else.
[[nodiscard]] std::string terminal_id_from_path_name(std::string_view name);

// "<recordings>/<escaped id>.cast" for ids holding "::", else
// "<recordings>/<escaped id>/live.cast". Touches no file.
[[nodiscard]] std::filesystem::path session_recording_path(const std::filesystem::path& recordings,
                                                           std::string_view terminal_id);

// The header line, "\n" included.
[[nodiscard]] std::string write_recording_header(const RecordingHeader& header, std::int64_t timestamp_seconds);

// Seconds since the epoch by the system clock, 0 before the epoch.
[[nodiscard]] double recording_clock_seconds();

// `[<time>,"<code>","<data>"]` and "\n"; the time with exactly three decimals.
[[nodiscard]] std::string format_event_line(double time_seconds, std::string_view code, std::string_view data);
[[nodiscard]] std::string format_bytes_event(double time_seconds, std::string_view code, std::string_view bytes);
[[nodiscard]] std::string format_resize_event(double time_seconds, std::uint16_t cols, std::uint16_t rows);
[[nodiscard]] std::string format_chapter_event(double time_seconds, std::uint64_t chapter);

// The header's `timestamp` in milliseconds; none when the tape or its header
// cannot be read or the value is not a whole number of seconds.
[[nodiscard]] std::optional<std::int64_t> read_recording_header_timestamp(const std::filesystem::path& recordings,
                                                                          std::string_view terminal_id);

// From the header's timestamp to the last event's time, in whole milliseconds.
[[nodiscard]] std::optional<std::int64_t> recording_duration_ms(std::string_view tape);

// Removes the session's tapes (its folder, its flat tapes and those of its
// other terminals); returns how many folders and files went. Ids that are not
// valid terminal ids remove nothing: no path is ever built from them.
std::size_t delete_session_recordings(const std::filesystem::path& recordings, std::string_view session_id);

}  // namespace quaverlin::terminal

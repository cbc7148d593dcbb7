/*
 * Turns terminal ids into tape paths, builds the lines of a tape and reads times back out of one.
 * Paths rest on one id check and one escaping step, so that writing, reading and deleting agree on
 * where a tape lies. The event builders all end in format_event_line, which escapes nothing, so
 * each hands it text already fit for a JSON string. No state is kept; the readers answer trouble
 * with an empty result, and deletion logs it and carries on where it can.
 */
#include "terminal/recording_format.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/utf8.hpp"
#include "logging/logger.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::terminal {
namespace {

constexpr std::size_t kMaxIdBytes = 128;

// Leaving out '/' and '.' means an id can neither add a path level nor be "..". Leaving out '%'
// keeps the escaping reversible.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

std::string escape_colons(std::string_view id) {
  std::string out;
  // Each colon grows by two bytes, so the 8 spare bytes cover four colons before the string must
  // grow again.
  out.reserve(id.size() + 8);
  for (char c : id) {
    if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty::recording"); }

std::optional<double> number_of(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.as_double();
}

}  // namespace

bool is_valid_terminal_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

// A bad id is replaced whole, not repaired, so all bad ids share one name. Callers that must not
// mix them up check the id first.
std::string sanitize_session_id_for_path(std::string_view id) {
  if (!is_valid_terminal_id(id)) return std::string{kInvalidTerminalIdName};
  return escape_colons(id);
}

std::string terminal_id_from_path_name(std::string_view name) {
  std::string id;
  id.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name.substr(at, 3) == "%3A") {
      id += ':';
      // Together with the loop's own step this passes all three characters: "a%3Ab" gives "a:b".
      at += 2;
    } else {
      id += name[at];
    }
  }
  return id;
}

// The form is chosen from the id before escaping, as the escaped text holds no colon. "s1::t2"
// gives "s1%3A%3At2.cast", while "s1:t2", with a single colon, gives "s1%3At2/live.cast".
std::filesystem::path session_recording_path(const std::filesystem::path& recordings, std::string_view terminal_id) {
  const std::string escaped = sanitize_session_id_for_path(terminal_id);
  if (terminal_id.find("::") != std::string_view::npos) return recordings / (escaped + ".cast");
  return recordings / escaped / "live.cast";
}

// Title and agent type are free text and go through the JSON writer, which quotes them; the
// numbers need no escaping. The doubled braces are fmt's way of writing one.
std::string write_recording_header(const RecordingHeader& header, std::int64_t timestamp_seconds) {
  std::string out = fmt::format(R"({{"version":2,"width":{},"height":{},"timestamp":{},"title":)", header.width,
                                header.height, timestamp_seconds);
  json::write_quoted(out, header.title);
  out += R"(,"env":{"TERM":"xterm-256color"},"agent_type":)";
  json::write_quoted(out, header.agent_type);
  out += "}\n";
  return out;
}

double recording_clock_seconds() {
  const auto since_epoch = time::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos <= 0) return 0.0;
  return static_cast<double>(nanos) / 1e9;
}

// Code and data are put between the quotes unchanged. A raw quote, backslash or newline in them
// would break the line, so callers must pass text that is already escaped.
std::string format_event_line(double time_seconds, std::string_view code, std::string_view data) {
  return fmt::format("[{:.3f},\"{}\",\"{}\"]\n", time_seconds, code, data);
}

// Terminal bytes may hold quotes, newlines or broken UTF-8; base64 turns them into plain ASCII
// that stays on one line. The bytes "hi" at 1.5 seconds with code "o" become [1.500,"o","aGk="].
std::string format_bytes_event(double time_seconds, std::string_view code, std::string_view bytes) {
  return format_event_line(time_seconds, code, text::encode_base64(bytes));
}

std::string format_resize_event(double time_seconds, std::uint16_t cols, std::uint16_t rows) {
  // In this raw string the backslashes are kept, so the inner quotes reach the tape escaped:
  // [2.000,"r","{\"cols\":80,\"rows\":24}"]. The event's data is thus a string that itself holds
  // JSON.
  return format_event_line(time_seconds, "r", fmt::format(R"({{\"cols\":{},\"rows\":{}}})", cols, rows));
}

std::string format_chapter_event(double time_seconds, std::uint64_t chapter) {
  return format_event_line(time_seconds, "c", fmt::format("Chapter {}", chapter));
}

std::optional<std::int64_t> read_recording_header_timestamp(const std::filesystem::path& recordings,
                                                            std::string_view terminal_id) {
  std::ifstream in(session_recording_path(recordings, terminal_id), std::ios::binary);
  if (!in) return std::nullopt;
  // A header is short; a first line longer than this is no header.
  constexpr std::size_t kMaxHeaderLine = 64 * 1024;
  std::string line;
  char c;
  // Reads only up to the first newline, so the cost does not grow with the tape. A header without
  // a newline at the end of the file is still accepted.
  while (in.get(c) && c != '\n') {
    line += c;
    if (line.size() > kMaxHeaderLine) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r\n");
  auto parsed = json::parse(std::string_view(line).substr(first, last - first + 1));
  if (!parsed) return std::nullopt;
  const json::Value* stamp = parsed->find("timestamp");
  if (stamp == nullptr) return std::nullopt;
  std::int64_t seconds = 0;
  // The parser keeps whole numbers in two kinds by sign, so both are handled. An unsigned value
  // beyond the signed range is refused before the cast could change it.
  if (stamp->kind() == json::Kind::unsigned_integer) {
    if (stamp->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    seconds = static_cast<std::int64_t>(stamp->as_unsigned());
  } else if (stamp->kind() == json::Kind::negative_integer) {
    seconds = stamp->as_negative();
  } else {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  // 9223372036854775 seconds is the largest value that still fits once multiplied; one more gives
  // no result instead of a wrapped one.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) return std::nullopt;
  return millis;
}

// Takes the time of the last readable event in tape order, not the largest one. With a header
// timestamp of 100 and a last event at 102.500 the result is 2500. A tape with only its header
// gives 0; broken UTF-8 or an unusable header gives none.
std::optional<std::int64_t> recording_duration_ms(std::string_view tape) {
  if (!text::is_valid_utf8(tape)) return std::nullopt;
  const auto first_end = tape.find('\n');
  auto header = json::parse(tape.substr(0, first_end));
  if (!header) return std::nullopt;
  const json::Value* stamp = header->find("timestamp");
  if (stamp == nullptr) return std::nullopt;
  const auto start = number_of(*stamp);
  if (!start) return std::nullopt;
  double last = *start;
  std::size_t pos = first_end == std::string_view::npos ? tape.size() : first_end + 1;
  while (pos < tape.size()) {
    const auto end = tape.find('\n', pos);
    std::string_view line = tape.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? tape.size() : end + 1;
    const auto begin = line.find_first_not_of(" \t\r\n\f\v");
    // Skips blank lines and anything that is not an array without the cost of parsing it.
    if (begin == std::string_view::npos || line[begin] != '[') continue;
    auto event = json::parse(line.substr(begin));
    // A line that does not parse, such as one cut off in the middle of a write, is passed over and
    // the last good time stands.
    if (!event || !event->is_array() || event->as_array().empty()) continue;
    if (const auto time = number_of(event->as_array().front())) last = *time;
  }
  const double millis = std::floor((last - *start) * 1000.0);
  // Written as a negation so that NaN ends here too, along with times before the start.
  if (!(millis > 0)) return 0;
  // The literal is 2 to the power 63, the first double too large for the result type; casting it
  // would be undefined.
  if (millis >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

// Works in two steps: the session's own folder, then the flat files beside it. A failure in one
// removal is logged and does not stop the others, so the count tells what really went.
std::size_t delete_session_recordings(const std::filesystem::path& recordings, std::string_view session_id) {
  if (session_id.empty()) return 0;
  if (!is_valid_terminal_id(session_id)) {
    log()->warn("delete_session_recordings: refusing invalid session id");
    return 0;
  }
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  const std::string escaped = escape_colons(session_id);
  std::error_code ec;
  const fs::path folder = recordings / escaped;
  // Only a real folder: a link named like the session is not followed.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) {
    fs::remove_all(folder, ec);
    if (ec) {
      log()->warn("delete_session_recordings: failed to remove {}: {}", folder.string(), ec.message());
    } else {
      // The folder counts as one, however many files it held.
      ++removed;
    }
  }
  fs::directory_iterator entries(recordings, ec);
  if (ec) {
    // No recordings folder simply means nothing was recorded, so that case is not logged.
    if (ec != std::errc::no_such_file_or_directory) {
      log()->warn("delete_session_recordings: read_dir({}) failed: {}", recordings.string(), ec.message());
    }
    return removed;
  }
  // Names are matched with the colons both raw and escaped. For session "a" that takes "a::1.cast"
  // and "a%3A%3A1.cast" but not "ab.cast", since the separator is part of the prefix.
  const std::string raw_prefix = std::string{session_id} + "::";
  const std::string escaped_prefix = escaped + "%3A%3A";
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // Asks about the entry itself, so links and folders are passed over even when their names
    // match.
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = entry.path().filename().string();
    const bool own_tape = name == escaped + ".cast" || name == escaped + ".cast.watermark";
    const bool prefixed = name.starts_with(raw_prefix) || name.starts_with(escaped_prefix);
    const bool tape_suffix = name.ends_with(".cast") || name.ends_with(".cast.watermark");
    // A prefix alone is not enough: a file of the session with some other ending stays.
    if (!own_tape && !(prefixed && tape_suffix)) continue;
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
    if (remove_ec) {
      log()->warn("delete_session_recordings: failed to remove {}: {}", entry.path().string(), remove_ec.message());
    } else {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quaverlin::terminal

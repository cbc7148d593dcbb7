#include "terminal/terminal_history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/terminals.hpp"
#include "files/atomic_write.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/owner_only_files.hpp"
#include "terminal/recording_commands.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_id.hpp"
#include "text/utf8.hpp"

namespace quaverlin::terminal {
namespace {

constexpr std::size_t kBufferBytes = 8192;

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(AppError::io(wrote < 0 ? std::strerror(errno) : "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

std::filesystem::path terminal_history_path(const std::filesystem::path& data_dir, std::string_view terminal_id) {
  return data_dir / "scrollback" / (sanitize_session_id_for_path(terminal_id) + ".jsonl");
}

std::size_t delete_session_history(const std::filesystem::path& data_dir, std::string_view session_id) {
  namespace fs = std::filesystem;
  if (data_dir.empty() || !is_valid_terminal_id(session_id)) return 0;
  constexpr std::string_view kSuffix = ".jsonl";
  const fs::path folder = terminal_history_path(data_dir, session_id).parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string terminal_id =
        terminal_id_from_path_name(std::string_view(name).substr(0, name.size() - kSuffix.size()));
    // Only a name this terminal's history is written under, of one of the
    // session's terminals.
    if (base_session_id(terminal_id) != session_id ||
        terminal_history_path(data_dir, terminal_id).filename() != it->path().filename()) {
      continue;
    }
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) {
      ++removed;
    } else if (remove_ec) {
      logging::logger("quaverlin_lib::pty::history")
          ->warn("delete_session_history: failed to remove {}: {}", it->path().string(), remove_ec.message());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logging::logger("quaverlin_lib::pty::history")
        ->warn("delete_session_history: failed to read {}: {}", folder.string(), ec.message());
  }
  return removed;
}

Result<void> append_history_lines(const std::filesystem::path& path, const std::vector<TerminalLine>& lines) {
  if (lines.empty()) return {};
  (void)create_owner_only_folders(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
  if (fd < 0) return fail(AppError::internal(fmt::format("Failed to open history file: {}", std::strerror(errno))));
  platform::UniqueFd file{fd};
  // A history made before histories were kept to their owner is kept so from now.
  if (const auto kept = restrict_to_owner(fd)) {
    return fail(AppError::internal(fmt::format("Failed to open history file: {}", kept.message())));
  }
  std::string buffer;
  buffer.reserve(kBufferBytes);
  for (const auto& line : lines) {
    buffer += records::to_json(line);
    buffer += '\n';
    if (buffer.size() >= kBufferBytes) {
      if (auto wrote = write_all(fd, buffer); !wrote) {
        return fail(AppError::internal(fmt::format("Failed to write history line: {}", wrote.error().text())));
      }
      buffer.clear();
    }
  }
  if (auto wrote = write_all(fd, buffer); !wrote) {
    return fail(AppError::internal(fmt::format("Failed to flush history file: {}", wrote.error().text())));
  }
  return {};
}

Result<std::vector<TerminalLine>> read_history_lines(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found || ec) {
    return std::vector<TerminalLine>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::internal(fmt::format("Failed to open history file: {}", std::strerror(errno))));
  std::vector<TerminalLine> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (!text::is_valid_utf8(text)) continue;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (text.ends_with('\r')) text.pop_back();
    auto line = records::from_json<TerminalLine>(text);
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> merge_recovered_history(std::string_view checkpoint_text, std::string_view local_text) {
  if (checkpoint_text.empty() || local_text.starts_with(checkpoint_text)) return std::nullopt;
  if (local_text.empty() || checkpoint_text.starts_with(local_text)) return std::string{checkpoint_text};
  std::string merged{checkpoint_text};
  if (!merged.ends_with('\n')) merged += '\n';
  merged += local_text;
  return merged;
}

Result<void> pty_append_history(events::EventEmitter* app, const HistorySources& sources, std::string_view session_id,
                                const std::vector<TerminalLine>& lines) {
  // Every invalid id maps to one shared file name: one terminal's lines would
  // show in another's history.
  if (auto valid = validate_recording_session_id(session_id); !valid) return valid;
  if (lines.empty()) return {};
  if (!sources.data_dir) return fail(AppError::internal("Data directory not initialized"));
  if (auto appended = append_history_lines(terminal_history_path(*sources.data_dir, session_id), lines); !appended) {
    return appended;
  }
  if (app != nullptr) {
    events::emit_event(*app, events::names::runtime_terminal_history_changed,
                       events::payloads::TerminalHistoryChangedPayload{std::string{session_id}});
  }
  return {};
}

Result<std::vector<TerminalLine>> pty_get_history(const HistorySources& sources, std::string_view session_id) {
  if (!sources.data_dir || !is_valid_terminal_id(session_id)) return std::vector<TerminalLine>{};
  const auto path = terminal_history_path(*sources.data_dir, session_id);
  if (sources.checkpoint_history) {
    if (auto stored = sources.checkpoint_history(session_id)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream local;
      if (in) local << in.rdbuf();
      if (auto merged = merge_recovered_history(*stored, local.str())) {
        if (const auto ec = create_owner_only_folders(path.parent_path())) {
          return fail(AppError::internal(fmt::format("Failed to create terminal history directory: {}", ec.message())));
        }
        if (auto written = files::write_file_atomic(path, *merged, files::owner_only); !written) {
          return fail(AppError::internal(fmt::format("Failed to write terminal history file: {}", written.error().text())));
        }
      }
    }
  }
  return read_history_lines(path);
}

}  // namespace quaverlin::terminal

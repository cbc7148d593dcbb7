#include "agents/claude_history.hpp"

#include "agents/agent_file_read.hpp"
#include "agents/claude_folders.hpp"
#include "agents/native_history.hpp"
#include "files/atomic_write.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty"); }

void replace_fields(json::Value& value, std::string_view id, std::string_view cwd) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) replace_fields(item, id, cwd);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.as_object()) {
    if (key == "sessionId" && member.is_string()) {
      member = json::Value(std::string{id});
    } else if (key == "cwd" && member.is_string()) {
      member = json::Value(std::string{cwd});
    } else {
      replace_fields(member, id, cwd);
    }
  }
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

// Equal component by component: separators doubled or trailing do not count.
bool same_path(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

// Read as every file of the agent is: whatever is at the log's place that is
// no plain file (a link, a pipe, a folder) is not this worktree's log, and the
// atomic write then replaces the entry. A log longer than any history we keep
// is the agent's own, newer than what we stored: it stays.
bool belongs_to(const fs::path& log_file, std::string_view id, std::string_view worktree) {
  auto read = read_limited(log_file, kNativeHistoryLimit);
  if (read && read->kind == FileRead::too_large) return true;
  if (!read || read->kind != FileRead::read) return false;
  const std::string& text = read->bytes;
  if (!text::is_valid_utf8(text)) return false;
  for (const auto line : split_lines(text)) {
    auto value = json::parse(line);
    if (!value) continue;
    const json::Value* session = value->find("sessionId");
    const json::Value* cwd = value->find("cwd");
    if (session != nullptr && session->is_string() && session->as_string() == id && cwd != nullptr &&
        cwd->is_string() &&
        same_path(cwd->as_string(), std::string{worktree})) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string claude_project_folder_name(std::string_view worktree_path) {
  const std::string text = text::lossy_utf8(worktree_path);
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // One '-' per UTF-16 unit, however many bytes the character takes here.
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (keep) {
      name += static_cast<char>(byte);
    } else {
      name.append(length == 4 ? 2 : 1, '-');
    }
    i += std::min(length, text.size() - i);
  }
  return name;
}

std::optional<fs::path> claude_code_log_path(std::string_view worktree_path, std::string_view cli_session_id) {
  // The folder Claude Code is told of, and the folder's name as the CLI
  // sees its working folder: with every link resolved (a home that is
  // itself a link gives the agent the resolved path).
  const auto folder = claude_config_dir();
  if (!folder) return std::nullopt;
  std::error_code ec;
  const auto resolved = fs::weakly_canonical(fs::path(std::string(worktree_path)), ec);
  const std::string named = ec ? std::string(worktree_path) : resolved.string();
  return *folder / "projects" / claude_project_folder_name(named) / (std::string{cli_session_id} + ".jsonl");
}

std::optional<std::string> normalize_claude_code_history(std::string_view history, std::string_view cli_session_id,
                                                         std::string_view worktree_path) {
  const std::string cwd = text::lossy_utf8(worktree_path);
  std::string out;
  for (const auto line : split_lines(history)) {
    if (is_blank(line)) continue;
    auto value = json::parse(line);
    if (!value) {
      log()->warn("failed to normalize Claude Code history for {}: {}", cli_session_id, value.error().to_string());
      return std::nullopt;
    }
    replace_fields(*value, cli_session_id, cwd);
    out += json::to_string(*value);
    out += '\n';
  }
  return out;
}

std::vector<std::string> prepare_claude_code_history(const std::vector<std::string>& args,
                                                     std::string_view cli_session_id, std::string_view worktree_path,
                                                     std::string_view history) {
  const std::string normalized =
      normalize_claude_code_history(history, cli_session_id, worktree_path).value_or(std::string{history});
  const auto target = claude_code_log_path(worktree_path, cli_session_id);
  if (!target) return args;
  if (belongs_to(*target, cli_session_id, worktree_path)) return args;
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  bool written = false;
  if (ec) {
    log()->warn("failed to create Claude Code history directory {}: {}", target->parent_path().string(), ec.message());
  } else if (auto wrote = files::write_file_atomic(*target, normalized); !wrote) {
    log()->warn("failed to restore Claude Code history for {} at {}: {}", cli_session_id, target->string(),
                wrote.error().text());
  } else {
    written = true;
  }
  if (!written) log()->warn("failed to prepare Claude Code history for {} at {}", cli_session_id, target->string());
  return args;
}

}  // namespace quaverlin::agents

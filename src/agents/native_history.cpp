#include "agents/native_history.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agents/agent_discovery.hpp"
#include "agents/agent_file_read.hpp"
#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::session_capture"); }

constexpr std::size_t kMaxKeyLength = 255;

std::expected<std::optional<std::string>, std::string> read_history_file(std::string_view agent_name,
                                                                          const fs::path& path) {
  auto read = read_limited(path, kNativeHistoryLimit);
  if (!read) return std::unexpected(fmt::format("read {} history {}: {}", agent_name, path.string(), read.error()));
  switch (read->kind) {
    case FileRead::missing:
      return std::optional<std::string>{};
    case FileRead::too_large:
      log()->warn("{} history {} is larger than {} bytes; the checkpoint keeps the history it had", agent_name,
                  path.string(), kNativeHistoryLimit);
      return std::optional<std::string>{};
    case FileRead::refused:
      // What the agent put at its log's place (a link, a pipe, a folder, a
      // file made unreadable) holds no history of ours, and must not keep
      // the user from checkpointing or restoring the session.
      log()->warn("{} history {} {}; the checkpoint keeps the history it had", agent_name, path.string(),
                  read->reason);
      return std::optional<std::string>{};
    case FileRead::read:
      break;
  }
  if (read->bytes.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(read->bytes)};
}

std::expected<std::optional<std::string>, std::string> read_opencode_export(std::string_view key) {
  const auto program = find_cli_binary("opencode");
  if (!program) return std::unexpected(std::string("OpenCode binary not found"));
  platform::ProcessSpec spec;
  spec.program = *program;
  spec.args = {"export", std::string{key}};
  spec.env[kOpencodeNoProjectConfig] = "1";
  spec.stdin_text = "";
  spec.timeout = std::chrono::seconds(kOpencodeExportTimeoutSeconds);
  spec.output_limit = kNativeHistoryLimit;
  auto run = platform::run_process(spec);
  if (!run) return std::unexpected(fmt::format("run opencode export {}: {}", key, run.error().text()));
  if (run->output_truncated) {
    log()->warn("OpenCode export of {} is larger than {} bytes; the checkpoint keeps the history it had", key,
                kNativeHistoryLimit);
    return std::optional<std::string>{};
  }
  if (!run->success() || run->stdout_text.empty() || !run->stdout_text.starts_with('{')) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(run->stdout_text)};
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f") == std::string_view::npos; }

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    f(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

bool base_instructions_acceptable(const json::Object& payload) {
  const json::Value* instructions = payload.find("base_instructions");
  if (instructions == nullptr) return true;
  if (!instructions->is_object()) return false;
  const json::Value* text = instructions->find("text");
  return text != nullptr && text->is_string() && !is_blank(text->as_string());
}

}  // namespace

bool is_safe_agent_session_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength || key == "." || key == "..") return false;
  return key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

std::expected<std::optional<std::string>, std::string> read_agent_native_history(std::string_view agent_type,
                                                                                 std::string_view key,
                                                                                 const fs::path& worktree) {
  const bool known = agent_type == "claude-code" || agent_type == "codex" || agent_type == "opencode";
  if (!known) return std::optional<std::string>{};
  // A key that could leave the agent's folders names no history of ours.
  if (!is_safe_agent_session_key(key)) return std::optional<std::string>{};
  if (agent_type == "claude-code") {
    const auto path = claude_code_log_path(worktree.string(), key);
    if (!path) return std::optional<std::string>{};
    return read_history_file("Claude Code", *path);
  }
  if (agent_type == "codex") {
    const auto home = resolve_codex_home();
    if (!home) return std::optional<std::string>{};
    const auto search = find_session_log_file(*home / "sessions", key);
    if (search.error) return std::unexpected(*search.error);
    if (!search.found) return std::optional<std::string>{};
    return read_history_file("Codex", *search.found);
  }
  return read_opencode_export(key);
}

std::optional<std::string> build_agent_bootstrap_history(std::string_view agent_type, std::string_view key) {
  if (agent_type != "codex" || !is_safe_agent_session_key(key)) return std::nullopt;
  const auto home = resolve_codex_home();
  if (!home) return std::nullopt;
  const auto search = find_session_log_file(*home / "sessions", key);
  if (search.error || !search.found) return std::nullopt;
  auto read = read_limited(*search.found, kNativeHistoryLimit);
  if (!read || read->kind != FileRead::read) return std::nullopt;
  std::string out;
  for_each_line(read->bytes, [&](std::string_view line) {
    if (is_blank(line)) return;
    auto value = json::parse(line);
    if (!value || !value->is_object()) return;
    const json::Value* type = value->find("type");
    if (type == nullptr || !type->is_string()) return;
    if (type->as_string() != "session_meta" && type->as_string() != "turn_context") return;
    out.append(line);
    out += '\n';
  });
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> normalize_codex_history(std::string_view history, std::string_view id,
                                                                const fs::path& cwd) {
  const std::string folder = text::lossy_utf8(cwd.string());
  std::string out;
  out.reserve(history.size());
  std::optional<std::string> error;
  std::size_t number = 0;
  for_each_line(history, [&](std::string_view line) {
    ++number;
    if (error || is_blank(line)) return;
    auto value = json::parse(line);
    if (!value) {
      error = fmt::format("normalize Codex history: line {}: {}", number, value.error().to_string());
      return;
    }
    if (value->is_object()) {
      const json::Value* type = value->find("type");
      json::Value* payload = value->as_object().find("payload");
      if (type != nullptr && type->is_string() && type->as_string() == "session_meta" && payload != nullptr &&
          payload->is_object()) {
        auto& meta = payload->as_object();
        meta.insert_or_assign("id", json::Value(std::string{id}));
        meta.insert_or_assign("cwd", json::Value(folder));
        if (!base_instructions_acceptable(meta)) meta.erase("base_instructions");
      }
    }
    out += json::to_string(*value);
    out += '\n';
  });
  if (error) return std::unexpected(*error);
  return out;
}

}  // namespace quaverlin::agents

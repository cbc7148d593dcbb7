#include "agents/native_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "agents/agent_discovery.hpp"
#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::session_capture"); }

constexpr std::size_t kMaxKeyLength = 255;

// What reading one history file gave.
enum class FileRead { read, missing, too_large };

struct ReadOutcome {
  FileRead kind = FileRead::missing;
  std::string bytes;
};

// Reads at most `limit` bytes of `path`; a file that turns out longer is
// reported as too large without being kept in memory. A missing file is not
// an error; any other failure is the system's reason. The agent owns the
// folder: a link it put there is not followed (it could name a file the
// agent may not read) and a named pipe cannot hold the caller.
std::expected<ReadOutcome, std::string> read_limited(const fs::path& path, std::size_t limit) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome{};
    if (errno == ELOOP) return std::unexpected(std::string("is a symbolic link"));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return ReadOutcome{FileRead::too_large, {}};
  ReadOutcome out{FileRead::read, {}};
  out.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // The agent may still be appending: the limit holds for what is read.
    if (out.bytes.size() + static_cast<std::size_t>(n) > limit) return ReadOutcome{FileRead::too_large, {}};
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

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

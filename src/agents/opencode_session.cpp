#include "agents/opencode_session.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "agents/agent_discovery.hpp"
#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "agents/native_history.hpp"
#include "ids/random_ids.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", args[i]);
  }
  return out + "]";
}

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// OpenCode's record ids: a prefix ("msg_", "prt_"), twelve hexadecimal digits
// of time and counter, then random letters and digits. A new one keeps the
// prefix and the time, so that records sorted by id keep their order.
constexpr std::size_t kOpencodeIdOrderedPart = 16;
constexpr std::size_t kOpencodeIdRandomPart = 14;

std::string renewed_opencode_id(std::string_view old) {
  return std::string{old.substr(0, std::min(old.size(), kOpencodeIdOrderedPart))} +
         ids::random_base62_string(kOpencodeIdRandomPart);
}

// The new id of a record named by `member`, when it is one the export holds.
void follow_renamed(json::Object& object, std::string_view member, const std::map<std::string, std::string>& renamed) {
  json::Value* named = object.find(member);
  if (named == nullptr || !named->is_string()) return;
  if (const auto it = renamed.find(named->as_string()); it != renamed.end()) *named = json::Value(it->second);
}

}  // namespace

std::expected<std::string, std::string> normalize_opencode_history(std::string_view history, std::string_view id,
                                                                   const fs::path& cwd) {
  auto document = json::parse(history);
  if (!document) return std::unexpected("normalize OpenCode history: " + document.error().to_string());
  json::Value* info = document->is_object() ? document->as_object().find("info") : nullptr;
  if (info == nullptr || !info->is_object()) {
    return std::unexpected(std::string("normalize OpenCode history: no session \"info\" object"));
  }
  json::Value* messages = document->as_object().find("messages");
  if (messages != nullptr && !messages->is_array()) {
    return std::unexpected(std::string("normalize OpenCode history: \"messages\" is not an array"));
  }
  info->as_object().insert_or_assign("id", json::Value(std::string{id}));
  info->as_object().insert_or_assign("directory", json::Value(text::lossy_utf8(cwd.string())));
  if (messages == nullptr) return json::to_string(*document);

  std::map<std::string, std::string> renamed;
  const auto renew = [&](json::Object& record) -> std::optional<std::string> {
    json::Value* own = record.find("id");
    if (own == nullptr || !own->is_string()) return std::nullopt;
    std::string fresh = renewed_opencode_id(own->as_string());
    renamed.insert_or_assign(own->as_string(), fresh);
    *own = json::Value(fresh);
    return fresh;
  };
  std::vector<json::Object*> message_infos;
  std::vector<json::Object*> parts;
  for (auto& message : messages->as_array()) {
    json::Value* message_info = message.is_object() ? message.as_object().find("info") : nullptr;
    std::optional<std::string> message_id;
    if (message_info != nullptr && message_info->is_object()) {
      message_id = renew(message_info->as_object());
      message_info->as_object().insert_or_assign("sessionID", json::Value(std::string{id}));
      message_infos.push_back(&message_info->as_object());
    }
    json::Value* message_parts = message.is_object() ? message.as_object().find("parts") : nullptr;
    if (message_parts == nullptr || !message_parts->is_array()) continue;
    for (auto& part : message_parts->as_array()) {
      if (!part.is_object()) continue;
      renew(part.as_object());
      part.as_object().insert_or_assign("sessionID", json::Value(std::string{id}));
      if (message_id) part.as_object().insert_or_assign("messageID", json::Value(*message_id));
      parts.push_back(&part.as_object());
    }
  }
  // References, once every record has its new id (an answer names the
  // question before it; a compaction may name a later message).
  for (json::Object* message_info : message_infos) follow_renamed(*message_info, "parentID", renamed);
  for (json::Object* part : parts) follow_renamed(*part, "tail_start_id", renamed);
  if (json::Value* revert = info->as_object().find("revert"); revert != nullptr && revert->is_object()) {
    follow_renamed(revert->as_object(), "messageID", renamed);
    follow_renamed(revert->as_object(), "partID", renamed);
  }
  return json::to_string(*document);
}

std::string random_opencode_session_id() {
  return "ses_" + ids::random_string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 26);
}

CliRun run_opencode_cli(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                        std::chrono::milliseconds timeout) {
  const auto program = find_cli_binary("opencode");
  if (!program) return CliRun{std::nullopt, "OpenCode binary not found"};
  platform::ProcessSpec spec;
  spec.program = *program;
  spec.args = args;
  spec.cwd = cwd;
  // Run in the worktree (an import records it as the conversation's folder),
  // but without loading the worktree's own OpenCode configuration.
  spec.env[kOpencodeNoProjectConfig] = "1";
  spec.stdin_text = "";
  spec.timeout = timeout;
  spec.output_limit = kNativeHistoryLimit;
  auto output = platform::run_process(spec);
  if (!output) return CliRun{std::nullopt, fmt::format("run opencode {}: {}", quoted_list(args), output.error().text())};
  if (output->timed_out || output->output_truncated) {
    return CliRun{std::nullopt, fmt::format("run opencode {}: {}", quoted_list(args), output->status_text())};
  }
  return CliRun{CliOutput{output->exit_code.value_or(-1), std::move(output->stdout_text), std::move(output->stderr_text)},
                {}};
}

bool opencode_session_exists(std::string_view id) {
  const auto run = run_opencode_cli({"export", std::string{id}}, std::nullopt);
  return run.output && run.output->exit_code == 0 && run.output->stdout_text.starts_with('{');
}

std::string generate_opencode_session_id() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = random_opencode_session_id();
    if (!opencode_session_exists(candidate)) return candidate;
  }
  return random_opencode_session_id();
}

std::optional<std::string> import_opencode_session(std::string_view export_json, const fs::path& cwd) {
  std::string name = (fs::temp_directory_path() / "quaverlin-opencode-XXXXXX.json").string();
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return fmt::format("create temp import file: {}", std::strerror(errno));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{name};
  std::string_view left = export_json;
  while (!left.empty()) {
    const ssize_t wrote = ::write(fd, left.data(), left.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = errno;
      ::close(fd);
      return fmt::format("write temp import file: {}", std::strerror(error));
    }
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fd);
  const auto run = run_opencode_cli({"import", name}, cwd);
  if (!run.output) return run.error;
  if (run.output->exit_code == 0) return std::nullopt;
  return fmt::format("opencode import failed: {}", trim(text::lossy_utf8(run.output->stderr_text)));
}

std::optional<std::string> seed_opencode_session(std::string_view id, const fs::path& cwd) {
  if (opencode_session_exists(id)) return std::nullopt;
  std::string version = "0.0.0";
  const auto run = run_opencode_cli({"--version"}, std::nullopt);
  if (run.output && run.output->exit_code == 0) {
    const std::string text{trim(text::lossy_utf8(run.output->stdout_text))};
    if (!text.empty()) version = text;
  }
  const std::int64_t now = time::now_unix_millis();
  const json::Object document{
      {"info", json::Object{{"id", std::string{id}},
                            {"slug", "quaverlin"},
                            {"projectID", "global"},
                            {"directory", text::lossy_utf8(cwd.string())},
                            {"title", ""},
                            {"version", version},
                            {"summary", json::Object{{"additions", 0}, {"deletions", 0}, {"files", 0}}},
                            {"time", json::Object{{"created", now}, {"updated", now}}}}},
      {"messages", json::Array{}}};
  return import_opencode_session(json::to_string(document), cwd);
}

std::optional<std::string> clear_native_agent_history(std::string_view agent_type, std::string_view cli_session_id,
                                                      const fs::path& cwd) {
  const bool known = agent_type == "opencode" || agent_type == "claude-code" || agent_type == "codex";
  // The id names files that are removed: one that could reach outside the
  // agent's own folders is refused.
  if (known && !is_safe_agent_session_key(cli_session_id)) {
    return fmt::format("refusing to clear the agent history of session id {:?}", cli_session_id);
  }
  if (agent_type == "opencode") {
    const auto run = run_opencode_cli({"session", "delete", std::string{cli_session_id}}, std::nullopt);
    if (!run.output) return run.error;
    if (run.output->exit_code != 0) {
      const std::string error = text::lossy_utf8(run.output->stderr_text);
      if (error.find("not found") == std::string::npos) {
        logging::logger("quaverlin_lib::pty")
            ->debug("opencode session delete {} reported: {}", cli_session_id, trim(error));
      }
    }
    return std::nullopt;
  }
  if (agent_type == "claude-code") {
    const auto log = claude_code_log_path(cwd.string(), cli_session_id);
    if (!log) return std::nullopt;
    std::error_code ec;
    fs::remove(*log, ec);
    if (ec) return fmt::format("remove {}: {}", log->string(), ec.message());
    return std::nullopt;
  }
  if (agent_type == "codex") {
    const auto home = resolve_codex_home();
    if (!home) return std::nullopt;
    // Every rollout of the id, newest or not.
    std::vector<fs::path> rollouts;
    std::vector<fs::path> folders{*home / "sessions"};
    const std::string suffix = std::string{cli_session_id} + ".jsonl";
    while (!folders.empty()) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return fmt::format("read {}: {}", folder.string(), ec.message());
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fmt::format("read entry in {}: {}", folder.string(), ec.message());
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        const std::string name = it->path().filename().string();
        if (type == fs::file_type::directory) {
          folders.push_back(it->path());
        } else if (type != fs::file_type::symlink && text::is_valid_utf8(name) && name.starts_with("rollout-") &&
                   name.ends_with(suffix)) {
          rollouts.push_back(it->path());
        }
      }
    }
    for (const auto& rollout : rollouts) {
      std::error_code ec;
      fs::remove(rollout, ec);
      if (ec) return fmt::format("remove {}: {}", rollout.string(), ec.message());
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::agents

#include "agents/codex_session.hpp"

#include <git2.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <expected>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "agents/agent_file_read.hpp"
#include "agents/native_history.hpp"
#include "db/cli_session_ids.hpp"
#include "files/atomic_write.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty"); }

constexpr std::string_view kSandboxPolicy =
    R"({"type":"workspace-write","writable_roots":[],"network_access":true,"exclude_tmpdir_env_var":false,)"
    R"("exclude_slash_tmp":false})";

bool has_text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  return value->as_string().find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

const json::Value* member(const json::Value& value, std::string_view key) { return value.find(key); }

// One of the CLI's own files, read as every file of the agent is (no link
// followed, no pipe waited on, no more than a history may hold); the error
// says why there is nothing.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto read = read_limited(path, kNativeHistoryLimit);
  if (!read) return std::unexpected(read.error());
  switch (read->kind) {
    case FileRead::read:
      return std::move(read->bytes);
    case FileRead::missing:
      return std::unexpected(std::string(std::strerror(ENOENT)));
    case FileRead::too_large:
      return std::unexpected(fmt::format("is larger than {} bytes", kNativeHistoryLimit));
    case FileRead::refused:
      break;
  }
  return std::unexpected(std::move(read->reason));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

struct UtcTime {
  int year, month, day, hour, minute, second;
};

UtcTime utc_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(time::now());
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{now - days};
  return {static_cast<int>(date.year()),         static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count())};
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f") == std::string_view::npos; }

}  // namespace

std::optional<fs::path> resolve_codex_home() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (auto home = platform::home_dir()) return *home / ".codex";
  return std::nullopt;
}

SessionLogSearch find_session_log_file(const fs::path& root, std::string_view id) {
  SessionLogSearch search;
  const std::string suffix = std::string{id} + ".jsonl";
  fs::file_time_type newest{};
  std::vector<std::pair<fs::path, std::size_t>> folders{{root, 0}};
  while (!folders.empty()) {
    const auto [folder, depth] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    // A folder that cannot be read (another user's, a broken one) holds no
    // rollout we could take anyway: skip it rather than fail every lookup.
    if (ec) {
      log()->warn("skipping Codex sessions folder {}: {}", folder.string(), ec.message());
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Links are never followed, to folders or to files.
      const auto type = it->symlink_status(type_ec).type();
      if (type == fs::file_type::directory) {
        // The CLI nests year/month/day; anything far deeper is not its own.
        if (depth < kSessionLogSearchDepth) folders.emplace_back(it->path(), depth + 1);
      } else if (type == fs::file_type::regular && it->path().filename().string().ends_with(suffix)) {
        const auto written = fs::last_write_time(it->path(), type_ec);
        if (type_ec) continue;
        if (!search.found || written > newest) {
          search.found = it->path();
          newest = written;
        }
      }
    }
    if (ec) log()->warn("skipping the rest of Codex sessions folder {}: {}", folder.string(), ec.message());
  }
  return search;
}

std::string build_empty_codex_history(std::string_view id, const fs::path& cwd) {
  const UtcTime t = utc_now();
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
  const std::string folder = text::lossy_utf8(cwd.string());
  json::Object meta{{"id", std::string{id}},     {"timestamp", stamp},      {"cwd", folder},
                    {"originator", "codex-tui"}, {"cli_version", "quaverlin"}, {"source", "cli"},
                    {"model_provider", "openai"}, {"thread_source", "user"}};
  json::Object policy{{"type", "workspace-write"},
                      {"writable_roots", json::Array{}},
                      {"network_access", true},
                      {"exclude_tmpdir_env_var", false},
                      {"exclude_slash_tmp", false}};
  json::Object context{{"turn_id", std::string{id}}, {"cwd", folder},         {"approval_policy", "on-request"},
                       {"sandbox_policy", policy},   {"model", "gpt-5.5"},    {"personality", "pragmatic"},
                       {"realtime_active", false},   {"summary", "auto"}};
  const json::Object first{{"timestamp", stamp}, {"type", "session_meta"}, {"payload", meta}};
  const json::Object second{{"timestamp", stamp}, {"type", "turn_context"}, {"payload", context}};
  return json::to_string(first) + "\n" + json::to_string(second) + "\n";
}

CodexThreadRead read_codex_thread_metadata(const fs::path& rollout, std::string_view id) {
  CodexThreadRead read;
  const auto text = read_file(rollout);
  if (!text) {
    read.error = fmt::format("open {}: {}", rollout.string(), text.error());
    return read;
  }
  if (!text::is_valid_utf8(*text)) {
    read.error = fmt::format("read {}: stream did not contain valid UTF-8", rollout.string());
    return read;
  }
  CodexThreadMetadata metadata;
  metadata.sandbox_policy = std::string{kSandboxPolicy};
  std::optional<std::int64_t> created_ms;
  std::optional<std::string> first_message;
  for (const auto line : lines_of(*text)) {
    auto record = json::parse(line);
    if (!record) {
      read.error = fmt::format("parse Codex JSONL: {}", record.error().to_string());
      return read;
    }
    const json::Value* type = member(*record, "type");
    if (type == nullptr || !type->is_string()) continue;
    const json::Value* payload = member(*record, "payload");
    if (type->as_string() == "session_meta") {
      if (!created_ms) {
        const json::Value* stamp =
            payload != nullptr && member(*payload, "timestamp") != nullptr ? member(*payload, "timestamp")
                                                                           : member(*record, "timestamp");
        if (stamp != nullptr && stamp->is_string()) {
          if (auto instant = time::parse_rfc3339(stamp->as_string())) created_ms = time::to_unix_millis(*instant);
        }
      }
      if (payload != nullptr) {
        for (auto [key, field] : {std::pair{"source", &metadata.source}, std::pair{"model_provider", &metadata.model_provider},
                                  std::pair{"cli_version", &metadata.cli_version},
                                  std::pair{"thread_source", &metadata.thread_source}}) {
          if (const json::Value* value = member(*payload, key); has_text(value)) *field = value->as_string();
        }
      }
    } else if (type->as_string() == "event_msg" && !first_message && payload != nullptr) {
      const json::Value* kind = member(*payload, "type");
      const json::Value* message = member(*payload, "message");
      if (kind != nullptr && kind->is_string() && kind->as_string() == "user_message" && has_text(message)) {
        first_message = message->as_string();
      }
    }
  }
  metadata.updated_at_ms = time::now_unix_millis();
  metadata.created_at_ms = created_ms.value_or(metadata.updated_at_ms);
  metadata.created_at = metadata.created_at_ms / 1000;
  metadata.updated_at = metadata.updated_at_ms / 1000;
  metadata.has_user_event = first_message ? 1 : 0;
  metadata.first_user_message = first_message.value_or("");
  metadata.title = first_message.value_or(std::string{id});
  metadata.preview = metadata.title;
  read.metadata = std::move(metadata);
  return read;
}

RolloutRepair repair_codex_rollout(const fs::path& rollout) {
  RolloutRepair repair;
  const auto text = read_file(rollout);
  if (!text) {
    repair.error = fmt::format("read {}: {}", rollout.string(), text.error());
    return repair;
  }
  std::string rewritten;
  for (const auto line : lines_of(*text)) {
    auto record = json::parse(line);
    const json::Value* type = record ? member(*record, "type") : nullptr;
    json::Value* payload = record && record->is_object() ? record->as_object().find("payload") : nullptr;
    if (type != nullptr && type->is_string() && type->as_string() == "session_meta" && payload != nullptr &&
        payload->is_object()) {
      const json::Value* instructions = payload->find("base_instructions");
      if (instructions != nullptr && !has_text(instructions->find("text"))) {
        payload->as_object().erase("base_instructions");
        repair.rewritten = true;
        rewritten += json::to_string(*record);
        rewritten += '\n';
        continue;
      }
    }
    rewritten += line;
    rewritten += '\n';
  }
  if (!repair.rewritten) return repair;
  if (auto written = files::write_file_atomic(rollout, rewritten); !written) {
    repair.rewritten = false;
    repair.error = fmt::format("write {}: {}", rollout.string(), written.error().text());
  }
  return repair;
}

bool codex_rollout_is_resumable(const fs::path& rollout, std::string_view id) {
  const auto text = read_file(rollout);
  if (!text) return false;
  for (const auto line : lines_of(*text)) {
    if (is_blank(line)) continue;
    auto record = json::parse(line);
    if (!record) continue;
    const json::Value* type = member(*record, "type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string& kind = type->as_string();
    if (kind == "response_item" || kind == "compacted") return true;
    const json::Value* payload = member(*record, "payload");
    if (payload == nullptr) continue;
    if (kind == "event_msg") {
      const json::Value* inner = member(*payload, "type");
      if (inner != nullptr && inner->is_string() &&
          (inner->as_string() == "user_message" || inner->as_string() == "agent_message" ||
           inner->as_string() == "task_started")) {
        return true;
      }
    } else if (kind == "session_meta") {
      const json::Value* session = member(*payload, "id");
      if (session == nullptr || !session->is_string() || session->as_string() != id) continue;
      bool complete = true;
      for (const char* key : {"timestamp", "cwd", "originator", "cli_version"}) {
        const json::Value* value = member(*payload, key);
        complete = complete && value != nullptr && value->is_string();
      }
      if (complete) return true;
    }
  }
  return false;
}

std::optional<std::string> upsert_codex_thread(std::string_view id, const fs::path& rollout, const fs::path& cwd) {
  const auto home = resolve_codex_home();
  if (!home) return std::nullopt;
  const fs::path database = *home / "state_5.sqlite";
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE: the database is the CLI's to create.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fmt::format("open {}: {}", database.string(), error);
  }
  sqlite3_busy_timeout(db, 5000);
  auto read = read_codex_thread_metadata(rollout, id);
  if (!read.metadata) {
    sqlite3_close(db);
    return read.error;
  }
  const CodexThreadMetadata& m = *read.metadata;
  constexpr const char* kUpsert =
      "INSERT OR REPLACE INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
      "sandbox_policy, approval_mode, tokens_used, has_user_event, archived, archived_at, git_sha, git_branch, "
      "git_origin_url, cli_version, first_user_message, agent_nickname, agent_role, memory_mode, model, "
      "reasoning_effort, agent_path, created_at_ms, updated_at_ms, thread_source, preview) VALUES (?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, 0, ?, 0, NULL, NULL, NULL, NULL, ?, ?, NULL, NULL, ?, ?, ?, NULL, ?, ?, ?, ?)";
  sqlite3_stmt* statement = nullptr;
  std::optional<std::string> failure;
  if (sqlite3_prepare_v2(db, kUpsert, -1, &statement, nullptr) != SQLITE_OK) {
    failure = fmt::format("upsert thread {}: {}", id, sqlite3_errmsg(db));
  } else {
    int at = 1;
    auto text = [&](std::string_view value) {
      sqlite3_bind_text(statement, at++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    auto integer = [&](std::int64_t value) { sqlite3_bind_int64(statement, at++, value); };
    auto optional_text = [&](const std::optional<std::string>& value) {
      if (value) {
        text(*value);
      } else {
        sqlite3_bind_null(statement, at++);
      }
    };
    text(id);
    text(text::lossy_utf8(rollout.string()));
    integer(m.created_at);
    integer(m.updated_at);
    text(m.source);
    text(m.model_provider);
    text(text::lossy_utf8(cwd.string()));
    text(m.title);
    text(m.sandbox_policy);
    text(m.approval_mode);
    integer(m.has_user_event);
    text(m.cli_version);
    text(m.first_user_message);
    text(m.memory_mode);
    optional_text(m.model);
    optional_text(m.reasoning_effort);
    integer(m.created_at_ms);
    integer(m.updated_at_ms);
    text(m.thread_source);
    text(m.preview);
    if (sqlite3_step(statement) != SQLITE_DONE) failure = fmt::format("upsert thread {}: {}", id, sqlite3_errmsg(db));
  }
  sqlite3_finalize(statement);
  if (!failure) {
    sqlite3_stmt* clear = nullptr;
    bool cleared = sqlite3_prepare_v2(db, "DELETE FROM thread_dynamic_tools WHERE thread_id = ?", -1, &clear,
                                      nullptr) == SQLITE_OK;
    if (cleared) {
      sqlite3_bind_text(clear, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      cleared = sqlite3_step(clear) == SQLITE_DONE;
    }
    if (!cleared) {
      log()->debug("could not clear Codex dynamic tools for {} while restoring history: {}", id, sqlite3_errmsg(db));
    }
    sqlite3_finalize(clear);
  }
  sqlite3_close(db);
  return failure;
}

std::optional<std::string> prepare_codex_session(std::string_view id, const fs::path& cwd, std::string_view history) {
  const auto home = resolve_codex_home();
  if (!home) return std::nullopt;
  const fs::path sessions = *home / "sessions";
  auto search = find_session_log_file(sessions, id);
  if (search.error) return search.error;
  if (search.found) {
    std::error_code ec;
    const auto size = fs::file_size(*search.found, ec);
    if (!ec && size > 0) {
      auto repair = repair_codex_rollout(*search.found);
      if (repair.error) {
        log()->warn("failed to repair Codex rollout {}: {}", search.found->string(), *repair.error);
      }
      if (codex_rollout_is_resumable(*search.found, id)) {
        if (!repair.rewritten) return std::nullopt;
        if (auto failed = upsert_codex_thread(id, *search.found, cwd)) {
          return fmt::format("index repaired Codex thread: {}", *failed);
        }
        return std::nullopt;
      }
      log()->warn("Codex rollout {} is not resumable and has no conversation content; replacing it",
                  search.found->string());
    }
  }
  const UtcTime t = utc_now();
  const fs::path day =
      sessions / fmt::format("{:04}", t.year) / fmt::format("{:02}", t.month) / fmt::format("{:02}", t.day);
  std::error_code ec;
  fs::create_directories(day, ec);
  if (ec) return fmt::format("create {}: {}", day.string(), ec.message());
  const fs::path file = day / fmt::format("rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl", t.year, t.month,
                                          t.day, t.hour, t.minute, t.second, id);
  // Replaced through a new file and a rename: a link planted at the name is
  // replaced, never written through.
  if (auto written = files::write_file_atomic(file, history); !written) {
    return fmt::format("write {}: {}", file.string(), written.error().text());
  }
  if (auto failed = upsert_codex_thread(id, file, cwd)) return fmt::format("index Codex thread: {}", *failed);
  return std::nullopt;
}

std::optional<std::string> repair_codex_config_text(std::string_view text) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const auto close = text.find('"', i + 1);
    const std::string_view content =
        text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    const bool drive_path = content.size() >= 3 && is_letter(content[0]) && content[1] == ':' && content[2] == '\\';
    if (drive_path) {
      out += '"';
      for (char c : content) out += c == '\\' ? '/' : c;
      out += '"';
    } else {
      out += text.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i + 1);
    }
    i = close == std::string_view::npos ? text.size() : close + 1;
  }
  if (out == text) return std::nullopt;
  return out;
}

void repair_codex_config() {
  const auto home = resolve_codex_home();
  if (!home) return;
  const fs::path config = *home / "config.toml";
  std::error_code ec;
  if (!fs::exists(config, ec)) return;
  const auto text = read_file(config);
  auto core = logging::logger("quaverlin_lib");
  if (!text || !text::is_valid_utf8(*text)) {
    core->warn("Could not read Codex config for repair: {}",
               text ? std::string("stream did not contain valid UTF-8") : text.error());
    return;
  }
  const auto repaired = repair_codex_config_text(*text);
  if (!repaired) return;
  core->info("Repairing corrupted backslash paths in {}", config.string());
  if (auto written = files::write_file_atomic(config, *repaired); !written) {
    core->warn("Failed to write repaired Codex config: {}", written.error().text());
  }
}

namespace {

fs::path canonical_or_given(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  canonical = canonical.lexically_normal();
  if (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
  return canonical;
}

}  // namespace

namespace {

// The roots the user's own config.toml already lets Codex write: the
// override below replaces that list, so it carries them along.
std::vector<fs::path> configured_writable_roots() {
  std::vector<fs::path> roots;
  const auto home = resolve_codex_home();
  if (!home) return roots;
  const fs::path config = *home / "config.toml";
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return roots;
  try {
    const toml::table table = toml::parse_file(config.string());
    if (const auto* list = table.at_path("sandbox_workspace_write.writable_roots").as_array()) {
      for (const auto& item : *list) {
        if (const auto text = item.value<std::string>()) roots.emplace_back(*text);
      }
    }
  } catch (const toml::parse_error&) {
    // An unreadable config is Codex's to report; ours adds only our folders.
  }
  return roots;
}

}  // namespace

std::vector<std::string> codex_writable_root_args(const std::optional<fs::path>& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> extra;
  if (!cwd) return extra;
  static const int initialised = git_libgit2_init();
  (void)initialised;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, cwd->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return extra;
  std::vector<fs::path> folders;
  for (const char* folder : {git_repository_path(repo), git_repository_commondir(repo)}) {
    if (folder == nullptr) continue;
    const fs::path canonical = canonical_or_given(folder);
    if (std::find(folders.begin(), folders.end(), canonical) == folders.end()) folders.push_back(canonical);
  }
  git_repository_free(repo);
  std::vector<fs::path> granted;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--add-dir" && i + 1 < args.size()) granted.push_back(canonical_or_given(args[i + 1]));
    if (args[i].starts_with("--add-dir=")) granted.push_back(canonical_or_given(args[i].substr(10)));
  }
  std::erase_if(folders, [&](const fs::path& folder) {
    return std::find(granted.begin(), granted.end(), folder) != granted.end();
  });
  if (folders.empty()) return extra;
  // A setting rather than --add-dir: Codex applies writable roots only when
  // its sandbox lets the workspace be written, and says nothing otherwise,
  // where --add-dir makes it print an error on its first screen.
  toml::array roots;
  for (const auto& root : configured_writable_roots()) roots.push_back(root.string());
  for (const auto& folder : folders) roots.push_back(folder.string());
  std::ostringstream value;
  value << toml::default_formatter(roots);
  extra.push_back("-c");
  extra.push_back("sandbox_workspace_write.writable_roots=" + value.str());
  return extra;
}

std::optional<std::string> cli_session_id_from_args(std::string_view agent_type, const std::vector<std::string>& args) {
  std::vector<std::string_view> markers;
  if (agent_type == "codex") {
    markers = {"resume"};
  } else if (agent_type == "opencode") {
    markers = {"-s"};
  } else if (agent_type == "claude-code") {
    markers = {"--session-id", "--resume"};
  }
  // The word after the marker is the id only in the form the CLI gives its
  // own ids: an option there ("resume --last", "--resume --model opus") or a
  // name ("resume my-thread", Claude Code's search term) names no
  // conversation to prepare, and one prepared under it would be a false one
  // in the CLI's own store.
  const bool takes_uuid = agent_type == "codex" || agent_type == "claude-code";
  const auto is_id = [&](const std::string& word) {
    if (word.starts_with('-') || !is_safe_agent_session_key(word)) return false;
    if (!takes_uuid) return true;
    return word.find_first_of(" \t\r\n\f\v") == std::string::npos && db::parses_as_uuid(word);
  };
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    for (auto marker : markers) {
      if (args[i] == marker) return is_id(args[i + 1]) ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::agents

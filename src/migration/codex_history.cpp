/*
 * Gives a migrated session a new agent CLI id and, for Codex, carries its conversation over: the
 * old rollout is found below the Codex home, its records are rewritten for the new id and
 * worktree, and the result is written as another rollout and indexed as a thread. The old rollout
 * is found by id or, failing a recorded one, by the workspace folder in its first line.
 * migrate_agent_cli_session and repair_agent_cli_session both leave the copying to
 * migrate_codex_rollout. Undo notes are made before the writes they cover, and that order has to
 * be kept.
 */
#include "migration/codex_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "db/cli_session_ids.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "migration/agent_cli_copies.hpp"
#include "migration/agent_history.hpp"
#include "migration/artifacts.hpp"
#include "migration/copy_writes.hpp"
#include "migration/repo_paths.hpp"
#include "migration/session_refs.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSandboxPolicy =
    R"({"type":"workspace-write","writable_roots":[],"network_access":true,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false})";
// A rollout is a transcript; one beyond the artifact limit is not read.
constexpr std::size_t kMaxRolloutBytes = kMaxArtifactBytes;

// Every file below `<home>/sessions`, links never followed; unreadable
// folders and entries are passed over.
template <class Visit>
void walk_sessions(const fs::path& home, Visit&& visit) {
  // An explicit stack replaces recursion. A missing sessions folder sets `ec`, so the loop body
  // does not run and the walk ends without a visit.
  std::vector<fs::path> stack = {home / "sessions"};
  while (!stack.empty()) {
    const auto folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A failed increment sets `ec` and ends this folder alone; folders already on the stack are
    // still walked.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      // symlink_status describes the link itself, so a link to a folder is not pushed and a cycle
      // of links cannot keep the walk going.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      const auto written = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      visit(it->path(), written);
    }
  }
}

// A missing key and a value of another type both give nullopt. Comparing that result with a
// literal is then simply false, which lets callers test fields without checking for presence
// first.
std::optional<std::string> string_at(const json::Value& value, const char* key) {
  const auto* field = value.find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->as_string();
}

// The values of one threads row that vary by session. The initial values stand when the rollout's
// session_meta lacks the field or holds an empty string.
struct CodexThreadRow {
  std::string id, rollout_path, source = "cli", model_provider = "openai", cwd, title, cli_version, first_user_message,
                                thread_source = "user", preview;
  std::int64_t created_ms = 0, updated_ms = 0;
  bool has_user_event = false;
};

// Reads the rollout line by line and gathers the row from two record types, session_meta and
// event_msg. One line that does not parse fails the whole row, so a thread is not indexed from a
// half-understood transcript.
Result<CodexThreadRow> build_codex_thread_row(const fs::path& rollout, const std::string& thread_id,
                                              const std::optional<std::string>& title, const fs::path& cwd) {
  auto text = files::read_file(rollout, kMaxRolloutBytes);
  if (!text) return fail(text.error());
  CodexThreadRow row;
  row.id = thread_id;
  row.rollout_path = rollout.string();
  row.cwd = cwd.string();
  std::optional<std::int64_t> created;
  std::optional<std::string> first_message;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    // A last line without a newline runs to the end of the text. With one, `start` lands on the
    // size and the loop ends, so no empty line reaches the parser.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::parse(line);
    if (!value) return fail(AppError::serialization(value.error().to_string()));
    const auto type = string_at(*value, "type");
    const json::Value* payload = value->find("payload");
    if (type == "session_meta" && payload != nullptr) {
      // The first session_meta with a readable timestamp sets the creation time; later ones do not
      // move it. The string fields below work the other way round: a later non-empty value
      // replaces an earlier one.
      if (!created) {
        if (auto stamp = string_at(*payload, "timestamp")) {
          if (auto parsed = time::parse_rfc3339(*stamp)) created = time::to_unix_millis(*parsed);
        }
      }
      for (auto [key, target] : {std::pair{"source", &row.source}, std::pair{"model_provider", &row.model_provider},
                                 std::pair{"cli_version", &row.cli_version},
                                 std::pair{"thread_source", &row.thread_source}}) {
        if (auto found = string_at(*payload, key); found && !found->empty()) *target = *found;
      }
    }
    // Keeps the first user message that is not blank; later messages leave it unchanged.
    if (!first_message && type == "event_msg" && payload != nullptr && string_at(*payload, "type") == "user_message") {
      if (auto message = string_at(*payload, "message"); message && !is_blank(*message)) first_message = *message;
    }
  }
  row.updated_ms = time::now_unix_millis();
  // Without a usable timestamp the thread counts as created now, which makes both times equal.
  row.created_ms = created.value_or(row.updated_ms);
  row.has_user_event = first_message.has_value();
  row.first_user_message = first_message.value_or("");
  // The title falls back in steps: the given title trimmed, then the first user message, then the
  // thread id. A blank title counts as none, so the column does not end up blank for want of a
  // title.
  if (title && !is_blank(*title)) row.title = std::string(trim_text(*title));
  else if (first_message) row.title = *first_message;
  else row.title = thread_id;
  row.preview = first_message ? *first_message : row.title;
  return row;
}

// The thread registered in Codex's state database, in one transaction with
// the database's busy time-out; a row of that id already there (Codex's own,
// or an earlier run's) is left as it is. The row is recorded for the undo
// before it is inserted. The caller has seen that no Codex process runs on
// that home.
Result<void> update_codex_thread_index(const db::Pool& app, const std::string& sid, const fs::path& database,
                                       const fs::path& rollout, const std::string& thread_id,
                                       const fs::path& worktree, const std::optional<std::string>& title) {
  // The transcript is parsed before the database is opened, so a long or broken rollout neither
  // holds a transaction open nor leaves one half done.
  auto row = build_codex_thread_row(rollout, thread_id, title, worktree);
  if (!row) return fail(row.error());
  auto pool = open_codex_database(database);
  if (!pool) return fail(pool.error());
  auto tx = db::Transaction::begin(**pool);
  if (!tx) return fail(tx.error());
  // The look-up shares the transaction with the insert below, and both go through its connection.
  auto there = db::fetch_optional(tx->connection(), "SELECT id FROM threads WHERE id = ?", {thread_id},
                                  [](db::Row& r) { return r.text("id"); });
  if (!there) return fail(there.error());
  if (*there) return tx->commit();
  // The note goes through `app`, not through `tx`, so it is no part of the transaction on Codex's
  // database and stands even if the insert fails.
  if (auto noted = note_codex_thread(app, sid, {database, row->id, row->rollout_path, row->cwd, row->title,
                                                row->updated_ms});
      !noted) {
    return fail(noted.error());
  }
  // The twenty parameters follow the order of the question marks, not of the columns: the literal
  // 0 and NULL entries take none, so has_user_event is the eleventh parameter though the twelfth
  // column. created_at and updated_at take whole seconds, the _ms columns the full value:
  // 1700000001234 is stored as 1700000001 and as itself.
  auto inserted = tx->connection().execute(
      "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
      "sandbox_policy, approval_mode, tokens_used, has_user_event, archived, archived_at, git_sha, git_branch, "
      "git_origin_url, cli_version, first_user_message, agent_nickname, agent_role, memory_mode, model, "
      "reasoning_effort, agent_path, created_at_ms, updated_at_ms, thread_source, preview) VALUES (?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, 0, ?, 0, NULL, NULL, NULL, NULL, ?, ?, NULL, NULL, ?, ?, ?, NULL, ?, ?, ?, ?)",
      {row->id, row->rollout_path, row->created_ms / 1000, row->updated_ms / 1000, row->source, row->model_provider,
       row->cwd, row->title, kSandboxPolicy, "on-request", row->has_user_event ? 1 : 0, row->cli_version,
       row->first_user_message, "enabled", "gpt-5.5", "medium", row->created_ms, row->updated_ms, row->thread_source,
       row->preview});
  if (!inserted) return fail(inserted.error());
  // Tool rows under this id would otherwise attach themselves to the new thread. They go in the
  // same transaction, so the insert and the removal are committed together.
  if (auto cleared = tx->connection().execute("DELETE FROM thread_dynamic_tools WHERE thread_id = ?", {thread_id});
      !cleared) {
    return fail(cleared.error());
  }
  return tx->commit();
}

// The newest rollout of the thread below the Codex home.
std::optional<fs::path> find_rollout(const fs::path& home, const std::string& thread_id) {
  // Several rollouts may carry the same thread id; the latest modification time wins. On equal
  // times the one visited first stays, and directory order is unspecified.
  std::optional<std::pair<fs::path, fs::file_time_type>> best;
  walk_sessions(home, [&](const fs::path& path, fs::file_time_type written) {
    // A name that does not fit the rollout pattern gives nullopt, which differs from the wanted id
    // and is passed over here.
    if (rollout_thread_id_from_file_name(path) != thread_id) return;
    if (!best || written > best->second) best = std::pair{path, written};
  });
  if (!best) return std::nullopt;
  return best->first;
}

// Builds a path and creates nothing. Date and time are both UTC and come from one clock reading,
// so folder and file name agree even around midnight.
std::optional<fs::path> write_rollout_copy_path(const fs::path& home, const std::string& thread_id) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16], stamp[32];
  std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
  // The stamp has to be 19 bytes long, as in 2025-03-09T14-05-07, because
  // rollout_thread_id_from_file_name finds the id by position. A different format would hide the
  // copy from find_rollout.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  return home / "sessions" / day / ("rollout-" + std::string(stamp) + "-" + thread_id + ".jsonl");
}

// A process's environment as /proc gives it (at most 1 MiB). Empty when the
// process has ended: its entry is gone, or it has no address space left (a
// zombie, or one in the middle of exiting) and the kernel answers "no such
// process". Fails when it cannot be read otherwise (another user's process).
Result<std::string> read_environment(const fs::path& process) {
  // The size is tested after each append, so exactly 1048576 bytes still pass and one more fails.
  constexpr std::size_t kMaxEnvironment = 1 << 20;
  const fs::path path = process / "environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return std::string{};
    return fail(AppError::io(path.string() + ": " + std::strerror(errno)));
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      if (error == ESRCH) return std::string{};
      return fail(AppError::io(path.string() + ": " + std::strerror(error)));
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxEnvironment) {
      ::close(fd);
      return fail(AppError::io(path.string() + ": larger than 1 MiB"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// codex_process_uses_home applies the same precedence to other processes' environments; the two
// have to change together, or the check would compare different folders.
std::optional<fs::path> codex_home_dir() {
  if (const char* home = std::getenv("CODEX_HOME")) return fs::path(home);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".codex";
  return std::nullopt;
}

std::optional<std::string> rollout_thread_id_from_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // The prefix takes 8 bytes and the stamp 19, so the hyphen before the id sits at index 27 and
  // the id starts at 28. With the 6 bytes of ".jsonl" that makes 34, and a minimum of 35
  // guarantees an id of at least one byte. The size test comes first, which keeps name[27] in
  // range.
  if (name.size() < 35 || !name.starts_with("rollout-") || !name.ends_with(".jsonl") || name[27] != '-') {
    return std::nullopt;
  }
  return name.substr(28, name.size() - 28 - 6);
}

// No Codex home, no matching rollout and an empty rollout all give an empty optional; an error
// means that a rollout was found but could not be read.
Result<std::optional<std::string>> read_codex_rollout_by_thread_id(const std::string& thread_id) {
  const auto home = codex_home_dir();
  if (!home) return std::optional<std::string>{};
  const auto found = find_rollout(*home, thread_id);
  if (!found) return std::optional<std::string>{};
  auto bytes = files::read_file(*found, kMaxRolloutBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*bytes));
}

// Looks for the newest rollout whose first record names `folder` as its cwd. The paths are
// compared as plain text, so another spelling of the same folder does not match. Files that cannot
// be opened or parsed are skipped rather than reported.
std::optional<fs::path> find_codex_rollout_by_cwd(const fs::path& folder) {
  const auto home = codex_home_dir();
  if (!home) return std::nullopt;
  const std::string wanted = folder.string();
  std::optional<std::pair<fs::path, fs::file_time_type>> best;
  walk_sessions(*home, [&](const fs::path& path, fs::file_time_type written) {
    const auto name = path.filename().string();
    if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // One line is enough, since the payload wanted here is that of the first record; the rest of a
    // long transcript is not read.
    if (!in || !std::getline(in, line) || line.empty()) return;
    auto value = json::parse(line);
    if (!value) return;
    // Stands in for a missing payload so that the look-ups below need no null test; it has no cwd
    // and therefore drops out there.
    const json::Value empty = json::Object{};
    const json::Value* payload = value->find("payload");
    if (payload == nullptr) payload = &empty;
    // Rollouts with this originator are left out even when they ran in the same folder, so a newer
    // one cannot displace the conversation being sought.
    if (string_at(*payload, "originator") == "codex_exec") return;
    if (string_at(*payload, "cwd") != wanted) return;
    if (!best || written > best->second) best = std::pair{path, written};
  });
  if (!best) return std::nullopt;
  return best->first;
}

bool codex_process_uses_home(const fs::path& codex_home) {
  std::error_code ec;
  // Both sides are made canonical before the comparison, so links and dot segments do not hide a
  // match. The weak form also accepts a path whose last parts do not exist.
  const auto wanted = fs::weakly_canonical(codex_home, ec);
  // readdir, not a directory iterator: processes that end while /proc is
  // listed must not end the listing before the one that matters.
  struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    // Process folders in /proc have purely numeric names; this drops the other entries, "." and
    // ".." included.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const fs::path process = fs::path("/proc") / pid;
    auto comm = files::read_file(process / "comm", 4096);
    // The kernel ends comm with a newline, hence the trim. A process that ended since the listing
    // has no readable comm and is skipped.
    if (!comm || trim_text(*comm) != "codex") continue;
    // Its home: CODEX_HOME of its environment, else HOME/.codex.
    auto environ = read_environment(process);
    if (!environ) return true;  // a Codex process whose home cannot be told counts as using it
    std::optional<fs::path> home;
    std::optional<fs::path> user_home;
    std::size_t start = 0;
    while (start < environ->size()) {
      // Entries are separated by NUL bytes. "CODEX_HOME=" is 11 bytes and "HOME=" 5, and since the
      // match is at the start of an entry, CODEX_HOME is not mistaken for HOME.
      auto stop = environ->find('\0', start);
      if (stop == std::string::npos) stop = environ->size();
      const std::string_view entry(environ->data() + start, stop - start);
      if (entry.starts_with("CODEX_HOME=")) home = fs::path(std::string(entry.substr(11)));
      if (entry.starts_with("HOME=")) user_home = fs::path(std::string(entry.substr(5))) / ".codex";
      start = stop + 1;
    }
    if (!home) home = user_home;
    // An ended process arrives here with an empty environment and so without a home; it does not
    // block the migration.
    if (!home) continue;
    std::error_code canon;
    if (fs::weakly_canonical(*home, canon) == wanted) return true;
  }
  return false;
}

Result<std::shared_ptr<db::Pool>> open_codex_database(const fs::path& database) {
  db::PoolOptions options;
  // With a single connection, a query beside an open transaction has to use tx->connection();
  // asking the pool for another could not succeed until the transaction ends.
  options.max_connections = 1;
  options.min_connections = 0;
  return db::Pool::open(database, options);
}

// Copies the rollout of `previous_id` under `new_id`, then indexes it if Codex has a state
// database. Having nothing to carry over (an id missing, no home, no old rollout, no records) is a
// success. The old rollout is read, not moved, and a repeated run finds its earlier copy and row
// by the new id.
Result<void> migrate_codex_rollout(const db::Pool& pool, const std::string& sid, const AgentCliSessionIds& ids,
                                   const fs::path& new_worktree, const std::optional<std::string>& title) {
  if (!ids.new_id || !ids.previous_id) return {};
  const auto home = codex_home_dir();
  if (!home) return {};
  const auto legacy = find_rollout(*home, *ids.previous_id);
  if (!legacy) return {};
  auto bytes = files::read_file(*legacy, kMaxRolloutBytes);
  if (!bytes) return fail(bytes.error());
  const auto records = complete_jsonl_records(*bytes);
  if (records.empty()) return {};
  // The old file's modification time is handed to write_copy with the content; the searches in
  // this code rank rollouts by that time.
  auto stamp = modification_time(*legacy);
  if (!stamp) return fail(stamp.error());
  const auto database = *home / "state_5.sqlite";
  std::error_code ec;
  // `ec` is tested after the call that sets it. Without a database the rollout is still copied,
  // but the check for a running Codex and the thread row both fall away.
  const bool indexed = fs::exists(fs::status(database, ec)) && !ec;
  // Nothing is written while Codex runs on that home.
  if (indexed && codex_process_uses_home(*home)) {
    return fail(AppError::environmental("Codex is running with the home " + home->string() +
                                        "; its state database is left alone - close Codex and run migrate again"));
  }
  auto rewritten = rewrite_agent_history_jsonl(records, ids.previous_id, *ids.new_id, new_worktree.string());
  if (!rewritten) return fail(rewritten.error());
  // An earlier run's copy keeps its name.
  auto target = find_rollout(*home, *ids.new_id);
  // A fresh path contains the current time, so using one on a repeated run would leave two
  // rollouts with the same thread id.
  if (!target) target = write_rollout_copy_path(*home, *ids.new_id);
  fs::create_directories(target->parent_path(), ec);
  if (ec) return fail(AppError::io("create " + target->parent_path().string() + ": " + ec.message()));
  // The undo note needs the final path and content, so it follows the rewriting and the choice of
  // target but precedes the write.
  if (auto noted = note_agent_file(pool, sid, AgentFileKind::codex_rollout, *target, *rewritten); !noted) {
    return fail(noted.error());
  }
  if (auto written = write_copy(*target, *rewritten, *stamp); !written) {
    return fail(AppError::io("write " + target->string() + ": " + written.error().text()));
  }
  if (!indexed) return {};
  // Comes last because the row is built by reading the copy at `target`, which has to exist by
  // now.
  return update_codex_thread_index(pool, sid, database, *target, *ids.new_id, new_worktree, title);
}

// Gives both ids for the two supported agent types and an empty pair for others. For "claude-code"
// the work ends with the ids; no file is copied here.
Result<AgentCliSessionIds> migrate_agent_cli_session(const db::Pool& pool, const std::optional<std::string>& agent_type,
                                                     const std::optional<std::string>& recorded_id,
                                                     const std::optional<std::string>& title,
                                                     const std::string& legacy_session_id,
                                                     const fs::path& data_dir, const fs::path& home) {
  const auto sid = ids::derive_short_sid(legacy_session_id);
  if (!agent_type || (*agent_type != "claude-code" && *agent_type != "codex")) return AgentCliSessionIds{};
  std::optional<std::string> previous;
  // A blank recorded id counts as none, which lets the search by workspace folder below take over
  // for Codex.
  if (recorded_id && !is_blank(*recorded_id)) previous = std::string(trim_text(*recorded_id));
  if (*agent_type == "codex" && !previous) {
    if (auto found = find_codex_rollout_by_cwd(data_dir / "workspaces" / legacy_session_id)) {
      previous = rollout_thread_id_from_file_name(*found);
    }
  }
  // Finding an earlier run's copy and row depends on the same session getting the same new id
  // again.
  AgentCliSessionIds ids{db::agent_cli_session_uuid(*agent_type, sid), previous};
  if (*agent_type == "codex") {
    if (auto copied = migrate_codex_rollout(pool, sid, ids, home / "w" / sid, title); !copied) return fail(copied.error());
  }
  return ids;
}

// Runs the migration without a recorded id, tries Codex again with the id from the meta as a
// fallback, and finally stores the new id. A meta without a session id or with another agent type
// is returned unchanged.
Result<substrate::SessionMeta> repair_agent_cli_session(const db::Pool& pool, substrate::SessionMeta meta,
                                                        const fs::path& bare,
                                                        const std::string& sid, const fs::path& data_dir,
                                                        const fs::path& home,
                                                        const std::optional<std::string>& legacy_title) {
  if (!meta.agent_type || (*meta.agent_type != "claude-code" && *meta.agent_type != "codex") || !meta.session_id) {
    return meta;
  }
  const auto title = legacy_title ? legacy_title : meta.title;
  auto ids = migrate_agent_cli_session(pool, meta.agent_type, std::nullopt, title, *meta.session_id, data_dir, home);
  if (!ids) return fail(ids.error());
  std::optional<std::string> current;
  if (meta.cli_session_id && !is_blank(*meta.cli_session_id)) current = std::string(trim_text(*meta.cli_session_id));
  if (!ids->new_id) return meta;
  // The id found through the workspace folder has precedence. If that search found nothing, the
  // call above copied nothing, and the id still in the meta gives the rollout a second chance
  // here.
  const auto previous = ids->previous_id ? ids->previous_id : current;
  if (*meta.agent_type == "codex") {
    if (auto copied = migrate_codex_rollout(pool, sid, {ids->new_id, previous}, home / "w" / sid, title); !copied) {
      return fail(copied.error());
    }
  }
  // The stored value is compared untrimmed, so an id with surrounding blanks is still rewritten.
  if (meta.cli_session_id == ids->new_id) return meta;
  meta.cli_session_id = ids->new_id;
  // The meta is repaired after the copy. If the copy fails, the meta keeps the old id, which the
  // next run may need to find the rollout.
  if (auto repaired = repair_session_meta(bare, sid, meta, "session meta repair: " + *meta.agent_type + " cli_session_id");
      !repaired) {
    return fail(repaired.error());
  }
  return meta;
}

}  // namespace quaverlin::migration

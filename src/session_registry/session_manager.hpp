#pragma once
// The registry of the sessions open in this process: a copy of every
// `sessions_v2` row that is neither closed nor deleted, keyed by session id,
// so that readers never need the database. It also holds the per-key
// creation locks (one per project: creations in one project run one at a
// time), the agent connection registry and the event emitter that background
// work announces through.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <vector>

#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"
#include "events/event_emitter.hpp"
#include "runtime/writer_preferring_shared_mutex.hpp"

namespace quaverlin::session_registry {

using db::SessionRecord;
using db::SessionStatus;

// What a listing tells of a record it walks past: shown or hidden for as long
// as the key it gives for the record's project stays the same; shown or
// hidden this once (asked again on the next walk); or stop the walk.
enum class ShownVerdict : std::uint8_t { unknown, shown, hidden, shown_once, hidden_once, stop };

// A walk of the shown records, in the list's order, from the `offset`-th
// shown one that `matches` (every shown one without it) on.
struct ShownWalk {
  std::size_t offset = 0;
  std::size_t limit = SIZE_MAX;
  // At most so many records of projects whose verdicts are not kept (key 0)
  // are judged: a walk that must judge more before its page is full stops
  // before it judges any (none is counted for a search).
  std::size_t unkept_judgements = SIZE_MAX;
  // The key under which the verdicts on a project's records hold; 0 keeps
  // none of them.
  std::function<std::uint64_t(std::string_view project_id)> project_key;
  std::function<ShownVerdict(const SessionRecord&, std::string_view short_id)> judge;
  std::function<bool(const SessionRecord&, std::string_view short_id)> matches;
  // Given the record's verdict, until `limit` are visited or it says false.
  std::function<bool(const SessionRecord&, std::string_view short_id, ShownVerdict)> visit;
};

class SessionManager {
 public:
  // `db` is the application's database slot, shared with the rest of the
  // application; it may still be empty.
  SessionManager(std::filesystem::path data_dir, std::shared_ptr<db::DbSlot> db);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  // The database, or internal "Database not initialized" while the slot is empty.
  [[nodiscard]] Result<db::DbHandle> database() const { return db_->get(); }
  [[nodiscard]] std::optional<db::DbHandle> try_database() const { return db_->try_get(); }
  [[nodiscard]] const db::DbSlot& db_slot() const { return *db_; }
  [[nodiscard]] const std::shared_ptr<db::DbSlot>& shared_db_slot() const { return db_; }

  // Copies: a reader's record never changes under it.
  [[nodiscard]] std::optional<SessionRecord> get_session_state(std::string_view session_id) const;
  // Every record, oldest `created_at` first (byte order; ties keep no order).
  [[nodiscard]] std::vector<SessionRecord> list_session_states() const;
  // Visits every record in that order under the registry's read lock, until
  // `visit` says false: a reader of a few records in a long list copies no
  // other. `visit` calls nothing of the registry and waits on nothing slow.
  // `visit` is also given the short id the substrate knows the session by.
  void visit_session_states(const std::function<bool(const SessionRecord&, std::string_view short_id)>& visit) const;
  // Visits the shown records as `walk` tells them, under the registry's read
  // lock (`walk`'s functions call nothing of the registry). Verdicts given
  // under a project's key are kept beside the ordered records, following
  // every change to them, so that a deep page asked again skips the records
  // before it without judging them. False when `judge` stopped the walk.
  bool visit_shown_session_states(const ShownWalk& walk) const;
  // Judges every record of one project on the caller's thread (deriving
  // there the short ids no reader has needed yet), under the key (not 0) a
  // walk will give for the project, and keeps the lasting verdicts as a walk
  // would: several threads, each on its own project, judge what a walk past
  // every record would otherwise judge one record at a time. `judge` says
  // unknown for a record the walk is to judge itself.
  void judge_project_records(std::string_view project_id, std::uint64_t key,
                             const std::function<ShownVerdict(const SessionRecord&, std::string_view short_id)>& judge) const;
  // The projects that hold a registered session, each once.
  [[nodiscard]] std::vector<std::string> session_project_ids() const;
  // The records of one project, in the same order.
  [[nodiscard]] std::vector<SessionRecord> list_project_session_states(std::string_view project_id) const;
  // Inserts the record under its id, replacing one held there.
  void put_session(SessionRecord record);
  // Applies `change` to the record in place; false when the id is unknown.
  // The id of the record cannot be changed this way.
  bool update_session(std::string_view session_id, const std::function<void(SessionRecord&)>& change);
  bool remove_session(std::string_view session_id);

  // The event emitter of the shell, once start-up has attached it.
  void set_app_handle(std::shared_ptr<events::EventEmitter> app);

  // Run once a new session's worktree has its copy of the project's MCP
  // servers: the copy holds the project's folder's values (its oldest
  // session's PORT and SESSION_URL), and only the application knows the new
  // session's own. Set by the application's assembly; without one the copy
  // stays.
  using ProjectServersHook = std::function<void(const std::string& project_id)>;
  void set_new_session_servers_hook(ProjectServersHook hook);
  void run_new_session_servers_hook(const std::string& project_id) const;
  [[nodiscard]] std::shared_ptr<events::EventEmitter> get_session_snapshot() const;

  // The mutex of `key`, created on first use and kept for the process's
  // life. The caller locks it itself, outside the registry's own locks.
  [[nodiscard]] std::shared_ptr<std::mutex> get_keyed_creation_lock(std::string_view key);
  // The same for a lock that readers share and one writer holds alone; a
  // writer that waits goes before the readers that come after it.
  [[nodiscard]] std::shared_ptr<runtime::WriterPreferringSharedMutex> get_keyed_shared_lock(std::string_view key);

  // The agent connection registry: agent configuration id to agent type.
  void register_agent_connection(std::string agent_config_id, std::string agent_type);
  [[nodiscard]] std::optional<std::string> agent_type_of(std::string_view agent_config_id) const;
  // True when the configuration is known, or when any known configuration
  // is of the same agent type; false while the registry is empty.
  [[nodiscard]] bool agent_connection_available(std::string_view agent_config_id,
                                                std::string_view agent_type) const;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<db::DbSlot> db_;

  mutable std::shared_mutex sessions_mutex_;
  std::unordered_map<std::string, SessionRecord> sessions_;
  // The records in the list's order and their projects, worked out by the
  // first reader and kept: a page of a long list would otherwise sort every
  // record again. Changes keep it up to date under the registry's write lock
  // (a record changed in place keeps its place, a new newest one is put at
  // the end, a removed one is taken out; any other change drops it for the
  // next reader to work out), so the pointers hold while a reader holds the
  // read lock.
  struct OrderedView {
    std::vector<const SessionRecord*> records;
    // One per record, derived as far as a reader has walked (the first
    // `short_ids_ready`, each derived under `short_ids_mutex`): a page near
    // the start after start-up derives few more than its own.
    std::vector<std::string> short_ids;
    std::atomic<std::size_t> short_ids_ready{0};
    std::mutex short_ids_mutex;
    std::vector<std::string> project_ids;
    std::unordered_map<std::string, std::uint32_t> project_places;  // place in `project_ids`
    // One per record: its project's place in `project_ids`, and the verdict
    // of the last walk that kept one (unknown where none did). A project's
    // verdicts were given under `verdict_keys`' key for it; walks take
    // `verdicts_mutex` (changes hold the write lock, so no walk runs).
    std::vector<std::uint32_t> record_projects;
    std::vector<ShownVerdict> verdicts;
    std::vector<std::uint64_t> verdict_keys;
    std::mutex verdicts_mutex;
  };
  [[nodiscard]] std::shared_ptr<OrderedView> ordered_view() const;  // under the read lock
  // Derives the short ids of at least the first `count` records.
  static void derive_short_ids(OrderedView& view, std::size_t count);
  // `record` was put or changed from `before` (none for a new record);
  // under the write lock.
  void place_in_ordered_view(const SessionRecord& record, const SessionRecord* before);
  void take_out_of_ordered_view(const SessionRecord& record);  // under the write lock, before it is erased
  mutable std::mutex ordered_mutex_;
  mutable std::shared_ptr<OrderedView> ordered_;

  mutable std::shared_mutex app_mutex_;
  std::shared_ptr<events::EventEmitter> app_;
  ProjectServersHook new_session_servers_;

  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> creation_locks_;
  std::unordered_map<std::string, std::shared_ptr<runtime::WriterPreferringSharedMutex>> shared_locks_;

  mutable std::shared_mutex agents_mutex_;
  std::unordered_map<std::string, std::string> agent_types_;
};

// Start-up: registers every session row that is neither closed nor deleted,
// skipping (and logging) rows that do not read and rows whose agent
// configuration no longer resolves to an agent type. Returns the number
// registered.
Result<std::size_t> load_persisted_sessions(SessionManager& manager);

// The in-memory form of a stored open session row.
SessionRecord session_record_from_row(const db::OpenSessionRow& row);

}  // namespace quaverlin::session_registry

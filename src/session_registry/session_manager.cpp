/*
 * Keeps the open sessions in memory in a map by id, with a cached view of them in order of
 * creation, which the page walks use instead of sorting each time. The view points at the records
 * inside the map and holds short ids and verdicts beside them, filled in as they are needed.
 * Writers hold sessions_mutex_ exclusively and mend or drop the view in the same step; readers
 * hold it shared for as long as they use the view. The locks nest in one order: sessions_mutex_,
 * then ordered_mutex_ or the view's verdicts_mutex, then its short_ids_mutex.
 */
#include "session_registry/session_manager.hpp"

#include "session_registry/session_visibility.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <unordered_map>

#include <spdlog/spdlog.h>

namespace quaverlin::session_registry {

SessionManager::SessionManager(std::filesystem::path data_dir, std::shared_ptr<db::DbSlot> db)
    : data_dir_(std::move(data_dir)), db_(std::move(db)) {
  if (!db_) db_ = std::make_shared<db::DbSlot>();
}

std::optional<SessionRecord> SessionManager::get_session_state(std::string_view session_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionRecord> SessionManager::list_session_states() const {
  std::vector<SessionRecord> records;
  {
    std::shared_lock lock(sessions_mutex_);
    records.reserve(sessions_.size());
    for (const auto& [id, record] : sessions_) records.push_back(record);
  }
  std::ranges::stable_sort(records, {}, &SessionRecord::created_at);
  return records;
}

// Brings the cached view in line with one put or update. The caller holds sessions_mutex_
// exclusively, and `record` must be the one inside the map, since the view knows it by address.
// `before` is its earlier content, null for a new record. Without a cached view there is nothing
// to mend: the next reader builds it.
void SessionManager::place_in_ordered_view(const SessionRecord& record, const SessionRecord* before) {
  std::lock_guard lock(ordered_mutex_);
  if (!ordered_) return;
  auto& view = *ordered_;
  if (before != nullptr && record.created_at == before->created_at && record.project_id == before->project_id) {
    // Changed in place: its place and its project stay; a listing judges it
    // again where what it judges by may have changed.
    if (record.pr_number != before->pr_number) {
      if (auto at = std::ranges::find(view.records, &record); at != view.records.end()) {
        view.verdicts[static_cast<std::size_t>(at - view.records.begin())] = ShownVerdict::unknown;
      }
    }
    return;
  }
  const bool newest = view.records.empty() || view.records.back()->created_at <= record.created_at;
  if (before != nullptr || !newest) {
    // Moved in the order: the next reader works the view out again.
    ordered_.reset();
    return;
  }
  const auto [project, added] =
      view.project_places.try_emplace(record.project_id, static_cast<std::uint32_t>(view.project_ids.size()));
  if (added) {
    view.project_ids.push_back(record.project_id);
    view.verdict_keys.push_back(0);
  }
  // These four lists run in parallel by index, so they must grow together here and shrink together
  // in take_out_of_ordered_view.
  view.records.push_back(&record);
  view.short_ids.emplace_back();  // derived when a reader walks that far
  view.record_projects.push_back(project->second);
  view.verdicts.push_back(ShownVerdict::unknown);
}

void SessionManager::take_out_of_ordered_view(const SessionRecord& record) {
  std::lock_guard lock(ordered_mutex_);
  if (!ordered_) return;
  auto& view = *ordered_;
  auto at = std::ranges::find(view.records, &record);
  if (at == view.records.end()) return;
  const auto index = static_cast<std::size_t>(at - view.records.begin());
  view.records.erase(at);
  const auto offset = static_cast<std::ptrdiff_t>(index);
  view.short_ids.erase(view.short_ids.begin() + offset);
  view.record_projects.erase(view.record_projects.begin() + offset);
  view.verdicts.erase(view.verdicts.begin() + offset);
  // Short ids below this mark are ready, so taking one of them out moves the mark down: with 1024
  // ready, removing index 10 leaves 1023, while removing index 1500 changes nothing.
  if (const auto ready = view.short_ids_ready.load(); index < ready) view.short_ids_ready.store(ready - 1);
  // A project left without sessions stays listed: its readers find none.
}

namespace {

// A record's place in the list's order, with the head of its creation time
// beside it: sorting tens of thousands of records by the strings themselves
// spends its time fetching them.
struct OrderKey {
  std::array<char, 32> head{};
  const SessionRecord* record = nullptr;
  std::uint32_t project = 0;
};

OrderKey order_key(const SessionRecord& record) {
  OrderKey key;
  key.record = &record;
  std::memcpy(key.head.data(), record.created_at.data(), std::min(record.created_at.size(), key.head.size()));
  return key;
}

// Byte order of the creation times (a shorter head pads with NULs, which
// sort first, as a shorter string does).
bool earlier(const OrderKey& a, const OrderKey& b) {
  if (const int c = std::memcmp(a.head.data(), b.head.data(), a.head.size()); c != 0) return c < 0;
  // Equal heads settle it when both times fit in 32 bytes: the times are the same and neither is
  // earlier. With a longer one the rest may differ, so the full strings decide.
  if (a.record->created_at.size() <= a.head.size() && b.record->created_at.size() <= b.head.size()) return false;
  return a.record->created_at < b.record->created_at;
}

}  // namespace

// The caller holds sessions_mutex_, at least shared, because the map is read here and the view is
// used after ordered_mutex_ is released. Building under ordered_mutex_ makes readers that arrive
// together wait for one build instead of each sorting.
std::shared_ptr<SessionManager::OrderedView> SessionManager::ordered_view() const {
  std::lock_guard lock(ordered_mutex_);
  if (ordered_) return ordered_;
  auto view = std::make_shared<OrderedView>();
  std::vector<OrderKey> keys;
  keys.reserve(sessions_.size());
  for (const auto& [id, record] : sessions_) {
    keys.push_back(order_key(record));
    const auto [place, added] =
        view->project_places.try_emplace(record.project_id, static_cast<std::uint32_t>(view->project_ids.size()));
    if (added) view->project_ids.push_back(record.project_id);
    keys.back().project = place->second;
  }
  std::ranges::stable_sort(keys, earlier);
  view->records.reserve(keys.size());
  view->record_projects.reserve(keys.size());
  for (const auto& key : keys) {
    view->records.push_back(key.record);
    view->record_projects.push_back(key.project);
  }
  view->short_ids.resize(view->records.size());
  view->verdicts.resize(view->records.size(), ShownVerdict::unknown);
  view->verdict_keys.resize(view->project_ids.size(), 0);
  ordered_ = std::move(view);
  return ordered_;
}

void SessionManager::derive_short_ids(OrderedView& view, std::size_t count) {
  // In blocks: a walk takes the lock once per block, not once per record.
  constexpr std::size_t kBlock = 1024;
  std::lock_guard lock(view.short_ids_mutex);
  const std::size_t ready = view.short_ids_ready.load(std::memory_order_relaxed);
  // Derives a whole block, or up to `count` if that lies further, but not past the end: with 5000
  // records, 1024 ready and a count of 1025, the end is 2048.
  const std::size_t end = std::min(view.records.size(), std::max(count, ready + kBlock));
  for (std::size_t i = ready; i < end; ++i) {
    // Those of a project judged apart are derived already.
    if (view.short_ids[i].empty()) view.short_ids[i] = session_short_id(view.records[i]->id);
  }
  // The release store pairs with the readers' acquire loads: whoever sees the new mark also sees
  // the strings written before it, and reads them without short_ids_mutex. Entries below the mark
  // must therefore not be written while readers are about.
  if (end > ready) view.short_ids_ready.store(end, std::memory_order_release);
}

void SessionManager::visit_session_states(
    const std::function<bool(const SessionRecord&, std::string_view short_id)>& visit) const {
  // Held through the whole walk, so `visit` must not put, update or remove a session: that would
  // wait for this very lock. What `visit` is given refers into the map and the view, so it must
  // copy what it wants to keep.
  std::shared_lock lock(sessions_mutex_);
  const auto view = ordered_view();
  for (std::size_t i = 0; i < view->records.size(); ++i) {
    if (i >= view->short_ids_ready.load(std::memory_order_acquire)) derive_short_ids(*view, i + 1);
    if (!visit(*view->records[i], view->short_ids[i])) return;
  }
}

// Gives `visit` one page of the shown sessions in order, judging those without a kept verdict on
// the way. True means that the walk reached its end or the limit, or that `visit` ended it; false,
// that `judge` said stop or too many judgements would be needed. After a stop, some sessions may
// already have been visited.
bool SessionManager::visit_shown_session_states(const ShownWalk& walk) const {
  std::shared_lock lock(sessions_mutex_);
  const auto view = ordered_view();
  // Held to the end of the walk, callbacks included, so none of them may start another shown walk
  // or judge_project_records.
  std::lock_guard judging(view->verdicts_mutex);
  // A project whose key changed (or that keeps none) has its records judged
  // again.
  std::vector<std::uint64_t> keys(view->project_ids.size());
  std::vector<char> stale(view->project_ids.size(), 0);
  bool any_stale = false;
  for (std::size_t p = 0; p < keys.size(); ++p) {
    keys[p] = walk.project_key(view->project_ids[p]);
    if (keys[p] == 0 || keys[p] != view->verdict_keys[p]) {
      stale[p] = 1;
      any_stale = true;
    }
  }
  if (any_stale) {
    for (std::size_t i = 0; i < view->verdicts.size(); ++i) {
      if (stale[view->record_projects[i]] != 0) view->verdicts[i] = ShownVerdict::unknown;
    }
  }
  // The new keys are stored before any judging: records still unknown are judged when a walk
  // reaches them.
  view->verdict_keys = keys;
  auto short_id = [&view](std::size_t i) -> std::string_view {
    if (i >= view->short_ids_ready.load(std::memory_order_acquire)) derive_short_ids(*view, i + 1);
    return view->short_ids[i];
  };
  if (walk.unkept_judgements != SIZE_MAX && !walk.matches && walk.limit != SIZE_MAX) {
    // Every record not judged yet that lies before the page is full must be
    // judged, however many of them prove hidden.
    const std::size_t reach = walk.offset > SIZE_MAX - walk.limit ? SIZE_MAX : walk.offset + walk.limit;
    std::size_t reached = 0;
    std::size_t must = 0;
    // An unknown record counts as if it were shown, which gives the fewest records the page can
    // need. With offset 100 and limit 50 the loop ends at 150 reached; with a cap of 20 it gives
    // up at the 21st unknown record whose project has key 0. Those of other projects do not count
    // against the cap, as their verdicts can be kept.
    for (std::size_t i = 0; i < view->verdicts.size() && reached < reach; ++i) {
      const ShownVerdict verdict = view->verdicts[i];
      if (verdict == ShownVerdict::unknown) {
        if (keys[view->record_projects[i]] == 0 && ++must > walk.unkept_judgements) return false;
        ++reached;
      } else if (verdict == ShownVerdict::shown) {
        ++reached;
      }
    }
  }
  std::size_t counted = 0;
  std::size_t visited = 0;
  for (std::size_t i = 0; i < view->records.size() && visited < walk.limit; ++i) {
    const SessionRecord& record = *view->records[i];
    // A search asks only of the records it matches.
    if (walk.matches && !walk.matches(record, short_id(i))) continue;
    ShownVerdict verdict = view->verdicts[i];
    if (verdict == ShownVerdict::unknown) {
      verdict = walk.judge(record, short_id(i));
      if (verdict == ShownVerdict::stop) return false;
      // Shown and hidden are kept for later walks when the project has a key; another verdict
      // holds for this walk alone and leaves the record unknown.
      const bool lasting = verdict == ShownVerdict::shown || verdict == ShownVerdict::hidden;
      if (lasting && keys[view->record_projects[i]] != 0) view->verdicts[i] = verdict;
    }
    if (verdict != ShownVerdict::shown && verdict != ShownVerdict::shown_once) continue;
    if (counted++ < walk.offset) continue;
    ++visited;
    if (!walk.visit(record, short_id(i), verdict)) return true;
  }
  return true;
}

// Judges one project ahead of a listing, so that a walk with the same key finds its verdicts. The
// judging runs without verdicts_mutex, which lets threads work on different projects at once; the
// results are gathered aside and stored together. With key 0 nothing could be kept, so nothing is
// judged.
void SessionManager::judge_project_records(
    std::string_view project_id, std::uint64_t key,
    const std::function<ShownVerdict(const SessionRecord&, std::string_view short_id)>& judge) const {
  if (key == 0) return;
  std::shared_lock lock(sessions_mutex_);
  const auto view = ordered_view();
  const auto place = view->project_places.find(std::string(project_id));
  if (place == view->project_places.end()) return;
  const std::uint32_t project = place->second;
  {
    std::lock_guard judging(view->verdicts_mutex);
    if (view->verdict_keys[project] == key) return;
  }
  // The records of other projects are only stepped over: nothing of theirs
  // is touched, so the threads judging them do not wait on one another.
  const std::size_t ready = view->short_ids_ready.load(std::memory_order_acquire);
  std::vector<std::pair<std::size_t, ShownVerdict>> verdicts;
  std::vector<std::pair<std::size_t, std::string>> derived;
  for (std::size_t i = 0; i < view->records.size(); ++i) {
    if (view->record_projects[i] != project) continue;
    std::string own;
    if (i >= ready) own = session_short_id(view->records[i]->id);
    ShownVerdict verdict = judge(*view->records[i], i < ready ? std::string_view(view->short_ids[i]) : own);
    // What holds only this once is asked again by the walk.
    if (verdict != ShownVerdict::shown && verdict != ShownVerdict::hidden) verdict = ShownVerdict::unknown;
    verdicts.emplace_back(i, verdict);
    if (!own.empty()) derived.emplace_back(i, std::move(own));
  }
  {
    std::lock_guard judging(view->verdicts_mutex);
    // Checked again, as another thread may have stored this key while the lock was free; its
    // verdicts then stand.
    if (view->verdict_keys[project] != key) {
      for (const auto& [i, verdict] : verdicts) view->verdicts[i] = verdict;
      view->verdict_keys[project] = key;
    }
  }
  std::lock_guard deriving(view->short_ids_mutex);
  const std::size_t now_ready = view->short_ids_ready.load(std::memory_order_relaxed);
  for (auto& [i, id] : derived) {
    // The mark may have moved since `ready` was read. Ids below it are read without the lock, so
    // they are left alone, as are those another thread has filled in.
    if (i >= now_ready && view->short_ids[i].empty()) view->short_ids[i] = std::move(id);
  }
}

std::vector<std::string> SessionManager::session_project_ids() const {
  std::shared_lock lock(sessions_mutex_);
  return ordered_view()->project_ids;
}

std::vector<SessionRecord> SessionManager::list_project_session_states(std::string_view project_id) const {
  std::vector<SessionRecord> records;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, record] : sessions_) {
      if (record.project_id == project_id) records.push_back(record);
    }
  }
  std::ranges::stable_sort(records, {}, &SessionRecord::created_at);
  return records;
}

void SessionManager::put_session(SessionRecord record) {
  std::unique_lock lock(sessions_mutex_);
  std::string key = record.id;
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    it = sessions_.emplace(std::move(key), std::move(record)).first;
    place_in_ordered_view(it->second, nullptr);
    return;
  }
  // Assigning into the existing entry keeps the record's address, which the view points at; the
  // old content is set aside for the comparison.
  const SessionRecord before = std::exchange(it->second, std::move(record));
  place_in_ordered_view(it->second, &before);
}

// `change` works on the stored record under the exclusive lock, so it must not call the manager's
// session methods.
bool SessionManager::update_session(std::string_view session_id, const std::function<void(SessionRecord&)>& change) {
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return false;
  const SessionRecord before = it->second;
  change(it->second);
  // Undoes a change of the id, which must stay equal to the map's key.
  it->second.id = it->first;
  place_in_ordered_view(it->second, &before);
  return true;
}

bool SessionManager::remove_session(std::string_view session_id) {
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return false;
  // Must come before the erase: the view finds the record by its address and would otherwise keep
  // a pointer to a destroyed one.
  take_out_of_ordered_view(it->second);
  sessions_.erase(it);
  return true;
}

void SessionManager::set_app_handle(std::shared_ptr<events::EventEmitter> app) {
  std::unique_lock lock(app_mutex_);
  app_ = std::move(app);
}

void SessionManager::set_new_session_servers_hook(ProjectServersHook hook) {
  std::unique_lock lock(app_mutex_);
  new_session_servers_ = std::move(hook);
}

void SessionManager::run_new_session_servers_hook(const std::string& project_id) const {
  ProjectServersHook hook;
  {
    std::shared_lock lock(app_mutex_);
    // Copied out so that the hook runs without app_mutex_: a slow one holds up nobody here, and
    // one that sets a new hook does not deadlock.
    hook = new_session_servers_;
  }
  if (hook) hook(project_id);
}

// Returns the emitter last given to set_app_handle, and nothing of the sessions.
std::shared_ptr<events::EventEmitter> SessionManager::get_session_snapshot() const {
  std::shared_lock lock(app_mutex_);
  return app_;
}

std::shared_ptr<std::mutex> SessionManager::get_keyed_creation_lock(std::string_view key) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = creation_locks_[std::string(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<runtime::WriterPreferringSharedMutex> SessionManager::get_keyed_shared_lock(std::string_view key) {
  std::lock_guard lock(locks_mutex_);
  // Kept in a map of its own: the same key here and in get_keyed_creation_lock gives two unrelated
  // locks.
  auto& slot = shared_locks_[std::string(key)];
  if (!slot) slot = std::make_shared<runtime::WriterPreferringSharedMutex>();
  return slot;
}

void SessionManager::register_agent_connection(std::string agent_config_id, std::string agent_type) {
  std::unique_lock lock(agents_mutex_);
  agent_types_.insert_or_assign(std::move(agent_config_id), std::move(agent_type));
}

std::optional<std::string> SessionManager::agent_type_of(std::string_view agent_config_id) const {
  std::shared_lock lock(agents_mutex_);
  auto it = agent_types_.find(std::string(agent_config_id));
  if (it == agent_types_.end()) return std::nullopt;
  return it->second;
}

bool SessionManager::agent_connection_available(std::string_view agent_config_id,
                                                std::string_view agent_type) const {
  std::shared_lock lock(agents_mutex_);
  // A config id that is not registered still passes when a registered agent has the same type.
  if (agent_types_.contains(std::string(agent_config_id))) return true;
  return std::ranges::any_of(agent_types_, [&](const auto& entry) { return entry.second == agent_type; });
}

SessionRecord session_record_from_row(const db::OpenSessionRow& row) {
  SessionRecord r;
  r.id = row.id;
  r.cli_session_id = row.cli_session_id.value_or(std::string());
  r.agent_config_id = row.agent_config_id;
  r.agent_type = row.agent_type;
  r.environment_id = row.environment_id.value_or(std::string());
  r.project_id = row.project_id;
  r.status = db::session_status_from_stored(row.status);
  r.model = row.model;
  r.title = row.title;
  r.branch_strategy_name = row.branch_strategy_name;
  r.subdomain = row.subdomain;
  r.assigned_port = row.assigned_port;
  r.domain_active = row.domain_active;
  r.branch_name = row.branch_name;
  r.base_branch = row.base_branch;
  r.pr_url = row.pr_url;
  r.pr_number = row.pr_number;
  r.pr_state = row.pr_state;
  r.issue_id = row.issue_id;
  r.issue_url = row.issue_url;
  r.issue_title = row.issue_title;
  r.issue_tracker_type = row.issue_tracker_type;
  r.sandboxed = row.sandboxed;
  r.created_at = row.created_at;
  return r;
}

Result<std::size_t> load_persisted_sessions(SessionManager& manager) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  // One row that does not read hides only its own session.
  auto rows = db::fetch_open_session_rows(*db->pool, [](const std::string& id, const std::string& failure) {
    spdlog::warn("Skipping session {}: its row does not read: {}", id, failure);
  });
  if (!rows) return fail(rows.error());
  // The rows come oldest first, so the list's ordered view, worked out now
  // while it is small, is kept up to date by each put (each one newest)
  // instead of sorting them all for the first page a user asks for.
  (void)manager.session_project_ids();
  std::size_t loaded = 0;
  for (const auto& row : *rows) {
    SessionRecord record = session_record_from_row(row);
    // A row without an agent type takes it from its agent config, which must have been registered
    // before this load. A session whose type stays unknown is skipped and not counted: five rows
    // with one such give 4.
    if (record.agent_type.empty()) {
      auto resolved = manager.agent_type_of(record.agent_config_id);
      if (!resolved) {
        spdlog::warn("Skipping session {}: its agent type cannot be resolved", record.id);
        continue;
      }
      record.agent_type = std::move(*resolved);
    }
    manager.put_session(std::move(record));
    ++loaded;
  }
  return loaded;
}

}  // namespace quaverlin::session_registry

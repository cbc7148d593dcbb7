#include "session_commands/session_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "files/file_stamp.hpp"
#include "files/stamp_cache.hpp"
#include "files/read_file.hpp"
#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/session_launch.hpp"
#include "session_registry/folder_changes.hpp"
#include "session_registry/session_search.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/agent_state.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;
using session_registry::SessionResponse;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::session_response"); }

// Room past a listing's text for what a reply puts around it (its id, the
// result's key, the closing brace), so that it is put in place, not copied.
constexpr std::size_t kReplyEnvelope = 64;

std::optional<std::string> environment_worktree(const db::Pool& pool, const std::string& environment_id) {
  if (environment_id.empty()) return std::nullopt;
  auto row = db::fetch_environment(pool, environment_id);
  if (!row) return std::nullopt;
  return row->worktree_path;
}

std::optional<std::string> existing_worktree(const fs::path& home, const std::string& session_id) {
  const fs::path path = substrate::worktree::session_worktree_dir(home, session_registry::session_short_id(session_id));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return path.string();
}

// An answer that depends on more than the files it is kept under: whether
// what it read besides them is settled enough to keep it, and whether it
// still holds when asked again at `asked` (watching what it depends on from
// then on, when `watch`, so that the next asking finds out sooner).
template <class T>
concept WatchesMore = requires(const T& answer, std::int64_t before, bool watch,
                               std::chrono::steady_clock::time_point asked) {
  { answer.settled(before) } -> std::same_as<bool>;
  { answer.holds(watch, asked) } -> std::same_as<bool>;
};

// Answers worked out from a repository, kept between listings while the
// files (and folders, by their times) they were read from keep their stamps
// (files::StampCache: an answer read while one of them was younger than a
// second is not kept; when full, the answer asked for longest ago makes
// room for a new one).
template <class T>
using KeptAnswers = files::StampCache<std::shared_ptr<const T>>;

// Each of `paths` watched by its stamp, folders by their times.
std::vector<files::WatchedPath> watched_by_times(std::initializer_list<fs::path> paths) {
  std::vector<files::WatchedPath> watched;
  watched.reserve(paths.size());
  for (const auto& path : paths) watched.push_back({path, false, true});
  return watched;
}

// The answer kept under `key` while its files keep their stamps (and what
// else it depends on holds when asked at `asked`), else none.
template <class T>
std::shared_ptr<const T> kept_answer(KeptAnswers<T>& kept, const std::string& key, [[maybe_unused]] bool watch,
                                     [[maybe_unused]] std::chrono::steady_clock::time_point asked) {
  auto entry = kept.find_current(key);
  if (!entry) return nullptr;
  // What else it depends on is looked at outside the cache's lock: the
  // other answers are not held up by it.
  if constexpr (WatchesMore<T>) {
    if (!entry->value->holds(watch, asked)) return nullptr;
  }
  return entry->value;
}

// The answer kept, else the one `read` gives (kept if it may be). One
// asked at `asked` holds without a look beyond its stamps when it was read
// since.
template <class T, class Read>
std::shared_ptr<const T> kept_or_read(KeptAnswers<T>& kept, const std::string& key,
                                      const std::vector<files::WatchedPath>& watched, Read&& read,
                                      std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now()) {
  const auto read_from = std::chrono::system_clock::now();
  if (auto answer = kept_answer(kept, key, false, asked)) return answer;
  // The stamps are taken before what they guard is read, so that a change
  // during the read (a folder gone meanwhile too) shows at the next look.
  auto stamped = files::settled_stamps(watched, read_from);
  std::shared_ptr<const T> answer = read();
  run_launch_hook(LaunchPoint::listing_read, key);
  bool settled = stamped.has_value();
  if constexpr (WatchesMore<T>) settled = settled && answer->settled(files::settled_before(read_from));
  if (settled) kept.keep(key, std::move(*stamped), answer);
  return answer;
}

// How many projects' answers are kept.
constexpr std::size_t kKeptProjects = 1024;

// An open folder, closed when it goes.
class OpenFolder {
 public:
  explicit OpenFolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A project's live sessions by their short ids, with a serial of their own
// (no two readings share one): the registry keeps what a listing judged of
// a project's sessions while their names keep their serial. Beside the
// folders the names are kept under, each session's meta ref is stamped (or
// found missing): one removed or written again in a session folder that
// stays, holding the session's other refs, changes nothing above that
// folder. Those stamps are looked at again only after a change in one of
// the session folders (they are watched from the first time the names are
// asked again).
struct SessionNames {
  // Looked up by the short ids a walk hands over, without a copy of each.
  struct SidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sid) const noexcept { return std::hash<std::string_view>{}(sid); }
  };
  std::unordered_set<std::string, SidHash, std::equal_to<>> sids;
  std::uint64_t serial = 0;
  // When the reading began: what a caller asks for after it began needs no
  // look at the session folders.
  std::chrono::steady_clock::time_point read_at;
  fs::path sessions;
  // Each session folder's name and its meta ref's stamp.
  std::vector<std::pair<std::string, files::FileStamp>> folders;

  [[nodiscard]] bool settled(std::int64_t before) const {
    return std::ranges::all_of(folders, [before](const auto& folder) { return files::settled(folder.second, before); });
  }

  [[nodiscard]] bool holds(bool watch, std::chrono::steady_clock::time_point asked) const {
    if (read_at >= asked) return true;
    std::lock_guard lock(watching_);
    std::vector<fs::path> metas;
    return session_registry::holds_unless_changed(
        session_registry::folder_changes(), serial, unchanged_since_, watch,
        [&] {
          metas.reserve(folders.size());
          for (const auto& [name, stamp] : folders) metas.push_back(sessions / name / "meta");
          return std::span<const fs::path>(metas);
        },
        [this] { return as_stamped(); });
  }

 private:
  [[nodiscard]] bool as_stamped() const {
    const OpenFolder folder(sessions);
    if (folder.fd() < 0 && !folders.empty()) return false;
    return std::ranges::all_of(folders, [&folder](const auto& entry) {
      return substrate::loose_ref_at(folder.fd(), entry.first + "/meta").value_or(files::FileStamp{}) == entry.second;
    });
  }

  mutable std::mutex watching_;
  mutable std::uint64_t unchanged_since_ = 0;
};
static_assert(WatchesMore<SessionNames>);

std::uint64_t next_names_serial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

KeptAnswers<SessionNames>& kept_session_names() {
  static KeptAnswers<SessionNames> kept(kKeptProjects);
  return kept;
}

// The sessions of a repository whose meta ref is live but whose metadata
// did not load when a listing read it. Such a session is invisible, so it
// counts toward no page: a walk asks each of them again (their metadata
// may load since, an object fetched meanwhile), while the project's other
// sessions are judged by their names alone. The walk keeps its verdicts on
// the project's records under `key`, a serial of its own for these names
// and these sessions, so that what a walk judged while one of them was
// taken for shown is judged again.
struct UnreadableMetas {
  std::uint64_t names_serial = 0;  // of the names they were kept for (0 for none)
  std::uint64_t key = 0;
  std::unordered_set<std::string, SessionNames::SidHash, std::equal_to<>> sids;
};

struct KeptUnreadableMetas {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const UnreadableMetas>> by_common;
};

KeptUnreadableMetas& kept_unreadable_metas() {
  static KeptUnreadableMetas kept;
  return kept;
}

// Under the kept set's lock: `sids` kept for `common` (those `names` still
// call live, when given), under a new key; none once empty.
std::shared_ptr<const UnreadableMetas> keep_unreadable_locked(
    KeptUnreadableMetas& kept, const std::string& common, const SessionNames* names,
    std::unordered_set<std::string, SessionNames::SidHash, std::equal_to<>> sids) {
  if (names != nullptr) std::erase_if(sids, [names](const std::string& sid) { return !names->sids.contains(sid); });
  if (sids.empty()) {
    kept.by_common.erase(common);
    return nullptr;
  }
  auto entry = std::make_shared<UnreadableMetas>();
  entry->names_serial = names != nullptr ? names->serial : 0;
  entry->key = next_names_serial();
  entry->sids = std::move(sids);
  kept.by_common.insert_or_assign(common, entry);
  return entry;
}

// The unreadable sessions kept for `common`, keyed for `names` when given
// (none of those the names no longer call live).
std::shared_ptr<const UnreadableMetas> unreadable_metas(const char* common, const SessionNames* names) {
  if (common == nullptr) return nullptr;
  auto& kept = kept_unreadable_metas();
  std::lock_guard lock(kept.mutex);
  const auto found = kept.by_common.find(common);
  if (found == kept.by_common.end()) return nullptr;
  if (names == nullptr || found->second->names_serial == names->serial) return found->second;
  return keep_unreadable_locked(kept, common, names, found->second->sids);
}

// The unreadable sessions kept for `common` once `sid`'s metadata was found
// unreadable (or, with `unreadable` false, loading again).
std::shared_ptr<const UnreadableMetas> note_meta_readability(const char* common, const SessionNames* names,
                                                             const std::string& sid, bool unreadable) {
  if (common == nullptr) return nullptr;
  auto& kept = kept_unreadable_metas();
  std::lock_guard lock(kept.mutex);
  const auto found = kept.by_common.find(common);
  const auto* current = found == kept.by_common.end() ? nullptr : found->second.get();
  const bool keyed = current != nullptr && (names == nullptr || current->names_serial == names->serial);
  if (keyed && current->sids.contains(sid) == unreadable) return found->second;
  if (current == nullptr && !unreadable) return nullptr;
  auto sids = current != nullptr ? current->sids : decltype(UnreadableMetas::sids){};
  if (unreadable) {
    sids.insert(sid);
  } else {
    sids.erase(sid);
  }
  return keep_unreadable_locked(kept, common, names, std::move(sids));
}

// Each project's live sessions, kept while the folders the names live in (a
// new session's folder, a tombstone) and the packed refs are as they were
// (and each session's meta ref, as the names tell): listing the names of
// many loose refs looks at a file per session.
std::vector<files::WatchedPath> session_names_files(const fs::path& common) {
  return watched_by_times(
      {common / "refs" / "quaverlin" / "sessions", common / "refs" / "quaverlin" / "deleted", common / "packed-refs"});
}

// One lock per repository whose names are being read, so that a listing
// that needs them while the start-up's reading ahead is at them waits for
// that reading instead of doing it again beside it.
std::shared_ptr<std::mutex> names_reading_lock(const std::string& common) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(mutex);
  auto& slot = locks[common];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// A project's live session names as the substrate tells them, one look at
// each session's meta ref and no more (where none are packed).
std::shared_ptr<const SessionNames> read_live_session_names(const fs::path& common) {
  auto names = std::make_shared<SessionNames>();
  names->serial = next_names_serial();
  names->read_at = std::chrono::steady_clock::now();
  names->sessions = common / "refs" / "quaverlin" / "sessions";
  if (auto sids = substrate::live_session_sids_in(common, &names->folders)) {
    names->sids.insert(std::make_move_iterator(sids->begin()), std::make_move_iterator(sids->end()));
  }
  return names;
}

// A project's live session names, handed to `judge` before another reader
// of them gets them. Names another caller began reading since `asked` (this
// one waiting for them) are as new as this one's own reading would be.
std::shared_ptr<const SessionNames> live_session_names(git_repository* repo, std::chrono::steady_clock::time_point asked,
                                                       const std::function<void(const SessionNames&)>& judge) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) {
    // No common folder to read names from: none.
    auto names = std::make_shared<SessionNames>();
    names->serial = next_names_serial();
    judge(*names);
    return names;
  }
  const auto reading = names_reading_lock(common);
  std::lock_guard lock(*reading);
  auto names = kept_or_read(
      kept_session_names(), common, session_names_files(common),
      [common] { return read_live_session_names(common); }, asked);
  judge(*names);
  return names;
}

// The names kept from an earlier listing, while they still hold.
std::shared_ptr<const SessionNames> kept_live_session_names(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return nullptr;
  return kept_answer(kept_session_names(), common, true, std::chrono::steady_clock::now());
}

// What a listing tells of every session of a project: its development and
// production branches and how it integrates.
using ProjectFacts = session_registry::ProjectBranchFacts;

KeptAnswers<ProjectFacts>& kept_project_facts() {
  static KeptAnswers<ProjectFacts> kept(kKeptProjects);
  return kept;
}

// A project's facts, kept while its configuration (the working folder's
// document, the configuration branch) and the folders that tell which
// branches exist are as they were: working them out opens the repository
// and reads the configuration twice.
std::shared_ptr<const ProjectFacts> project_facts(const std::string& project_path, git_repository* repo) {
  auto read = [&project_path, repo] {
    return std::make_shared<const ProjectFacts>(session_registry::project_branch_facts(project_path, repo));
  };
  const char* common = repo != nullptr ? git_repository_commondir(repo) : nullptr;
  if (common == nullptr) return read();
  const fs::path dir(common);
  const fs::path project(project_path);
  return kept_or_read(kept_project_facts(), project_path,
                      watched_by_times({project / ".zorv", project / ".zorv" / "project.yaml",
                                        dir / std::string(projects::kConfigRef), dir / "refs" / "heads",
                                        dir / "refs" / "remotes", dir / "refs" / "remotes" / "origin",
                                        dir / "packed-refs"}),
                      read);
}

// A project as a listing reads it: its repository, the sessions its refs
// keep alive (by their names alone), and its facts once a shown session
// needs them.
struct ListedProject {
  std::optional<environment::Repository> repository;
  std::optional<std::string> path;
  std::shared_ptr<const SessionNames> sids;
  // Those of its live sessions whose metadata did not load, when any.
  std::shared_ptr<const UnreadableMetas> unreadable;
  std::optional<session_registry::ProjectListContext> context;
};

// The key a walk keeps its verdicts on a project's records under: that of
// its names, or of its names and its unreadable sessions; 0 (none kept)
// without names.
std::uint64_t listing_key(const SessionNames* names, const UnreadableMetas* unreadable) {
  if (names == nullptr) return 0;
  if (unreadable != nullptr && unreadable->names_serial == names->serial) return unreadable->key;
  return names->serial;
}

// Whether `short_id` is one of the project's live sessions whose metadata
// did not load when last read.
bool was_unreadable(const ListedProject& project, std::string_view short_id) {
  return project.unreadable && project.unreadable->sids.contains(short_id);
}

// A session the list shows, by its id, its project, and whether its meta
// ref holds metadata (a pull-request review shows without).
struct ShownSession {
  std::string id;
  ListedProject* project = nullptr;
  bool has_meta = false;
};

using ListedProjects = std::unordered_map<std::string, ListedProject>;

// How many projects' names are read at once: reading them is mostly one
// look at a file per session, which several threads (each on its own
// project's folders) do side by side.
constexpr std::size_t kNameReaders = 8;

// What a project's names tell of one of its records: shown or hidden while
// the names hold; unknown for a pull-request review without a meta ref,
// whose review ref is asked on every walk (nothing watched tells when it
// goes), and for a session whose metadata did not load (among
// `unreadable`), whose metadata is read again on every walk.
session_registry::ShownVerdict verdict_by_names(const SessionNames& names, const UnreadableMetas* unreadable,
                                                const db::SessionRecord& entry, std::string_view short_id) {
  if (names.sids.contains(short_id)) {
    if (unreadable != nullptr && unreadable->sids.contains(short_id)) return session_registry::ShownVerdict::unknown;
    return session_registry::ShownVerdict::shown;
  }
  return entry.pr_number ? session_registry::ShownVerdict::unknown : session_registry::ShownVerdict::hidden;
}

// Every project's names as they were when the listing was `asked` or later,
// read in full where no earlier listing kept them, until `stop` fires. Each
// reader then judges that project's records by them, so that the walk after
// it finds them judged.
void read_session_names(const session_registry::SessionManager& manager, ListedProjects& projects,
                        std::chrono::steady_clock::time_point asked, std::stop_token stop = {}) {
  std::vector<std::pair<const std::string*, ListedProject*>> missing;
  for (auto& [id, project] : projects) {
    if (!project.sids && project.repository) missing.emplace_back(&id, &project);
  }
  std::atomic<std::size_t> next{0};
  auto read = [&] {
    while (!stop.stop_requested()) {
      const std::size_t i = next++;
      if (i >= missing.size()) return;
      auto& [id, project] = missing[i];
      git_repository* repo = project->repository->get();
      project->sids = live_session_names(repo, asked, [&](const SessionNames& names) {
        project->unreadable = unreadable_metas(git_repository_commondir(repo), &names);
        const UnreadableMetas* unreadable = project->unreadable.get();
        manager.judge_project_records(*id, listing_key(&names, unreadable),
                                      [&names, unreadable](const db::SessionRecord& entry, std::string_view sid) {
                                        return verdict_by_names(names, unreadable, entry, sid);
                                      });
      });
    }
  };
  const std::size_t readers = std::min(missing.size(), kNameReaders);
  if (readers <= 1) return read();
  std::vector<std::jthread> helpers;
  for (std::size_t r = 1; r < readers; ++r) helpers.emplace_back(read);
  read();
}

// The projects that hold sessions, with the names an earlier listing kept
// (all of them for the whole list).
ListedProjects listed_projects(const session_registry::SessionManager& manager, const db::Pool& pool, bool whole,
                               std::chrono::steady_clock::time_point asked) {
  ListedProjects projects;
  for (const auto& project_id : manager.session_project_ids()) {
    ListedProject live;
    if (auto row = db::fetch_project(pool, project_id); row && !row->path.empty()) {
      live.path = row->path;
      if (auto repository = environment::open_repository(row->path)) {
        live.sids = kept_live_session_names(repository->get());
        live.unreadable = unreadable_metas(git_repository_commondir(repository->get()), live.sids.get());
        live.repository.emplace(std::move(*repository));
      }
    }
    projects.emplace(project_id, std::move(live));
  }
  if (whole) read_session_names(manager, projects, asked);
  return projects;
}

// A page near the start of the list after start-up, or after a project's
// sessions changed, looks up so many sessions one at a time (two ref
// look-ups each) rather than list every name of their projects first.
constexpr std::size_t kSingleLookups = 256;

// The sessions of a page (or of the whole list): whether a session is shown
// is told by its meta ref (or, for a pull-request review, by its review
// ref), so only ids are kept here; the records are copied and the metadata
// read later, however far down the page lies. What the names of a project
// told is kept by the registry while they stay the same, so a page asked
// again skips the sessions before it without asking. A project whose names
// no earlier listing kept is asked session by session while few are asked;
// past that the walk gives up (none) so that the names are read in full
// outside the registry's lock, never under it, and the walk taken again.
std::optional<std::vector<ShownSession>> shown_sessions(const session_registry::SessionManager& manager,
                                                        const SessionPage& page, ListedProjects& projects,
                                                        const std::string& folded_query, bool may_give_up = true) {
  using session_registry::ShownVerdict;
  std::vector<ShownSession> out;
  std::size_t lookups = 0;
  const std::size_t limit = page.limit.value_or(std::numeric_limits<std::size_t>::max());
  if (limit == 0) return out;
  // The project a record was judged under, looked up once per run of
  // records of one project.
  ListedProject* last = nullptr;
  const std::string* last_id = nullptr;
  auto project_of = [&](const db::SessionRecord& entry) -> ListedProject* {
    if (last_id != nullptr && *last_id == entry.project_id) return last;
    auto found = projects.find(entry.project_id);
    last = found == projects.end() ? nullptr : &found->second;
    last_id = found == projects.end() ? nullptr : &found->first;
    return last;
  };
  session_registry::ShownWalk walk;
  walk.offset = page.offset;
  walk.limit = limit;
  if (may_give_up) walk.unkept_judgements = kSingleLookups;
  walk.project_key = [&](std::string_view project_id) -> std::uint64_t {
    auto found = projects.find(std::string(project_id));
    return found != projects.end() ? listing_key(found->second.sids.get(), found->second.unreadable.get()) : 0;
  };
  // The sessions whose metadata did not load before and loads now: shown
  // this once, with their metadata.
  std::unordered_set<std::string, SessionNames::SidHash, std::equal_to<>> loading_again;
  auto judge_unreadable = [&](const ListedProject& live, std::string_view short_id) {
    if (!live.repository || !substrate::load_session_meta(live.repository->get(), short_id)) {
      return ShownVerdict::hidden_once;
    }
    loading_again.emplace(short_id);
    return ShownVerdict::shown_once;
  };
  walk.judge = [&](const db::SessionRecord& entry, std::string_view short_id) {
    auto* live = project_of(entry);
    if (live == nullptr) return ShownVerdict::hidden_once;  // registered since the projects were read
    if (live->sids) {
      const auto verdict = verdict_by_names(*live->sids, live->unreadable.get(), entry, short_id);
      if (verdict != ShownVerdict::unknown) return verdict;
      if (live->sids->sids.contains(short_id)) return judge_unreadable(*live, short_id);
    } else if (live->repository) {
      if (may_give_up && ++lookups > kSingleLookups) return ShownVerdict::stop;
      if (substrate::is_live_session(live->repository->get(), std::string(short_id))) {
        return was_unreadable(*live, short_id) ? judge_unreadable(*live, short_id) : ShownVerdict::shown;
      }
    }
    // A review's ref is asked on every walk: nothing watched tells when it goes.
    if (!entry.pr_number) return ShownVerdict::hidden;
    return live->path && is_review_only_session(*live->path, entry.id) ? ShownVerdict::shown_once
                                                                        : ShownVerdict::hidden_once;
  };
  if (!folded_query.empty()) {
    walk.matches = [&](const db::SessionRecord& entry, std::string_view short_id) {
      return session_registry::session_matches_search(entry, short_id, folded_query);
    };
  }
  walk.visit = [&](const db::SessionRecord& entry, std::string_view short_id, ShownVerdict verdict) {
    const bool has_meta =
        verdict == ShownVerdict::shown || (verdict == ShownVerdict::shown_once && loading_again.contains(short_id));
    if (auto* live = project_of(entry)) out.push_back(ShownSession{entry.id, live, has_meta});
    return true;
  };
  if (!manager.visit_shown_session_states(walk)) return std::nullopt;
  return out;
}

// How many shown sessions' metadata are read before their responses are
// built: each project's share of a batch is read in one pass, after which
// what its repository keeps (objects, pack mappings) is let go, so that one
// project's at a time is held, beside the batch's metadata.
constexpr std::size_t kMetaBatch = 1024;

// The metadata of shown[from, to), by project; none where it is unreadable
// (its session is left out) or where the session shows without.
std::vector<std::optional<substrate::SessionMeta>> read_meta_batch(const std::vector<ShownSession>& shown,
                                                                   std::size_t from, std::size_t to) {
  std::vector<std::optional<substrate::SessionMeta>> metas(to - from);
  std::vector<std::pair<ListedProject*, std::vector<std::size_t>>> by_project;
  for (std::size_t i = from; i < to; ++i) {
    if (!shown[i].has_meta) continue;
    auto group = std::ranges::find(by_project, shown[i].project, &decltype(by_project)::value_type::first);
    if (group == by_project.end()) group = by_project.insert(by_project.end(), {shown[i].project, {}});
    group->second.push_back(i);
  }
  for (auto& [project, indices] : by_project) {
    git_repository* repo = project->repository->get();
    for (const std::size_t i : indices) {
      const std::string sid = session_registry::session_short_id(shown[i].id);
      auto loaded = substrate::load_session_meta(repo, sid);
      if (!loaded) {
        log()->warn("substrate session meta {} unreadable while listing; skipping: {}", sid, loaded.error().message);
        continue;
      }
      metas[i - from] = std::move(*loaded);
    }
    (void)git_repository__cleanup(repo);
  }
  return metas;
}

// The sessions of shown[from, from + metas' size) whose metadata (`metas`)
// was not read, and whether any project's kept names were forgotten.
struct LeftOut {
  std::vector<std::string> ids;
  bool names_forgotten = false;
};

// Notes what the metadata read of shown[from, from + metas' size) told:
// a session named live whose metadata does not load is kept as unreadable
// (no walk counts it), and one kept so whose metadata loads again is let
// go. Where a session was named live but has no meta ref any more (its
// folder, holding the session's other refs, stayed as it was), the kept
// names of its project are forgotten.
LeftOut note_left_out(const std::vector<ShownSession>& shown, std::size_t from,
                      const std::vector<std::optional<substrate::SessionMeta>>& metas) {
  LeftOut left;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const ShownSession& session = shown[from + i];
    if (!session.has_meta || !session.project->repository) continue;
    ListedProject& project = *session.project;
    git_repository* repo = project.repository->get();
    const char* common = git_repository_commondir(repo);
    const std::string sid = session_registry::session_short_id(session.id);
    if (metas[i]) {
      if (was_unreadable(project, sid)) {
        project.unreadable = note_meta_readability(common, project.sids.get(), sid, false);
      }
      continue;
    }
    left.ids.push_back(session.id);
    if (substrate::is_live_session(repo, sid)) {
      project.unreadable = note_meta_readability(common, project.sids.get(), sid, true);
      continue;
    }
    if (common != nullptr) kept_session_names().forget(common);
    left.names_forgotten = true;
  }
  return left;
}

// Which of shown[from, to) have published, in one look-up rather than one
// per session (none when it cannot be read).
std::unordered_set<std::string> published_sessions(const db::Pool& pool, const std::vector<ShownSession>& shown,
                                                   std::size_t from, std::size_t to) {
  std::vector<std::string> ids;
  ids.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) ids.push_back(shown[i].id);
  auto published = db::fetch_published_session_ids(pool, ids);
  if (!published) {
    log()->warn("publish state unreadable while listing: {}", published.error().display());
    return {};
  }
  return std::move(*published);
}

// A shown session's response: `meta` is its metadata (none for a
// pull-request review shown without), `published_ids` those of its batch
// that have published. The project's facts are read once a session of it
// needs them.
SessionResponse listed_response(const app::AppState& state, const session_registry::SessionManager& manager,
                                const db::Pool& pool, const fs::path& home, ListedProject& project,
                                const db::SessionRecord& entry, const substrate::SessionMeta* meta,
                                const std::unordered_set<std::string>& published_ids) {
  if (!project.context && project.path) {
    auto facts = project_facts(*project.path, project.repository ? project.repository->get() : nullptr);
    session_registry::ProjectListContext context;
    context.project_path = *project.path;
    context.branches = facts->branches;
    context.integration_mode = facts->integration_mode;
    project.context = std::move(context);
  }
  session_registry::SessionResponseInputs inputs;
  inputs.agent_available = manager.agent_connection_available(entry.agent_config_id, entry.agent_type);
  inputs.pty_state = session_pty_state(state, entry.id);
  inputs.pty_exit = session_pty_exit(state, entry.id);
  inputs.worktree_status = "isolated";
  inputs.working_directory = existing_worktree(home, entry.id);
  inputs.worktree_path = environment_worktree(pool, entry.environment_id);
  if (project.context) {
    auto& context = *project.context;
    inputs.quarantined = session_registry::is_session_quarantined(context.branches, entry);
    const bool published = context.integration_mode == "pr" && !entry.pr_number && published_ids.contains(entry.id);
    inputs.closed = session_registry::is_session_closed_cached(entry, published, context);
  }
  auto response = session_registry::build_session_response(entry, meta, std::move(inputs), home);
  if (meta == nullptr) response.is_pr_only = true;
  return response;
}

// Each shown session's response, in the list's order, built one at a time
// and handed to `emit` (none is kept here); `begin` first learns how many
// may follow. A session whose metadata cannot be read is invisible: it is
// left out and counts toward no page. A page that a session left out (or a
// record removed since the walk) made short is walked on from the last
// session written, so that it holds `limit` sessions while the list goes on.
Result<void> visit_session_responses(app::AppState& state, const SessionPage& page,
                                     const std::function<void(std::size_t)>& begin,
                                     const std::function<void(const SessionResponse&)>& emit) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto& manager = **sessions;
  auto db = manager.try_database();
  const db::Pool* pool = db ? db->pool.get() : nullptr;
  if (pool == nullptr) {
    begin(0);
    return {};
  }
  const fs::path home = paths::quaverlin_home_dir();
  const std::string folded_query = session_registry::search_folded(page.query);
  ListedProjects projects;
  std::vector<ShownSession> shown;
  std::size_t walked = 0;
  std::size_t emitted = 0;
  // The sessions left out so far (their metadata not read, or their record
  // gone): one met again ends the page where it is, rather than walk on
  // past it again.
  std::unordered_set<std::string> left_out;
  bool read_projects = true;
  bool begun = false;
  bool walked_again = false;
  auto t1 = t0;
  for (std::size_t walk = 0;; ++walk) {
    // What began to be read since the listing was asked is new enough.
    const auto asked = walk == 0 ? t0 : Clock::now();
    if (read_projects) projects = listed_projects(manager, *pool, !page.limit, asked);
    // The page's sessions after those written already.
    SessionPage rest = page;
    rest.offset = page.offset + emitted;
    if (page.limit) rest.limit = *page.limit - emitted;
    auto walk_shown = shown_sessions(manager, rest, projects, folded_query);
    if (!walk_shown) {
      read_session_names(manager, projects, asked);
      walk_shown = shown_sessions(manager, rest, projects, folded_query, false);
    }
    shown = std::move(walk_shown).value_or(std::vector<ShownSession>{});
    auto metas = read_meta_batch(shown, 0, std::min(shown.size(), kMetaBatch));
    auto left = note_left_out(shown, 0, metas);
    // A page walked on names that no longer hold is walked once more on
    // names read again, before anything of it is written: it would
    // otherwise come short of the whole list's slice.
    if (page.limit && !begun && !walked_again && left.names_forgotten) {
      walked_again = true;
      continue;
    }
    if (!begun) {
      t1 = Clock::now();
      begin(shown.size());
      begun = true;
    }
    walked += shown.size();
    bool dropped = false;
    bool met_again = false;
    bool names_forgotten = false;
    for (std::size_t from = 0; from < shown.size(); from += kMetaBatch) {
      const std::size_t to = std::min(shown.size(), from + kMetaBatch);
      if (from > 0) {
        metas = read_meta_batch(shown, from, to);
        left = note_left_out(shown, from, metas);
      }
      names_forgotten = names_forgotten || left.names_forgotten;
      for (auto& id : left.ids) {
        dropped = true;
        if (!left_out.insert(std::move(id)).second) met_again = true;
      }
      const auto published_ids = published_sessions(*pool, shown, from, to);
      for (std::size_t i = from; i < to; ++i) {
        const auto& session = shown[i];
        auto& meta = metas[i - from];
        if (session.has_meta && !meta) continue;  // unreadable, or its meta ref gone
        auto entry = manager.get_session_state(session.id);
        if (!entry) {  // removed since the walk
          dropped = true;
          if (!left_out.insert(session.id).second) met_again = true;
          continue;
        }
        emit(listed_response(state, manager, *pool, home, *session.project, *entry, meta ? &*meta : nullptr,
                             published_ids));
        meta.reset();
        ++emitted;
      }
    }
    // The whole list was walked to its end. A page is walked on while it is
    // short of sessions left out, the records going on past it; the next
    // walk counts none of them (those left out are hidden, those removed
    // gone), on names read again where the names held a meta ref gone.
    if (!page.limit || emitted >= *page.limit || shown.size() < *rest.limit || !dropped || met_again) break;
    read_projects = names_forgotten;
  }
  const auto t2 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  if (ms(t0, t2) >= 250) {
    log()->info("list_sessions: shown={}, listed={}, projects={}, visibility_ms={}, response_ms={}, total_ms={}",
                walked, emitted, projects.size(), ms(t0, t1), ms(t1, t2), ms(t0, t2));
  }
  return {};
}

}  // namespace

std::optional<std::string> session_pty_state(const app::AppState& state, const std::string& session_id) {
  auto terminals = state.terminals();
  if (!terminals) return std::nullopt;
  return terminal::reported_agent_state(*terminals, session_id);
}

std::optional<session_registry::PtyExit> session_pty_exit(const app::AppState& state, const std::string& session_id) {
  auto terminals = state.terminals();
  if (!terminals) return std::nullopt;
  auto status = terminals->exit_status(session_id);
  if (!status) return std::nullopt;
  return session_registry::PtyExit{status->code, status->signal};
}

void read_listing_answers_ahead(app::AppState& state, std::stop_token stop) {
  auto sessions = state.sessions();
  if (!sessions) return;
  auto& manager = *sessions;
  auto db = manager.try_database();
  if (!db || !db->pool) return;
  const auto asked = std::chrono::steady_clock::now();
  auto projects = listed_projects(manager, *db->pool, false, asked);
  read_session_names(manager, projects, asked, stop);
  for (auto& [id, project] : projects) {
    if (stop.stop_requested()) return;
    if (project.path) (void)project_facts(*project.path, project.repository ? project.repository->get() : nullptr);
  }
  if (stop.stop_requested()) return;
  // One walk past every session judges each one (no git is asked: the names
  // are in hand) and derives their short ids, so that the first deep page
  // skips to its place.
  (void)shown_sessions(manager, SessionPage{std::numeric_limits<std::size_t>::max(), 1}, projects, {}, false);
  // The session folders are watched from here on, so that the listings
  // after it find the names holding without a look at every folder.
  for (auto& [id, project] : projects) {
    if (stop.stop_requested()) return;
    if (project.repository) (void)kept_live_session_names(project.repository->get());
  }
}

void forget_kept_listing_answers() {
  kept_session_names().clear();
  kept_project_facts().clear();
  auto& unreadable = kept_unreadable_metas();
  std::lock_guard lock(unreadable.mutex);
  unreadable.by_common.clear();
}

bool is_review_only_session(const fs::path& project_path, const std::string& session_id) {
  return session_registry::resolve_commit_oid(
             project_path, substrate::worktree::review_ref_name(session_registry::session_short_id(session_id)))
      .has_value();
}

Result<std::vector<SessionResponse>> list_session_responses(app::AppState& state, const SessionPage& page) {
  std::vector<SessionResponse> responses;
  auto visited = visit_session_responses(
      state, page, [&](std::size_t count) { responses.reserve(count); },
      [&](const SessionResponse& response) { responses.push_back(response); });
  if (!visited) return fail(visited.error());
  return responses;
}

Result<records::JsonText> list_sessions_text(app::AppState& state, const SessionPage& page) {
  records::JsonText out;
  std::size_t count = 0;
  auto visited = visit_session_responses(
      state, page, [&](std::size_t n) { count = n; },
      [&](const SessionResponse& response) {
        const bool first = out.text.empty();
        out.text += first ? '[' : ',';
        records::write_text(out.text, response);
        if (first && count > 1) {
          // Room for the rest at twice the first one's size, and for the
          // envelope the reply is put into: what is never written stays out
          // of resident memory, while growing the text would copy it whole.
          out.text.reserve(out.text.size() * count * 2 + kReplyEnvelope);
        }
      });
  if (!visited) return fail(visited.error());
  if (out.text.empty()) out.text += '[';
  out.text += ']';
  return out;
}

Result<std::optional<SessionResponse>> get_session_response(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto& manager = **sessions;
  auto entry = manager.get_session_state(session_id);
  if (!entry) return std::optional<SessionResponse>{};
  const fs::path home = paths::quaverlin_home_dir();
  session_registry::SessionResponseInputs inputs;
  inputs.agent_available = manager.agent_connection_available(entry->agent_config_id, entry->agent_type);
  inputs.pty_state = session_pty_state(state, entry->id);
  inputs.pty_exit = session_pty_exit(state, entry->id);
  inputs.worktree_status = "isolated";
  std::optional<substrate::SessionMeta> meta;
  auto db = manager.try_database();
  if (!db) return std::optional<SessionResponse>{};
  {
    // A session this device does not show is answered as unknown.
    session_registry::ProjectMetaCache cache;
    meta = session_registry::compute_session_visibility(*entry, cache, db->pool.get());
    auto project = db::fetch_project(*db->pool, entry->project_id);
    if (!meta && !(entry->pr_number && project && is_review_only_session(project->path, entry->id))) {
      return std::optional<SessionResponse>{};
    }
    if (project && meta) {
      if (auto worktree = session_workspace::materialize_session_worktree(state, entry->id, *project); !worktree) {
        log()->warn("session {}: worktree materialization during response build failed: {}", entry->id,
                    worktree.error().display());
      }
    }
    inputs.worktree_path = environment_worktree(*db->pool, entry->environment_id);
  }
  inputs.working_directory = existing_worktree(home, entry->id);
  inputs.quarantined = session_registry::is_session_quarantined(manager.db_slot(), *entry);
  inputs.closed = session_registry::is_session_closed(manager.db_slot(), *entry);
  return std::optional<SessionResponse>(
      session_registry::build_session_response(*entry, meta ? &*meta : nullptr, std::move(inputs), home));
}

}  // namespace quaverlin::session_commands

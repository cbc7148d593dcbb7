#include "session_registry/session_read_only.hpp"

#include <sys/stat.h>

#include <array>
#include <span>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/projects.hpp"
#include "db/rows_version.hpp"
#include "files/file_stamp.hpp"
#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/folder_changes.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry {

namespace {

namespace fs = std::filesystem;

using files::FileStamp;
using files::stamp_of;

// The files the repository's answers come from.
constexpr std::size_t kWatched = 5;
using Stamps = std::array<FileStamp, kWatched>;

std::array<fs::path, kWatched> watched_files(const fs::path& common_dir, const fs::path& project_path,
                                             const std::string& branch) {
  return {common_dir / "packed-refs", common_dir / "refs" / "remotes" / "origin" / branch,
          common_dir / "refs" / "heads" / branch, common_dir / std::string(projects::kConfigRef),
          project_path / ".zorv" / "project.yaml"};
}

Stamps stamps_of(const std::array<fs::path, kWatched>& files) {
  Stamps out;
  for (std::size_t i = 0; i < kWatched; ++i) out[i] = stamp_of(files[i]);
  return out;
}

// A loose ref that names another ref makes the answer depend on a file that
// is not watched: such answers are not remembered.
bool is_symbolic_ref(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  return in.read(head, sizeof head) && std::string_view(head, sizeof head) == "ref:";
}

// The repository's facts about one branch of one project.
struct RepositoryFacts {
  std::array<fs::path, kWatched> files;
  Stamps stamps;
  std::string integration_mode;
  bool branch_exists = false;
};

// The facts, with the files and stamps they were read under when they may
// be remembered.
struct FactsAnswer {
  std::string integration_mode;
  bool branch_exists = false;
  std::optional<std::pair<std::array<fs::path, kWatched>, Stamps>> watched;
};

class RepositoryFactsCache {
 public:
  FactsAnswer facts(const fs::path& project_path, const std::string& branch) {
    const auto key = std::make_pair(project_path.string(), branch);
    {
      std::lock_guard lock(mutex_);
      if (auto found = entries_.find(key); found != entries_.end()) {
        const auto& entry = found->second;
        if (auto now = stamps_of(entry.files); now == entry.stamps) {
          return {entry.integration_mode, entry.branch_exists, std::make_pair(entry.files, now)};
        }
        entries_.erase(found);
      }
    }
    // Read outside the lock: the repository may be slow. The files are
    // stamped before they are read, so a change made meanwhile shows as a
    // stale stamp at the next test.
    const auto common_dir = repository_common_dir(project_path);
    std::optional<RepositoryFacts> facts;
    if (common_dir) {
      facts.emplace();
      facts->files = watched_files(*common_dir, project_path, branch);
      facts->stamps = stamps_of(facts->files);
    }
    FactsAnswer answer{project_integration_mode(project_path), resolve_branch_oid(project_path, branch), std::nullopt};
    if (!facts || !rememberable(facts->files)) return answer;
    facts->integration_mode = answer.integration_mode;
    facts->branch_exists = answer.branch_exists;
    answer.watched.emplace(facts->files, facts->stamps);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_[key] = std::move(*facts);
    return answer;
  }

 private:
  static constexpr std::size_t kCapacity = 512;

  static std::optional<fs::path> repository_common_dir(const fs::path& project_path) {
    auto repo = environment::open_repository(project_path);
    if (!repo) return std::nullopt;
    const char* common = git_repository_commondir(repo->get());
    if (common == nullptr) return std::nullopt;
    return fs::path(common);
  }

  // The three loose refs are direct.
  static bool rememberable(const std::array<fs::path, kWatched>& files) {
    for (std::size_t i = 1; i < 4; ++i) {
      if (is_symbolic_ref(files[i])) return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, RepositoryFacts> entries_;
};

RepositoryFactsCache& repository_facts() {
  static RepositoryFactsCache cache;
  return cache;
}

// The answer for one session, kept until one of what it was made of moves:
// the session's own fields, the project and session-state rows, or one of
// the repository's files.
struct SessionAnswer {
  std::string project_id;
  std::optional<std::string> branch_name;
  std::optional<std::int64_t> pr_number;
  std::uint64_t projects_version = 0;
  std::uint64_t session_state_version = 0;
  std::optional<std::pair<std::array<fs::path, kWatched>, Stamps>> watched;
  bool read_only = false;
  // The count of the folder watch under which the files were last found as
  // stamped (0: not yet, or they cannot be watched): while it has not moved,
  // the answer holds without a look at the files, which keeps a keystroke
  // to one read of the watch.
  std::uint64_t unchanged_since = 0;

  [[nodiscard]] bool holds_for(const db::SessionRecord& record, std::uint64_t projects,
                               std::uint64_t session_state) {
    if (project_id != record.project_id || branch_name != record.branch_name || pr_number != record.pr_number ||
        projects_version != projects || session_state_version != session_state) {
      return false;
    }
    if (!watched) return true;
    return holds_unless_changed(
        folder_changes(), 0, unchanged_since, true, [this] { return std::span<const fs::path>(watched->first); },
        [this] { return stamps_of(watched->first) == watched->second; });
  }
};

// What the test reads of the repository when the answer needs it; none
// when the answer does not depend on the repository.
struct Computed {
  bool read_only = false;
  bool rememberable = true;
  std::optional<std::pair<std::array<fs::path, kWatched>, Stamps>> watched;
};

Computed compute_read_only(const db::SessionRecord& record, const db::DbHandle& db) {
  bool published = record.pr_number.has_value();
  if (!published) {
    auto state = db::fetch_session_transactional_state(*db.pool, record.id);
    if (!state) return {false, false, std::nullopt};
    published = *state && (*state)->last_published_checkpoint_id;
    if (!published) return {};
  }
  auto project = db::fetch_project(*db.pool, record.project_id);
  if (!project) return {false, false, std::nullopt};
  ProjectListContext context;
  context.project_path = project->path;
  auto facts = repository_facts().facts(context.project_path, *record.branch_name);
  context.integration_mode = std::move(facts.integration_mode);
  context.branch_exists.emplace(*record.branch_name, facts.branch_exists);
  Computed out;
  out.read_only = is_session_closed_cached(record, published, context);
  out.rememberable = facts.watched.has_value();
  out.watched = std::move(facts.watched);
  return out;
}

class SessionAnswers {
 public:
  bool read_only(const db::SessionRecord& record, const db::DbHandle& db) {
    // Read before the rows: a change committed meanwhile moves them past
    // the values kept, and the next test computes again.
    const auto projects = db::rows_version(db::WatchedRows::projects);
    const auto session_state = db::rows_version(db::WatchedRows::session_state);
    {
      std::lock_guard lock(mutex_);
      if (auto found = answers_.find(record.id); found != answers_.end()) {
        if (found->second.holds_for(record, projects, session_state)) return found->second.read_only;
        answers_.erase(found);
      }
    }
    auto computed = compute_read_only(record, db);
    if (!computed.rememberable) return computed.read_only;
    SessionAnswer answer{record.project_id, record.branch_name, record.pr_number, projects, session_state,
                         std::move(computed.watched), computed.read_only};
    std::lock_guard lock(mutex_);
    if (answers_.size() >= kCapacity) answers_.clear();
    answers_.insert_or_assign(record.id, std::move(answer));
    return computed.read_only;
  }

 private:
  static constexpr std::size_t kCapacity = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, SessionAnswer> answers_;
};

SessionAnswers& session_answers() {
  static SessionAnswers answers;
  return answers;
}

}  // namespace

bool is_session_read_only(const SessionManager& sessions, std::string_view session_id) {
  const auto record = sessions.get_session_state(session_id);
  if (!record || !record->branch_name || record->branch_name->empty()) return false;
  auto db = sessions.db_slot().try_get();
  if (!db) return false;
  return session_answers().read_only(*record, *db);
}

}  // namespace quaverlin::session_registry

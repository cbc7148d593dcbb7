#include "environment/head_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <git2/sys/repository.h>

#include "environment/head_index_file.hpp"
#include "environment/index_at_capture.hpp"
#include "environment/repository.hpp"
#include "environment/zorv_path.hpp"
#include "files/fresh_file.hpp"
#include "files/read_regular_file.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCaptureIndexName = "quaverlin-capture-index";
constexpr std::string_view kHeadIndexName = "quaverlin-head-index";

struct StatSource {
  GitPtr<git_index> index;
  struct timespec written {};
  bool user = false;  // the user's index, not the capture index
};

bool same_file_times(const git_index_entry& a, const git_index_entry& b) {
  return a.ctime.seconds == b.ctime.seconds && a.ctime.nanoseconds == b.ctime.nanoseconds &&
         a.mtime.seconds == b.mtime.seconds && a.mtime.nanoseconds == b.mtime.nanoseconds && a.dev == b.dev &&
         a.ino == b.ino && a.uid == b.uid && a.gid == b.gid && a.file_size == b.file_size;
}

std::optional<StatSource> open_stat_source(const fs::path& path) {
  const auto written = index_written_at(path);
  if (!written) return std::nullopt;
  git_index* raw = nullptr;
  if (git_index_open(&raw, path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return StatSource{GitPtr<git_index>(raw), *written};
}

// A name no other reader of the same worktree takes at the same time: the
// process and a counter of its own.
fs::path private_index_path(git_repository* repo) {
  static std::atomic<unsigned> counter{0};
  return fs::path(git_text(git_repository_path(repo))) /
         ("quaverlin-head-index-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// No checkpoint holds `.zorv`, and a checkout leaves it as it is on disk and
// in the user's index: what the project tracks there is judged against the
// user's entries, as git judges it.
int add_user_zorv_entries(git_index* index, const std::vector<StatSource>& sources, bool* added = nullptr) {
  if (sources.empty() || !sources.back().user) return 0;
  git_index* user = sources.back().index.get();
  for (std::size_t i = 0; i < git_index_entrycount(user); ++i) {
    const git_index_entry* entry = git_index_get_byindex(user, i);
    const std::string_view path = entry->path;
    if (!is_zorv_path(path)) continue;
    if (int rc = git_index_add(index, entry); rc != 0) return rc;
    if (added != nullptr) *added = true;
  }
  return 0;
}

std::optional<HeadIndex> open_index_at(const fs::path& path, bool private_file) {
  git_index* raw = nullptr;
  if (git_index_open(&raw, path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return HeadIndex(path, GitPtr<git_index>(raw), private_file);
}

// What the kept head index was built from: HEAD's tree, and the user's index
// as it was (its `.zorv` entries are taken over).
std::string head_index_key(const git_oid& tree, const fs::path& user_index) {
  struct stat st {};
  const bool user = ::stat(user_index.c_str(), &st) == 0;
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &tree);
  return std::string(hex) + " " + std::to_string(user ? st.st_mtim.tv_sec : 0) + "." +
         std::to_string(user ? st.st_mtim.tv_nsec : 0) + " " + std::to_string(user ? st.st_size : 0) + " " +
         std::to_string(user ? st.st_ino : 0) + "\n";
}

fs::path key_path(const fs::path& shared) { return fs::path(shared.string() + ".key"); }

// The git folder is within the agent's reach: what stands at these names is
// never followed, nor read without end (a link to /dev/zero, a pipe).
constexpr std::size_t kKeyLimit = 4096;
constexpr std::size_t kIndexLimit = std::size_t{1} << 30;

std::string read_key(const fs::path& shared) {
  auto key = files::read_regular_file(key_path(shared), "the head index's key", kKeyLimit);
  return key ? std::move(*key) : std::string();
}

void write_key(const fs::path& shared, const std::string& key) {
  // Under a name of this write's own: two writers of one key never remove
  // each other's file before its rename.
  (void)files::replace_with_fresh_file(key_path(shared), key);
}

// Times an index cannot vouch for: the entry was written in the same instant
// as the index, or its size is not its content's (entry_size_known); an
// entry without times has none to distrust.
bool untrusted_times(const git_index_entry& entry, const struct timespec& written) {
  const bool timeless = entry.file_size == 0 && entry.mtime.seconds == 0 && entry.mtime.nanoseconds == 0 &&
                        entry.ctime.seconds == 0 && entry.ctime.nanoseconds == 0;
  return !timeless && (!entry_size_known(entry) || entry_written_as_racy(entry, written));
}

// Entries whose times their index cannot vouch for (written in the same
// instant as it, or with a size that is not their content's) lose them, where they are, so that git
// reads those files again.
// Whether any did.
bool drop_untrusted_times(git_index* index, const struct timespec& written) {
  bool dropped = false;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    auto& entry = const_cast<git_index_entry&>(*git_index_get_byindex(index, i));
    if (!untrusted_times(entry, written)) continue;
    entry.ctime = {};
    entry.mtime = {};
    entry.file_size = 0;
    dropped = true;
  }
  return dropped;
}

// The capture index as it is on disk, when its cache of trees says it holds
// HEAD's tree (after a checkpoint or a restore it does): it has every
// file's times and the cache itself, so that HEAD's trees need not be read
// to build the index at HEAD, nor by git to compare with it.
std::optional<HeadIndex> head_index_from_capture(git_repository* repo, const git_oid& tree) {
  const fs::path capture = capture_index_path(repo);
  const auto written = index_written_at(capture);
  if (!written) return std::nullopt;
  auto bytes = files::read_regular_file(capture, "the capture index", kIndexLimit);
  if (!bytes) return std::nullopt;
  const auto root = cached_root_tree(*bytes);
  if (!root || !git_oid_equal(&*root, &tree)) return std::nullopt;
  // Most often the copy is the index at HEAD as it stands, once the times
  // its entries cannot vouch for are dropped (those of files a restore has
  // just written, as a rule), and the user stages nothing in `.zorv`. Then
  // the library need not read it here, nor write it again: the times are
  // dropped in its bytes.
  bool no_zorv = true;
  const fs::path user_index = fs::path(git_text(git_repository_path(repo))) / "index";
  if (fs::exists(user_index)) {
    auto user = files::read_regular_file(user_index, "the index", kIndexLimit);
    no_zorv = user &&
              for_each_index_file_entry(*user, [&](const IndexFileEntry& entry) {
                if (is_zorv_path(entry.path)) no_zorv = false;
              }) &&
              no_zorv;
  }
  const bool as_it_stands =
      no_zorv && drop_entry_times(*bytes, [&](const git_index_entry& entry) { return untrusted_times(entry, *written); });
  // A private file no other reader opens: made anew, never flushed, and
  // renamed into place once complete.
  const fs::path path = private_index_path(repo);
  const bool written_out = files::write_fresh_file(path, *bytes).has_value();
  if (written_out && as_it_stands) return HeadIndex(path, nullptr, true);
  auto head = written_out ? open_index_at(path, true) : std::nullopt;
  if (!head || head->index() == nullptr) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  std::vector<StatSource> sources;
  if (auto user = open_stat_source(fs::path(git_text(git_repository_path(repo))) / "index")) {
    user->user = true;
    sources.push_back(std::move(*user));
  }
  bool changed = drop_untrusted_times(head->index(), *written);
  if (add_user_zorv_entries(head->index(), sources, &changed) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  // The copy is the index as it stands unless an entry changed.
  if (changed && git_index_write(head->index()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return head;
}

// HEAD's tree as an index in a private file, with the file times the
// capture index and the user's index know.
std::optional<HeadIndex> build_head_index(git_repository* repo, git_tree* tree) {
  if (auto head = head_index_from_capture(repo, *git_tree_id(tree))) return head;
  auto head = open_index_at(private_index_path(repo), true);
  if (!head) return std::nullopt;
  git_index* index = head->index();
  if (git_index_read_tree(index, tree) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::vector<StatSource> sources;
  if (auto capture = open_stat_source(capture_index_path(repo))) sources.push_back(std::move(*capture));
  if (auto user = open_stat_source(fs::path(git_text(git_repository_path(repo))) / "index")) {
    user->user = true;
    sources.push_back(std::move(*user));
  }
  if (int rc = add_user_zorv_entries(index, sources); rc != 0) {
    git_error_clear();
    return std::nullopt;
  }
  // The capture index last: its times are the newer ones.
  for (auto source = sources.rbegin(); source != sources.rend(); ++source) {
    if (take_file_times(index, source->index.get(), source->written) != 0) {
      git_error_clear();
      return std::nullopt;
    }
  }
  if (git_index_write(index) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return head;
}

}  // namespace

fs::path capture_index_path(git_repository* repo) {
  return fs::path(git_text(git_repository_path(repo))) / std::string(kCaptureIndexName);
}

HeadIndex::HeadIndex(fs::path path, GitPtr<git_index> index, bool private_file)
    : path_(std::move(path)), index_(std::move(index)), private_file_(private_file) {}

HeadIndex::HeadIndex(HeadIndex&& other) noexcept
    : path_(std::move(other.path_)), index_(std::move(other.index_)), private_file_(other.private_file_) {
  other.path_.clear();
}

HeadIndex::~HeadIndex() {
  index_.reset();
  if (path_.empty() || !private_file_) return;
  std::error_code ec;
  fs::remove(path_, ec);
  fs::remove(fs::path(path_.string() + ".lock"), ec);
}

bool entry_size_known(const git_index_entry& entry) {
  static const git_oid kEmptyBlob = [] {
    git_oid out{};
    git_oid_fromstr(&out, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    return out;
  }();
  return entry.file_size != 0 || git_oid_equal(&entry.id, &kEmptyBlob);
}

bool entry_written_as_racy(const git_index_entry& entry, const struct timespec& written) {
  if (static_cast<std::int64_t>(entry.mtime.seconds) != static_cast<std::int64_t>(written.tv_sec)) {
    return static_cast<std::int64_t>(entry.mtime.seconds) > static_cast<std::int64_t>(written.tv_sec);
  }
  return static_cast<long>(entry.mtime.nanoseconds) >= written.tv_nsec;
}

std::optional<struct timespec> index_written_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

int take_file_times(git_index* index, git_index* from, const struct timespec& from_written) {
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    // The times are set on the entry where it is: adding it again would
    // drop the index's cache of trees for every folder above it, and git
    // then reads each tree of HEAD to tell what is staged. Its path, mode
    // and content stay as they are, so the index's order does too.
    auto& entry = const_cast<git_index_entry&>(*git_index_get_byindex(index, i));
    const git_index_entry* known = git_index_get_bypath(from, entry.path, 0);
    if (known == nullptr || known->mode != entry.mode || !git_oid_equal(&known->id, &entry.id)) continue;
    if (!entry_size_known(*known) || entry_written_as_racy(*known, from_written)) continue;
    if (same_file_times(entry, *known)) continue;
    entry.ctime = known->ctime;
    entry.mtime = known->mtime;
    entry.dev = known->dev;
    entry.ino = known->ino;
    entry.uid = known->uid;
    entry.gid = known->gid;
    entry.file_size = known->file_size;
  }
  return 0;
}

git_index* HeadIndex::index() const {
  if (!index_ && !path_.empty()) {
    git_index* raw = nullptr;
    if (git_index_open(&raw, path_.c_str()) == 0) {
      index_.reset(raw);
    } else {
      git_error_clear();
    }
  }
  return index_.get();
}

std::map<std::string, std::string> HeadIndex::git_env() const { return {{"GIT_INDEX_FILE", path_.string()}}; }

bool judged_through_head_index(git_repository* repo) {
  if (git_repository_is_bare(repo)) return false;
  std::error_code ec;
  if (!fs::exists(capture_index_path(repo), ec)) return false;
  // A merge or rebase in progress works in the user's index (its conflicts
  // live there): what is uncommitted is then what git says.
  return git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE;
}

std::optional<HeadIndex> head_index(git_repository* repo) {
  if (!judged_through_head_index(repo)) return std::nullopt;
  git_object* raw_tree = nullptr;
  if (git_revparse_single(&raw_tree, repo, "HEAD^{tree}") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> tree(raw_tree);
  const fs::path folder(git_text(git_repository_path(repo)));
  const fs::path shared = folder / std::string(kHeadIndexName);
  const std::string key = head_index_key(*git_object_id(tree.get()), folder / "index");
  std::error_code missing;
  if (read_key(shared) == key && fs::exists(shared, missing)) return HeadIndex(shared, nullptr, false);
  auto built = build_head_index(repo, reinterpret_cast<git_tree*>(tree.get()));
  if (!built) return std::nullopt;
  // Kept for the readers after this one, which git refreshes as it goes;
  // the key is written last, so a reader that finds it finds this index.
  if (::rename(built->path().c_str(), shared.c_str()) != 0) return built;
  write_key(shared, key);
  return HeadIndex(shared, nullptr, false);
}

std::optional<Repository> open_reading_head_index(git_repository* repo, const HeadIndex& head) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  auto opened = open_repository(workdir);
  if (!opened || head.index() == nullptr || git_repository_set_index(opened->get(), head.index()) != 0) {
    return std::nullopt;
  }
  return std::move(*opened);
}

std::expected<GitPtr<git_status_list>, int> status_against_head(git_repository* repo,
                                                                const git_status_options& options) {
  const auto head = head_index(repo);
  const auto own = head ? open_reading_head_index(repo, *head) : std::nullopt;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, own ? own->get() : repo, &options); rc != 0) return std::unexpected(rc);
  return GitPtr<git_status_list>(raw);
}

namespace {

std::optional<git_oid> head_tree_id(git_repository* repo) { return rev_parse_oid(repo, "HEAD^{tree}"); }

// The paths whose entries differ between two trees.
std::optional<std::vector<std::string>> changed_paths(git_repository* repo, const git_oid& before, const git_oid& after) {
  git_tree* old_raw = nullptr;
  git_tree* new_raw = nullptr;
  if (git_tree_lookup(&old_raw, repo, &before) != 0) return std::nullopt;
  GitPtr<git_tree> old_tree(old_raw);
  if (git_tree_lookup(&new_raw, repo, &after) != 0) return std::nullopt;
  GitPtr<git_tree> new_tree(new_raw);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), nullptr) != 0) return std::nullopt;
  GitPtr<git_diff> diff(raw);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path != nullptr && (paths.empty() || paths.back() != path)) paths.emplace_back(path);
    }
  }
  return paths;
}

// `saved` (the user's entries) with the operation's result for `paths`.
int put_user_entries_back(git_index* index, git_index* saved, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (int rc = git_index_remove_bypath(saved, path.c_str()); rc != 0) return rc;
    if (const git_index_entry* now = git_index_get_bypath(index, path.c_str(), 0)) {
      if (int rc = git_index_add(saved, now); rc != 0) return rc;
    }
  }
  git_index_clear(index);
  for (std::size_t i = 0; i < git_index_entrycount(saved); ++i) {
    if (int rc = git_index_add(index, git_index_get_byindex(saved, i)); rc != 0) return rc;
  }
  return git_index_write(index);
}

}  // namespace

Result<std::string> with_index_at_head(git_repository* repo, const std::function<Result<std::string>()>& operation,
                                       UserStaging staging) {
  auto head = head_index(repo);
  const auto before = head_tree_id(repo);
  if (!head || !before || head->index() == nullptr) return operation();
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return fail(git_step_error("Failed to read the index", rc));
  GitPtr<git_index> index(raw);
  if (int rc = git_index_read(index.get(), 1); rc != 0) return fail(git_step_error("Failed to read the index", rc));
  // The user's entries, kept apart while the operation works in the index.
  git_index* saved_raw = nullptr;
  if (int rc = git_index_new(&saved_raw); rc != 0) return fail(git_step_error("Failed to read the index", rc));
  GitPtr<git_index> saved(saved_raw);
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    if (int rc = git_index_add(saved.get(), git_index_get_byindex(index.get(), i)); rc != 0) {
      return fail(git_step_error("Failed to read the index", rc));
    }
  }
  const auto staged = staging == UserStaging::taken ? paths_staged_since_capture(repo, index.get()) : std::nullopt;
  git_index_clear(index.get());
  for (std::size_t i = 0; i < git_index_entrycount(head->index()); ++i) {
    if (int rc = git_index_add(index.get(), git_index_get_byindex(head->index(), i)); rc != 0) {
      return fail(git_step_error("Failed to set the index to HEAD", rc));
    }
  }
  if (staged) {
    if (int rc = lay_staged_entries(index.get(), saved.get(), *staged); rc != 0) {
      return fail(git_step_error("Failed to set the index to HEAD", rc));
    }
  }
  if (int rc = git_index_write(index.get()); rc != 0) return fail(git_step_error("Failed to set the index to HEAD", rc));
  auto result = operation();
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE) return result;
  if (int rc = git_index_read(index.get(), 1); rc != 0) return fail(git_step_error("Failed to read the index", rc));
  const auto after = head_tree_id(repo);
  auto paths = after ? changed_paths(repo, *before, *after) : std::nullopt;
  if (!paths) return result;
  if (int rc = put_user_entries_back(index.get(), saved.get(), *paths); rc != 0) {
    return fail(git_step_error("Failed to put the staging back", rc));
  }
  return result;
}

}  // namespace quaverlin::environment

#include "migration/workspace_replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

#include "agents/claude_history.hpp"
#include "environment/disk_entry.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
#include "files/fresh_file.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "migration/agent_cli_copies.hpp"
#include "migration/agent_history.hpp"
#include "migration/artifacts.hpp"
#include "migration/copied_files.hpp"
#include "migration/copy_writes.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/remote.hpp"
#include "migration/session_refs.hpp"
#include "migration/skipped_names.hpp"
#include "migration/wip_refs.hpp"
#include "paths/path_inside.hpp"
#include "platform/unique_fd.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;
namespace fs = std::filesystem;

AppError io(const std::string& what, int err) { return AppError::io(what + ": " + std::strerror(err)); }

// Relative paths below `root`, folders before what they hold; links are
// listed, never followed.
Result<std::set<fs::path>> walk(const fs::path& root) {
  std::set<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return fail(AppError::io("list " + root.string() + ": " + ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(AppError::io("list " + root.string() + ": " + ec.message()));
    if (is_skipped_name(it->path().filename().native())) {
      it.disable_recursion_pending();
      continue;
    }
    // By name: resolving the path would follow a link to where it points.
    out.insert(it->path().lexically_relative(root));
  }
  if (ec) return fail(AppError::io("list " + root.string() + ": " + ec.message()));
  return out;
}

// The one permission a checkout keeps of a file.
bool executable(mode_t mode) { return (mode & S_IXUSR) != 0; }

struct TipEntry {
  git_oid id;
  git_filemode_t mode;
};

// What the line's tip holds at `rel`, if anything.
std::optional<TipEntry> tip_entry(const git_tree* tip, const fs::path& rel) {
  if (tip == nullptr) return std::nullopt;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tip, rel.generic_string().c_str()) != 0) return std::nullopt;
  GitPtr<git_tree_entry> entry(raw);
  return TipEntry{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get())};
}

// The worktree's entry is as the checkout left it: absent where the tip has
// nothing, or a file or link whose content (and executable bit) is the tip's.
bool untouched_since_checkout(const fs::path& path, const std::optional<TipEntry>& tip) {
  const auto entry = environment::disk_entry(path);
  if (entry && !*entry) return true;
  if (!tip) return false;
  if (!entry) return entry.error() == environment::NoDiskBlob::folder && tip->mode == GIT_FILEMODE_TREE;
  return (*entry)->mode == tip->mode && git_oid_equal(&(*entry)->id, &tip->id);
}

// Every folder from `root` down to `rel`'s parent is a real folder (created
// when missing), never a link.
Result<void> real_parents(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(AppError::io("replay " + at.string() + ": not a folder"));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(io("create " + at.string(), errno));
  }
  return {};
}

Result<void> remove_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  std::error_code ec;
  if (S_ISDIR(info.st_mode)) fs::remove_all(path, ec);
  else fs::remove(path, ec);
  if (ec) return fail(AppError::io("remove " + path.string() + ": " + ec.message()));
  return {};
}

// `path` holds the bytes of the regular file `from` with `mode`, whole or as
// it was: copied beside it (never through a link, and in blocks, whatever
// its size), synced and renamed over it, so a run that fails or is killed
// midway leaves no part of a file under its name.
Result<void> copy_file_no_follow(const fs::path& from, const fs::path& path, mode_t mode) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(io("open " + from.string(), errno));
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return fail(io("inspect " + from.string(), errno));
  if (!S_ISREG(source.st_mode)) return fail(AppError::io("copy " + from.string() + ": not a regular file"));
  // A name of its own, as short for a long name as for any; one of this
  // process's own that stands there is what an earlier process of this
  // id left when it was killed.
  fs::path temp = path.parent_path() / files::temporary_entry_name();
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(io("remove " + temp.string(), errno));
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(io("create " + temp.string(), errno));
  const auto written = [&]() -> Result<void> {
    if (auto copied = copy_file_bytes(in.get(), fd.get(), from, temp); !copied) return copied;
    if (::fchmod(fd.get(), mode & 0777) != 0) return fail(io("chmod " + temp.string(), errno));
    if (::fsync(fd.get()) != 0) return fail(io("sync " + temp.string(), errno));
    if (::close(fd.release()) != 0) return fail(io("close " + temp.string(), errno));
    // A folder in its place does not give way to a rename.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      if (auto removed = remove_entry(path); !removed) return removed;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(io("rename " + temp.string(), errno));
    return {};
  }();
  if (!written) {
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

// Both entries are of one kind with one content: folders, links to the
// same target, or files of the same bytes.
bool same_entry(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
  if (S_ISDIR(first.st_mode) || S_ISDIR(second.st_mode)) return S_ISDIR(first.st_mode) && S_ISDIR(second.st_mode);
  if (S_ISLNK(first.st_mode) || S_ISLNK(second.st_mode)) {
    if (!S_ISLNK(first.st_mode) || !S_ISLNK(second.st_mode)) return false;
    std::error_code ec1, ec2;
    return fs::read_symlink(a, ec1) == fs::read_symlink(b, ec2) && !ec1 && !ec2;
  }
  if (!S_ISREG(first.st_mode) || !S_ISREG(second.st_mode) || first.st_size != second.st_size) return false;
  if (executable(first.st_mode) != executable(second.st_mode)) return false;
  return same_file_bytes(a, b);
}

GitPtr<git_tree> head_tree(git_repository* repo) {
  GitPtr<git_tree> tip;
  if (auto head = resolve_ref(repo, "HEAD")) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &*head) == 0) {
      git_tree* tree = nullptr;
      if (git_commit_tree(&tree, commit) == 0) tip.reset(tree);
      git_commit_free(commit);
    }
  }
  return tip;
}

}  // namespace

Result<bool> worktree_as_migrated(const fs::path& worktree, const std::optional<fs::path>& legacy) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return false;  // not the worktree the migration made
  const auto tip = head_tree(repo->get());
  const auto in_legacy = [&](const fs::path& rel) {
    std::error_code ec;
    return legacy && fs::exists(fs::symlink_status(*legacy / rel, ec));
  };
  auto present = walk(worktree);
  if (!present) return fail(present.error());
  for (const auto& rel : *present) {
    if (untouched_since_checkout(worktree / rel, tip_entry(tip.get(), rel))) continue;
    if (in_legacy(rel) && same_entry(worktree / rel, *legacy / rel)) continue;
    return false;
  }
  // What the checkout holds and the worktree lacks was removed by the
  // replay, where the legacy workspace lacks it too; else since.
  struct Walk {
    const std::set<fs::path>* present;
    const std::function<bool(const fs::path&)>* in_legacy;
    bool has_legacy;
    bool as_migrated = true;
  };
  const std::function<bool(const fs::path&)> lookup = in_legacy;
  Walk state{&*present, &lookup, legacy.has_value()};
  if (tip) {
    git_tree_walk(
        tip.get(), GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* entry, void* payload) -> int {
          auto& walk = *static_cast<Walk*>(payload);
          const fs::path rel = fs::path(root) / git_tree_entry_name(entry);
          if (fs::path(git_tree_entry_name(entry)) == ".zorv") return 1;  // left alone by the replay
          if (walk.present->contains(rel)) return 0;
          if (!walk.has_legacy || (*walk.in_legacy)(rel)) {
            walk.as_migrated = false;
            return -1;
          }
          return git_tree_entry_type(entry) == GIT_OBJECT_TREE ? 1 : 0;
        },
        &state);
  }
  return state.as_migrated;
}

Result<std::uint64_t> replay_workspace_files(const fs::path& source, const fs::path& target,
                                             git_repository* worktree_repo) {
  const auto tip = head_tree(worktree_repo);
  auto wanted = walk(source);
  if (!wanted) return fail(wanted.error());
  std::uint64_t count = 0;
  for (const auto& rel : *wanted) {
    const auto from = source / rel;
    const auto to = target / rel;
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return fail(io("read " + from.string(), errno));
    if (auto parents = real_parents(target, rel); !parents) return fail(parents.error());
    struct stat existing {};
    const bool present = ::lstat(to.c_str(), &existing) == 0;
    if (S_ISDIR(info.st_mode)) {
      if (present && S_ISDIR(existing.st_mode)) continue;
      if (present && !untouched_since_checkout(to, tip_entry(tip.get(), rel))) continue;
      if (auto removed = remove_entry(to); !removed) return fail(removed.error());
      if (::mkdir(to.c_str(), 0755) != 0) return fail(io("create " + to.string(), errno));
      ++count;
      continue;
    }
    const bool link = S_ISLNK(info.st_mode);
    if (!link && !S_ISREG(info.st_mode)) continue;
    std::string link_target;
    if (link) {
      std::error_code ec;
      link_target = fs::read_symlink(from, ec).string();
      if (ec) return fail(AppError::io("read link " + from.string() + ": " + ec.message()));
    }
    if (present) {
      std::error_code ec;
      const bool same = link ? (S_ISLNK(existing.st_mode) && fs::read_symlink(to, ec).string() == link_target)
                             : (S_ISREG(existing.st_mode) && executable(existing.st_mode) == executable(info.st_mode) &&
                                same_file_bytes(from, to));
      if (same) continue;
      if (!untouched_since_checkout(to, tip_entry(tip.get(), rel))) continue;
    }
    if (link) {
      if (auto removed = remove_entry(to); !removed) return fail(removed.error());
      if (::symlink(link_target.c_str(), to.c_str()) != 0) return fail(io("link " + to.string(), errno));
    } else if (auto written = copy_file_no_follow(from, to, info.st_mode & 0777); !written) {
      return fail(written.error());
    }
    ++count;
  }
  auto held = walk(target);
  if (!held) return fail(held.error());
  for (auto it = held->rbegin(); it != held->rend(); ++it) {
    if (wanted->contains(*it)) continue;
    const auto path = target / *it;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      std::error_code ec;
      // A folder goes only once nothing kept is left in it.
      if (fs::is_empty(path, ec) && !ec && fs::remove(path, ec)) ++count;
      continue;
    }
    const auto at_tip = tip_entry(tip.get(), *it);
    // What a write killed midway left: no path of the user's.
    if (S_ISREG(info.st_mode) && !at_tip && files::is_abandoned_temporary_entry_name(it->filename().string())) {
      if (auto removed = remove_entry(path); !removed) return fail(removed.error());
      continue;
    }
    if (!untouched_since_checkout(path, at_tip)) continue;
    if (auto removed = remove_entry(path); !removed) return fail(removed.error());
    ++count;
  }
  return count;
}

namespace {

// The legacy conversation log rewritten under the worktree and new id,
// recorded for the undo before it is written; a log written since the
// migration seeded it is left alone.
Result<void> seed_claude_log(const db::Pool& pool, const std::string& sid, const fs::path& legacy,
                             const fs::path& worktree, const AgentLog& agent) {
  // Where Claude Code itself keeps them: in its configuration folder, under
  // each working folder's resolved path.
  const auto source = agents::claude_code_log_path(legacy.string(), *agent.legacy_id);
  const auto target = agents::claude_code_log_path(worktree.string(), *agent.new_id);
  std::error_code missing;
  if (!source || !target || !fs::is_regular_file(fs::symlink_status(*source, missing))) return {};
  auto text = files::read_file(*source, kMaxArtifactBytes);
  if (!text) return fail(AppError::io("read legacy Claude history " + source->string() + ": " + text.error().text()));
  const auto records = complete_jsonl_records(*text);
  if (records.empty()) return {};
  auto stamp = modification_time(*source);
  if (!stamp) return fail(stamp.error());
  auto rewritten = rewrite_agent_history_jsonl(records, agent.legacy_id, *agent.new_id, worktree.string());
  if (!rewritten) return fail(rewritten.error());
  std::error_code made;
  fs::create_directories(target->parent_path(), made);
  if (made) return fail(AppError::io("create " + target->parent_path().string() + ": " + made.message()));
  if (auto noted = note_agent_file(pool, sid, AgentFileKind::claude_log, *target, *rewritten); !noted) {
    return fail(noted.error());
  }
  if (auto written = write_copy(*target, *rewritten, *stamp); !written) {
    return fail(AppError::io("seed migrated Claude history " + target->string() + ": " + written.error().text()));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> replay_legacy_workspace(const db::Pool& pool, const std::string& session_id,
                                              const std::string& sid, const fs::path& bare, const fs::path& home, const fs::path& data_dir,
                                              const std::optional<std::string>& current_checkpoint_id,
                                              const AgentLog& agent) {
  // The session id names one folder below "workspaces" of the data folder.
  if (session_id.empty() || session_id.find('/') != std::string::npos || session_id == "." || session_id == "..") {
    return std::uint64_t{0};
  }
  auto legacy = resolve_stored_path(data_dir, "workspaces/" + session_id);
  if (!legacy) return std::uint64_t{0};
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*legacy, ec)) || ec) return std::uint64_t{0};

  auto opened = environment::open_repository(bare);
  if (!opened) return fail(AppError::git("open bare repo " + bare.string() + ": " + opened.error().text()));
  std::optional<std::string> line;
  if (current_checkpoint_id) {
    const auto id = ids::derive_short_sid(*current_checkpoint_id);
    const auto name = substrate::line_ref_name(sid, id);
    if (resolve_ref(opened->get(), name)) {
      line = id;
    } else {
      auto commits = migrated_checkpoint_commits(opened->get(), sid);
      if (!commits) return fail(commits.error());
      if (const auto it = commits->find(*current_checkpoint_id); it != commits->end()) {
        if (auto done = set_ref_checked(opened->get(), name, it->second, "quaverlin-migrate: line at current checkpoint");
            !done) {
          return fail(AppError::git("create current-checkpoint line " + name + ": " + done.error().text()));
        }
        line = id;
      }
    }
  }
  if (!line) {
    auto current = current_checkpoint_oid(bare, home, sid);
    if (!current) return fail(current.error());
    if (!*current) return fail(AppError::not_found("session " + sid + " has no current line oid"));
    git_oid oid;
    if (git_oid_fromstr(&oid, (*current)->c_str()) != 0) {
      return fail(AppError::git("invalid current session oid for " + sid));
    }
    // The smallest line id among the session's lines at that commit.
    auto names = list_refs_matching(opened->get(), substrate::lines_glob(sid));
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      const auto tip = resolve_ref(opened->get(), name);
      if (!tip || !git_oid_equal(&*tip, &oid)) continue;
      const auto id = name.substr(name.rfind("/lines/") + 7);
      if (!line || id < *line) line = id;
    }
  }
  opened->reset();
  // What a run killed while it made the worktree may have left locked.
  for (const auto& lock : {std::filesystem::path("worktrees") / sid / "HEAD.lock",
                           std::filesystem::path("worktrees") / sid / "index.lock",
                           std::filesystem::path("refs/heads/quaverlin-substrate-worktree") / (sid + ".lock"),
                           std::filesystem::path("config.lock")}) {
    clear_stale_lock_file(bare, lock);
  }
  if (auto noted = note_created_worktree(pool, home, sid); !noted) return fail(noted.error());
  auto worktree = substrate::worktree::ensure_session_worktree(bare, home, sid, line);
  if (!worktree) return fail(AppError::git("materialize migrated worktree for dirty replay: " + worktree.error().message));
  auto repo = environment::open_repository(*worktree);
  if (!repo) return fail(AppError::git("open worktree " + worktree->string() + ": " + repo.error().text()));
  auto count = replay_workspace_files(*legacy, *worktree, repo->get());
  if (!count) return fail(count.error());
  // The Claude Code conversation, under the new worktree and id.
  if (agent.agent_type == "claude-code" && agent.new_id && agent.legacy_id) {
    if (auto seeded = seed_claude_log(pool, sid, *legacy, *worktree, agent); !seeded) return fail(seeded.error());
  }
  // A copy that is new is recorded first, for the undo; a link in the data
  // folder is not copied.
  const auto copy = [&](const fs::path& source, const fs::path& target) -> Result<void> {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) return {};
    if (auto noted = note_copied_file(pool, data_dir, sid, source, target); !noted) return fail(noted.error());
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(AppError::io("create " + target.parent_path().string() + ": " + ec.message()));
    auto copied = copy_file_over(source, target);
    if (!copied) {
      return fail(AppError::io("copy live stream " + source.string() + " -> " + target.string() + ": " +
                               copied.error().text()));
    }
    return {};
  };
  const auto recordings = data_dir / "recordings";
  if (auto copied = copy(terminal::session_recording_path(recordings, session_id),
                         terminal::session_recording_path(recordings, sid));
      !copied) {
    return fail(copied.error());
  }
  if (auto copied = copy(terminal::terminal_history_path(data_dir, session_id),
                         terminal::terminal_history_path(data_dir, sid));
      !copied) {
    return fail(copied.error());
  }
  return *count;
}

}  // namespace quaverlin::migration

/*
 * Puts the stored payload of a checkpoint in place as a worktree's session-state folder, or
 * removes the folder when there is no payload. The repository is opened and the payload looked up
 * before the disk is touched, so a failure there leaves the present state as it was. New content
 * is built in a temporary sibling folder, and only the swap by renames runs under the folder's
 * mutex. Until the new folder is in place, an error leads back to the old one where possible;
 * after that, leftovers are only logged.
 */
#include "substrate/zorv/state_restore.hpp"

#include <map>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::zorv {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::zorv";

// Tries up to 100 names beside the folder. For "foo" at second 1700000000 these are
// foo.restore-backup-1700000000, then the same with -1 to -99, and at last -overflow, which is not
// checked. Staying in the same parent keeps the move a plain rename.
fs::path backup_name(const fs::path& state) {
  std::string name = state.filename().string();
  if (name.empty()) name = "session-state";
  const auto seconds = std::max<std::int64_t>(0, time::to_unix_seconds(time::now()));
  const fs::path parent = state.parent_path().empty() ? fs::path(".") : state.parent_path();
  for (int i = 0; i < 100; ++i) {
    const fs::path candidate = parent / (i == 0 ? fmt::format("{}.restore-backup-{}", name, seconds)
                                                : fmt::format("{}.restore-backup-{}-{}", name, seconds, i));
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    if (ec) return candidate;
  }
  return parent / fmt::format("{}.restore-backup-{}-overflow", name, seconds);
}

// The link itself is examined, so a dangling symbolic link counts as present. Errors other than a
// missing path are passed on rather than read as "absent".
PayloadResult<bool> path_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return payload_fail(payload_io_error(path, ec));
  return status.type() != fs::file_type::not_found;
}

}  // namespace

std::shared_ptr<std::mutex> state_dir_lock(const fs::path& folder) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // Normalising is purely textual: "a/./b" and "a/b" share a mutex, while two paths joined by a
  // symbolic link do not. Entries are never erased, so a folder keeps its mutex for the life of
  // the process.
  auto& entry = registry[folder.lexically_normal()];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

PayloadResult<bool> restore_payload_to_state_dir(const fs::path& worktree, const fs::path& bare, std::string_view sid,
                                                 std::string_view checkpoint_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) return payload_fail(PayloadError::git_text("open bare repo", repo.error().text()));
  auto payload = find_payload_commit(repo->get(), sid, checkpoint_hex);
  if (!payload) return payload_fail(payload.error());
  // Stays empty when the checkpoint has no payload commit, which selects the removal branch below.
  std::optional<git_oid> complete;
  if (*payload) {
    auto tree = complete_payload_tree(repo->get(), payload->get());
    if (!tree) return payload_fail(tree.error());
    complete = *tree;
  }
  const fs::path state = session_state_dir(worktree);
  if (!complete) {
    auto exists = path_exists(state);
    if (!exists) return payload_fail(exists.error());
    if (!*exists) return false;
    // The shared pointer is declared before the guard, so the mutex is released before the pointer
    // goes.
    auto mutex = state_dir_lock(state);
    std::lock_guard lock(*mutex);
    std::error_code ec;
    fs::remove_all(state, ec);
    if (ec) return payload_fail(payload_io_error(state, ec));
    return false;
  }
  const fs::path parent = state.parent_path().empty() ? fs::path(".") : state.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return payload_fail(payload_io_error(parent, ec));
  const fs::path temporary = parent / (".tmp" + ids::random_string(ids::kAlnumLowerAlphabet, 6));
  // create_directory returns false without an error when the name is taken, hence both tests. The
  // cleanup object is declared only afterwards, so a folder made by someone else is never deleted.
  if (!fs::create_directory(temporary, ec) || ec) return payload_fail(payload_io_error(parent, ec));
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } cleanup{temporary};
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo->get(), &*complete); rc != 0) {
    return payload_fail(PayloadError::git("load complete payload tree", rc));
  }
  GitPtr<git_tree> owned(tree);
  if (auto r = materialize_payload_tree(repo->get(), tree, temporary); !r) return payload_fail(r.error());
  // Taken only once the payload is fully written, so the slow part does not hold up other users of
  // the lock.
  auto mutex = state_dir_lock(state);
  std::lock_guard lock(*mutex);
  auto exists = path_exists(state);
  if (!exists) return payload_fail(exists.error());
  std::optional<fs::path> backup;
  if (*exists) {
    // A folder with content cannot be replaced by a rename, so the old one has to leave its name
    // first.
    backup = backup_name(state);
    fs::rename(state, *backup, ec);
    if (ec) return payload_fail(payload_io_error(state, ec));
  }
  fs::rename(temporary, state, ec);
  if (ec) {
    if (backup) {
      std::error_code back;
      fs::rename(*backup, state, back);
      if (back) {
        logging::logger(kLogTarget)->warn("restore payload: failed to restore previous session-state {} after rename error: {}",
                                          backup->string(), back.message());
      }
    }
    return payload_fail(payload_io_error(state, ec));
  }
  // The temporary name no longer belongs to this call; clearing the path disarms the removal on
  // exit.
  cleanup.path.clear();
  if (backup) {
    std::error_code removal;
    fs::remove_all(*backup, removal);
    if (removal) {
      logging::logger(kLogTarget)->warn("restore payload: restored session-state but failed to remove backup {}: {}",
                                        backup->string(), removal.message());
    }
  }
  return true;
}

}  // namespace quaverlin::substrate::zorv

#include "substrate/checkpoint/create_checkpoint.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";

AppError internal(std::string_view what, std::string_view cause) {
  return AppError::internal(fmt::format("substrate {} failed: {}", what, cause));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

struct Head {
  std::string line_ref;
  GitPtr<git_commit> commit;
};

Result<Head> resolve_head(git_repository* repo) {
  git_reference* head = nullptr;
  if (int rc = git_reference_lookup(&head, repo, "HEAD"); rc != 0) {
    return fail(internal("HEAD resolution", environment::git2_error_text(rc)));
  }
  GitPtr<git_reference> owned(head);
  std::string line_ref;
  if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) line_ref = git_reference_symbolic_target(head);
  git_object* obj = nullptr;
  if (int rc = git_reference_peel(&obj, head, GIT_OBJECT_COMMIT); rc != 0) {
    return fail(internal("HEAD resolution", environment::git2_error_text(rc)));
  }
  if (line_ref.empty()) {
    git_object_free(obj);
    return fail(internal("HEAD resolution", "HEAD is not attached to a session line"));
  }
  return Head{line_ref, GitPtr<git_commit>(reinterpret_cast<git_commit*>(obj))};
}

// The tree without the `.zorv` folder, which checkpoints never hold.
std::expected<git_oid, int> tree_without_zorv(git_repository* repo, const git_oid& tree_id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &tree_id); rc != 0) return std::unexpected(rc);
  GitPtr<git_tree> tree(raw);
  if (git_tree_entry_byname(tree.get(), ".zorv") == nullptr) return tree_id;
  git_treebuilder* builder_raw = nullptr;
  if (int rc = git_treebuilder_new(&builder_raw, repo, tree.get()); rc != 0) return std::unexpected(rc);
  GitPtr<git_treebuilder> builder(builder_raw);
  if (int rc = git_treebuilder_remove(builder.get(), ".zorv"); rc != 0) return std::unexpected(rc);
  git_oid out{};
  if (int rc = git_treebuilder_write(&out, builder.get()); rc != 0) return std::unexpected(rc);
  return out;
}

// One file that differs between two trees: its entry on each side, if any.
struct Side {
  git_oid id{};
  git_filemode_t mode{};
};
struct FileChange {
  std::string path;
  std::optional<Side> old_side;
  std::optional<Side> new_side;
};

bool is_tree(const git_tree_entry* entry) { return git_tree_entry_type(entry) == GIT_OBJECT_TREE; }

// Every file of the subtree `entry` as present on one side only.
int list_files(git_repository* repo, const git_tree_entry* entry, const std::string& path, bool old_side,
               std::vector<FileChange>& out);

// The files that differ between `old_tree` and `new_tree` (either may be
// null: an empty side), under `prefix`. Subtrees with equal ids are skipped
// whole, so a small change costs the folders it touches, not the tree.
int diff_trees(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree, const std::string& prefix,
               std::vector<FileChange>& out) {
  auto leaf = [](const git_tree_entry* e) { return Side{*git_tree_entry_id(e), git_tree_entry_filemode(e)}; };
  auto subtree = [&](const git_tree_entry* e, GitPtr<git_tree>& holder) -> int {
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(e)); rc != 0) return rc;
    holder.reset(raw);
    return 0;
  };
  const std::size_t old_count = old_tree != nullptr ? git_tree_entrycount(old_tree) : 0;
  const std::size_t new_count = new_tree != nullptr ? git_tree_entrycount(new_tree) : 0;
  for (std::size_t i = 0; i < new_count; ++i) {
    const git_tree_entry* now = git_tree_entry_byindex(new_tree, i);
    const std::string path = prefix + git_tree_entry_name(now);
    const git_tree_entry* was = old_tree != nullptr ? git_tree_entry_byname(old_tree, git_tree_entry_name(now)) : nullptr;
    if (was != nullptr && git_oid_equal(git_tree_entry_id(was), git_tree_entry_id(now)) &&
        git_tree_entry_filemode(was) == git_tree_entry_filemode(now)) {
      continue;
    }
    if (was != nullptr && is_tree(was) && is_tree(now)) {
      GitPtr<git_tree> a;
      GitPtr<git_tree> b;
      if (int rc = subtree(was, a); rc != 0) return rc;
      if (int rc = subtree(now, b); rc != 0) return rc;
      if (int rc = diff_trees(repo, a.get(), b.get(), path + "/", out); rc != 0) return rc;
      continue;
    }
    // A file replaced by a folder or the other way round: both sides' files.
    if (was != nullptr && is_tree(was)) {
      if (int rc = list_files(repo, was, path, true, out); rc != 0) return rc;
      was = nullptr;
    }
    if (is_tree(now)) {
      if (was != nullptr) out.push_back({path, leaf(was), std::nullopt});
      if (int rc = list_files(repo, now, path, false, out); rc != 0) return rc;
      continue;
    }
    out.push_back({path, was != nullptr ? std::optional<Side>(leaf(was)) : std::nullopt, leaf(now)});
  }
  for (std::size_t i = 0; i < old_count; ++i) {
    const git_tree_entry* was = git_tree_entry_byindex(old_tree, i);
    if (new_tree != nullptr && git_tree_entry_byname(new_tree, git_tree_entry_name(was)) != nullptr) continue;
    const std::string path = prefix + git_tree_entry_name(was);
    if (is_tree(was)) {
      if (int rc = list_files(repo, was, path, true, out); rc != 0) return rc;
    } else {
      out.push_back({path, leaf(was), std::nullopt});
    }
  }
  return 0;
}

int list_files(git_repository* repo, const git_tree_entry* entry, const std::string& path, bool old_side,
               std::vector<FileChange>& out) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(entry)); rc != 0) return rc;
  GitPtr<git_tree> tree(raw);
  return old_side ? diff_trees(repo, tree.get(), nullptr, path + "/", out)
                  : diff_trees(repo, nullptr, tree.get(), path + "/", out);
}

// The user's index follows the checkpoint only where the user staged
// nothing: a path whose entry equals the previous checkpoint's takes the new
// one (with the capture index's file times, so status reads nothing again);
// staged entries stay as the user left them, and `.zorv` is not touched.
int follow_checkpoint_in_user_index(git_repository* repo, const git_oid* old_tree_id, const git_oid& new_tree_id,
                                    git_index* capture) {
  git_tree* old_raw = nullptr;
  git_tree* new_raw = nullptr;
  if (int rc = git_tree_lookup(&old_raw, repo, old_tree_id); rc != 0) return rc;
  GitPtr<git_tree> old_tree(old_raw);
  if (int rc = git_tree_lookup(&new_raw, repo, &new_tree_id); rc != 0) return rc;
  GitPtr<git_tree> new_tree(new_raw);
  std::vector<FileChange> changes;
  if (int rc = diff_trees(repo, old_tree.get(), new_tree.get(), "", changes); rc != 0) return rc;
  git_index* index_raw = nullptr;
  if (int rc = git_repository_index(&index_raw, repo); rc != 0) return rc;
  GitPtr<git_index> index(index_raw);
  if (int rc = git_index_read(index.get(), 0); rc != 0) return rc;
  bool changed = false;
  for (const auto& change : changes) {
    const char* path = change.path.c_str();
    const std::string_view name = change.path;
    if (name == ".zorv" || name.starts_with(".zorv/")) continue;
    const git_index_entry* current = git_index_get_bypath(index.get(), path, 0);
    const bool unstaged = change.old_side ? current != nullptr && git_oid_equal(&current->id, &change.old_side->id) &&
                                                current->mode == static_cast<std::uint32_t>(change.old_side->mode)
                                          : current == nullptr;
    if (!unstaged) continue;
    changed = true;
    if (!change.new_side) {
      if (int rc = git_index_remove_bypath(index.get(), path); rc != 0) return rc;
      continue;
    }
    git_index_entry entry{};
    const git_index_entry* captured = git_index_get_bypath(capture, path, 0);
    if (captured != nullptr && git_oid_equal(&captured->id, &change.new_side->id)) entry = *captured;
    entry.path = path;
    entry.id = change.new_side->id;
    entry.mode = change.new_side->mode;
    if (int rc = git_index_add(index.get(), &entry); rc != 0) return rc;
  }
  if (!changed) return 0;
  return git_index_write(index.get());
}

// `write_state` stores the terminal state once the tree is known to differ
// from the parent's: a refused checkpoint never reads the recording.
Result<SessionCheckpointRow> commit_checkpoint_tree(git_repository* repo, const Head& head,
                                                    const CheckpointRequest& request, std::string_view sid,
                                                    const std::function<Result<void>()>& write_state) {
  // The capture goes through an index of its own: the user's staging is
  // never touched.
  auto captured = capture_worktree_tree(repo);
  if (!captured) return fail(internal("index add_all", captured.error()));
  for (const auto& path : captured->still_changing) {
    logging::logger(kLogTarget)->warn("substrate_create_checkpoint: {} was still changing; its last read is kept", path);
  }
  if (auto oversized = describe_oversized_blobs(captured->oversized)) {
    return fail(AppError::invalid_operation(fmt::format(
        "Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: {}",
        *oversized)));
  }
  auto without_zorv = tree_without_zorv(repo, captured->tree);
  if (!without_zorv) return fail(internal("index .zorv removal", environment::git2_error_text(without_zorv.error())));
  const git_oid tree_id = *without_zorv;
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc != 0) {
    return fail(internal("find_tree", environment::git2_error_text(rc)));
  }
  GitPtr<git_tree> tree(raw_tree);
  if (git_oid_equal(&tree_id, git_commit_tree_id(head.commit.get()))) {
    return fail(AppError::invalid_operation(
        "No changes to capture - the working tree is identical to the previous checkpoint."));
  }
  if (auto r = write_state(); !r) return fail(r.error());
  auto signature = repository_signature(repo);
  if (!signature) return fail(internal("signature", "no signature could be built"));
  std::optional<std::int64_t> offset;
  if (request.recording_started_at_ms) {
    offset = saturating_sub(time::now_unix_millis(), *request.recording_started_at_ms);
  }
  const std::string message = manual_checkpoint_message(request.title, request.description, offset);
  git_oid commit{};
  const git_commit* parents[] = {head.commit.get()};
  if (int rc = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                 tree.get(), 1, parents);
      rc != 0) {
    return fail(internal("commit", environment::git2_error_text(rc)));
  }
  const std::string commit_hex = oid_hex(commit);
  if (auto r = zorv::write_payload_metadata(request.worktree, commit_hex, "checkpoint"); !r) {
    return fail(internal("payload metadata write", r.error().display()));
  }
  if (auto r = zorv::write_payload_commit(repo, zorv::session_state_dir(request.worktree), sid, commit); !r) {
    return fail(internal("payload ref write", r.error().display()));
  }
  // The line moves last, and only from the tip the checkpoint was built on.
  git_reference* moved = nullptr;
  const std::string reflog = fmt::format("checkpoint: {}", request.title.substr(0, request.title.find('\n')));
  if (int rc = git_reference_create_matching(&moved, repo, head.line_ref.c_str(), &commit, 1,
                                             git_commit_id(head.commit.get()), reflog.c_str());
      rc != 0) {
    git_reference* payload_ref = nullptr;
    if (git_reference_lookup(&payload_ref, repo, payload_ref_name(sid, commit_hex).c_str()) == 0) {
      git_reference_delete(payload_ref);
      git_reference_free(payload_ref);
    }
    return fail(internal("commit", environment::git2_error_text(rc)));
  }
  git_reference_free(moved);
  if (int rc = follow_checkpoint_in_user_index(repo, git_commit_tree_id(head.commit.get()), tree_id,
                                               captured->index.get());
      rc != 0) {
    logging::logger(kLogTarget)->warn("substrate_create_checkpoint: the index could not follow checkpoint {}: {}",
                                      commit_hex, environment::git2_error_text(rc));
  }
  // What the index then holds is kept beside the checkpoint when it differs
  // from the checkpoint's tree (the user staged something of their own), so
  // that restoring the checkpoint gives those entries back.
  git_commit* created = nullptr;
  if (git_commit_lookup(&created, repo, &commit) == 0) {
    GitPtr<git_commit> owned(created);
    worktree::keep_user_staging(repo, checkpoint_staging_ref_name(sid, commit_hex), created, tree_id);
  }
  SessionCheckpointRow row;
  row.id = commit_hex;
  row.session_id = request.session_id;
  row.parent_checkpoint_id = oid_hex(*git_commit_id(head.commit.get()));
  row.kind = "manual_restore_point";
  row.title = request.title;
  row.description = request.description;
  row.status = "ready";
  row.head_oid = commit_hex;
  row.dvr_time_ms = offset;
  row.hydration_status = "ready";
  if (signature->name != nullptr && *signature->name != '\0') row.created_by_display_name = signature->name;
  row.created_at = time::format_rfc3339(time::from_unix_seconds(signature->when.time));
  row.still_changing = captured->still_changing;
  row.nested_repositories = captured->nested_repositories;
  return row;
}

}  // namespace

std::vector<fs::path> join_chunk_paths(const fs::path& state_dir, std::vector<std::string> names) {
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (auto& name : names) paths.push_back(state_dir / std::move(name));
  return paths;
}

Result<std::vector<fs::path>> write_captured_recording(const fs::path& worktree,
                                                       const std::optional<fs::path>& recording) {
  if (!recording) return std::vector<fs::path>{};
  auto names = zorv::write_recording_state_from(worktree, *recording);
  if (!names) return fail(AppError::internal(fmt::format("substrate recording chunk write failed: {}", names.error().display())));
  return join_chunk_paths(zorv::session_state_dir(worktree), std::move(*names));
}

Result<SessionCheckpointRow> substrate_create_checkpoint(const CheckpointRequest& request) {
  auto repo = environment::open_repository(request.worktree);
  if (!repo) return fail(internal("worktree open", repo.error().text()));
  const std::string sid = short_sid_for(request.session_id);
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  if (!lock) return fail(lock.error());
  auto head = resolve_head(repo->get());
  if (!head) return fail(head.error());
  if (auto r = ensure_worktree_gitattributes(request.worktree); !r) {
    return fail(internal(".gitattributes enforce", r.error()));
  }
  auto snapshot = zorv::read_scrollback_state(request.worktree);
  if (!snapshot) return fail(internal("scrollback snapshot", snapshot.error().display()));
  std::vector<fs::path> chunks;
  auto roll_back = [&](AppError error) -> Result<SessionCheckpointRow> {
    for (const auto& chunk : chunks) {
      std::error_code ec;
      fs::remove(chunk, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::logger(kLogTarget)->warn(
            "substrate_create_checkpoint: failed to clean uncommitted recording chunk {} after checkpoint error: {}",
            chunk.string(), ec.message());
      }
    }
    if (auto r = zorv::restore_scrollback_state(*snapshot); !r) {
      logging::logger(kLogTarget)->warn("substrate_create_checkpoint: failed to restore scrollback after checkpoint error: {}",
                                        r.error().display());
    }
    return fail(std::move(error));
  };
  auto write_state = [&]() -> Result<void> {
    auto written = write_captured_recording(request.worktree, request.recording);
    if (!written) return fail(written.error());
    chunks = std::move(*written);
    if (request.scrollback) {
      if (auto r = zorv::write_scrollback_state(request.worktree, *request.scrollback); !r) {
        return fail(internal("scrollback write", r.error().display()));
      }
    }
    return {};
  };
  auto row = commit_checkpoint_tree(repo->get(), *head, request, sid, write_state);
  if (!row) return roll_back(row.error());
  return row;
}

}  // namespace quaverlin::substrate::checkpoint

#include "substrate/merge/session_merge.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/disk_entry.hpp"
#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/payload_tree.hpp"

namespace quaverlin::substrate::merge {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::git2_error_text;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::merge";

AppError step_error(std::string_view text) { return AppError::internal(fmt::format("substrate merge: {}", text)); }

std::string short_id(std::string_view hex) { return std::string(hex.substr(0, 8)); }

fs::path git_folder(git_repository* repo) { return fs::path(environment::git_text(git_repository_path(repo))); }
fs::path note_path(git_repository* repo) { return git_folder(repo) / "quaverlin-pending-merge.json"; }
fs::path kept_index_path(git_repository* repo) { return git_folder(repo) / "quaverlin-pending-merge-index"; }

// The note lists every path the merge touched: far larger than a substrate
// document can be, for a merge of many files.
constexpr std::size_t kMaxNoteBytes = std::size_t{64} << 20;

std::optional<PendingMerge> read_note(git_repository* repo) {
  auto text = files::read_file(note_path(repo), kMaxNoteBytes);
  if (!text) return std::nullopt;
  auto note = records::from_json<PendingMerge>(*text);
  if (!note) {
    logging::logger(kLogTarget)->warn("substrate merge: unreadable pending-merge note: {}", note.error().to_string());
    return std::nullopt;
  }
  return std::move(*note);
}

Result<void> write_note(git_repository* repo, const PendingMerge& merge) {
  if (auto r = files::write_file_atomic(note_path(repo), records::to_json(merge)); !r) {
    return fail(step_error(fmt::format("note the pending merge: {}", r.error().text())));
  }
  return {};
}

struct HeadLine {
  std::string line_ref;  // empty when detached
  std::string tip;
};

Result<HeadLine> head_line(git_repository* repo) {
  auto head = environment::get_head_oid(repo);
  if (!head) return fail(step_error(fmt::format("peel HEAD: {}", head.error().text())));
  HeadLine out{{}, oid_hex(*head)};
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
    GitPtr<git_reference> ref(raw);
    if (git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC) out.line_ref = git_reference_symbolic_target(raw);
  }
  git_error_clear();
  return out;
}

Result<SessionWriteLock> lock_session(git_repository* repo, std::string_view sid) {
  return SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo)), sid);
}

std::set<std::string> wip_ref_names(git_repository* repo, std::string_view sid) {
  std::set<std::string> out;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, wip_glob(sid).c_str()) != 0) return out;
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) out.emplace(name);
  return out;
}

void delete_ref(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) {
    git_error_clear();
    return;
  }
  GitPtr<git_reference> ref(raw);
  if (int rc = git_reference_delete(raw); rc != 0) {
    logging::logger(kLogTarget)->warn("substrate merge: delete {}: {}", name, git2_error_text(rc));
  }
}

// The capture this merge made goes with it, and the staging kept beside it.
void drop_capture(git_repository* repo, std::string_view sid, const PendingMerge& merge) {
  if (!merge.capture_ref) return;
  delete_ref(repo, *merge.capture_ref);
  if (auto staging = wip_index_ref_name(sid, *merge.capture_ref); !staging.empty()) delete_ref(repo, staging);
}

void remove_note(git_repository* repo) {
  std::error_code ec;
  fs::remove(note_path(repo), ec);
  fs::remove(kept_index_path(repo), ec);
}

Result<GitPtr<git_tree>> commit_tree(git_repository* repo, std::string_view hex) {
  git_oid id{};
  git_commit* commit = nullptr;
  int rc = git_oid_fromstrn(&id, hex.data(), hex.size());
  if (rc == 0) rc = git_commit_lookup(&commit, repo, &id);
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (rc == 0) rc = git_commit_tree(&tree, commit);
  if (rc != 0) return fail(step_error(fmt::format("load tree of {}: {}", hex, git2_error_text(rc))));
  return GitPtr<git_tree>(tree);
}

// Puts the worktree's files back as `merge.files` holds them and the user's
// index byte for byte. As a restore's own rollback does, but answering
// whether it worked: the capture is dropped only once it is back.
Result<void> put_worktree_back(git_repository* repo, const PendingMerge& merge) {
  git_oid id{};
  git_object* target = nullptr;
  int rc = git_oid_fromstrn(&id, merge.files.data(), merge.files.size());
  if (rc == 0) rc = git_object_lookup(&target, repo, &id, GIT_OBJECT_COMMIT);
  if (rc != 0) return fail(step_error(fmt::format("find the work from before the merge: {}", git2_error_text(rc))));
  GitPtr<git_object> owned(target);
  std::string screen_error;
  std::optional<fs::path> recovery;
  if (int checkout = worktree::checkout_captured_forced(repo, target, screen_error, recovery); checkout != 0) {
    return fail(step_error(fmt::format("put the worktree back: {}",
                                       screen_error.empty() ? git2_error_text(checkout) : screen_error)));
  }
  if (recovery) {
    logging::logger(kLogTarget)->info("substrate merge: ignored files in the way went to {}", recovery->string());
  }
  git_index* raw = nullptr;
  if (int index_rc = git_repository_index(&raw, repo); index_rc != 0) {
    return fail(step_error(fmt::format("open the index: {}", git2_error_text(index_rc))));
  }
  GitPtr<git_index> index(raw);
  const fs::path index_file = git_index_path(index.get());
  if (!merge.had_index) {
    std::error_code ec;
    fs::remove(index_file, ec);
  } else {
    auto bytes = files::read_file(kept_index_path(repo));
    if (!bytes) return fail(step_error(fmt::format("read the kept index: {}", bytes.error().text())));
    if (auto r = files::write_file_atomic(index_file, *bytes); !r) {
      return fail(step_error(fmt::format("put the index back: {}", r.error().text())));
    }
  }
  // The handle's cached index would otherwise write the checkout's entries over it.
  git_index_read(index.get(), 1);
  git_error_clear();
  return {};
}

// Writes what `commit` holds at `path` into the worktree, or removes the
// entry where it holds nothing; whatever stood there (a link, a pipe) is
// replaced, never written through.
Result<void> write_entry_from(git_repository* repo, const fs::path& worktree, std::string_view commit,
                              const std::string& path) {
  auto tree = commit_tree(repo, commit);
  if (!tree) return fail(tree.error());
  MergedFile file{path, {}, std::nullopt, true, 0, {}};
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree->get(), path.c_str()) == 0) {
    GitPtr<git_tree_entry> entry(raw);
    const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(raw));
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE && mode != GIT_FILEMODE_LINK) {
      return fail(AppError::invalid_operation(fmt::format("{} is no file in checkpoint {}", path, short_id(commit))));
    }
    auto bytes = zorv::read_blob_at_path(repo, tree->get(), path);
    if (!bytes || !*bytes) return fail(step_error(fmt::format("read {} in {}", path, short_id(commit))));
    file.merged = std::move(**bytes);
    file.mode = mode;
  } else {
    git_error_clear();
  }
  auto live = worktree::safe_worktree_path(worktree, path);
  if (!live) return fail(step_error(fmt::format("write {}: {}", path, live.error())));
  // A pipe or a device is taken away first: the write would open it. (A link
  // is replaced by the write itself.)
  std::error_code ec;
  const auto status = fs::symlink_status(*live, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status) && !fs::is_symlink(status)) {
    fs::remove(*live, ec);
  }
  PreparedSubstrateMerge one;
  one.files.push_back(std::move(file));
  return apply_merge_to_worktree(worktree, one);
}

// What the worktree holds at `path`, as a WrittenPath's entry records it;
// nothing when it cannot be read (never taken for what the merge left).
std::optional<std::string> live_entry(const fs::path& worktree, const std::string& path) {
  auto live = worktree::safe_worktree_path(worktree, path);
  if (!live) return std::nullopt;
  auto entry = environment::disk_entry(*live);
  if (!entry) {
    if (entry.error() == environment::NoDiskBlob::unreadable) return std::nullopt;
    return entry.error() == environment::NoDiskBlob::folder ? "folder" : "other";
  }
  if (!*entry) return std::string();
  return fmt::format("{:o} {}", static_cast<std::uint32_t>((*entry)->mode), oid_hex((*entry)->id));
}

// Notes what the merge left at `path` now that it wrote there.
void note_written(const fs::path& worktree, PendingMerge& merge, const std::string& path) {
  if (!merge.written) return;
  auto& written = *merge.written;
  auto at = std::find_if(written.begin(), written.end(), [&](const WrittenPath& w) { return w.path == path; });
  // Unreadable, it matches nothing later: the path is left as it is then.
  std::string entry = live_entry(worktree, path).value_or("unreadable");
  if (at == written.end()) written.push_back(WrittenPath{path, std::move(entry)});
  else at->entry = std::move(entry);
}

// The paths a note kept no writes for may hold: those the merge wrote and
// the sides taken.
std::vector<WrittenPath> listed_writes(const PendingMerge& merge) {
  std::set<std::string> paths(merge.clean_paths.begin(), merge.clean_paths.end());
  paths.insert(merge.conflict_paths.begin(), merge.conflict_paths.end());
  for (const auto& conflict : merge.unmarked) {
    if (conflict.chosen != "source") paths.erase(conflict.path);
  }
  std::vector<WrittenPath> out;
  for (const auto& path : paths) out.push_back(WrittenPath{path, {}});
  return out;
}

// The writes a cancel takes back: those the note kept, else every path it lists.
std::vector<WrittenPath> writes_to_take_back(const PendingMerge& merge) {
  return merge.written ? *merge.written : listed_writes(merge);
}

// Takes back what the merge wrote: each path goes back to what `merge.files`
// holds there while it still holds what the merge left (a note that kept no
// writes: every path it lists). The paths changed since are kept as they
// are, and answered.
Result<std::vector<std::string>> take_back_writes(git_repository* repo, const fs::path& worktree,
                                                  const PendingMerge& merge) {
  const bool known = merge.written.has_value();
  const auto writes = writes_to_take_back(merge);
  std::vector<std::string> changed_since;
  for (const auto& write : writes) {
    if (known && live_entry(worktree, write.path) != write.entry) {
      changed_since.push_back(write.path);
      continue;
    }
    if (auto r = write_entry_from(repo, worktree, merge.files, write.path); !r) return fail(r.error());
  }
  return changed_since;
}

// Whether the worktree the cancel captured as `found` differs from what
// `commit` holds at `taken_back` alone (the session-state folder aside):
// then the capture held nothing but the merge's own writes, and with those
// taken back the worktree is `commit`'s again.
bool differs_only_at(git_repository* repo, std::string_view found, std::string_view commit,
                     const std::set<std::string>& taken_back) {
  auto found_tree = commit_tree(repo, found);
  auto commit_files = commit_tree(repo, commit);
  if (!found_tree || !commit_files) return false;
  auto now = tree_without_zorv(repo, *git_tree_id(found_tree->get()));
  auto then = tree_without_zorv(repo, *git_tree_id(commit_files->get()));
  if (!now || !then) return false;
  git_tree* now_raw = nullptr;
  git_tree* then_raw = nullptr;
  git_diff* diff_raw = nullptr;
  int rc = git_tree_lookup(&now_raw, repo, &*now);
  GitPtr<git_tree> now_tree(now_raw);
  if (rc == 0) rc = git_tree_lookup(&then_raw, repo, &*then);
  GitPtr<git_tree> then_tree(then_raw);
  // Every entry counts, a nested repository's commit too.
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_NONE;
  if (rc == 0) rc = git_diff_tree_to_tree(&diff_raw, repo, now_raw, then_raw, &options);
  GitPtr<git_diff> diff(diff_raw);
  if (rc != 0) {
    git_error_clear();
    return false;
  }
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!taken_back.contains(delta->old_file.path) || !taken_back.contains(delta->new_file.path)) return false;
  }
  return true;
}

Result<environment::Repository> open_worktree(const fs::path& worktree) {
  auto repo = environment::open_work_tree_at(worktree);
  if (!repo) return fail(step_error(fmt::format("open worktree {}: {}", worktree.string(), repo.error().text())));
  return std::move(*repo);
}

// The pending merge of the worktree as it stands now, or a refusal naming
// why there is none.
Result<PendingMerge> current_merge(git_repository* repo) {
  auto head = head_line(repo);
  if (!head) return fail(head.error());
  auto merge = pending_merge_on(repo, head->line_ref, head->tip);
  if (!merge) return fail(AppError::invalid_operation("No merge is being settled in this session's worktree."));
  return std::move(*merge);
}

}  // namespace

std::optional<PendingMerge> pending_merge_on(git_repository* repo, std::string_view line_ref, std::string_view tip) {
  auto merge = read_note(repo);
  if (!merge || merge->line_ref != line_ref || merge->tip != tip) return std::nullopt;
  return merge;
}

void forget_pending_merge(git_repository* repo) { remove_note(repo); }

AppError merge_still_settling(const PendingMerge& pending) {
  return AppError::invalid_operation(fmt::format(
      "The merge of checkpoint {} is still being settled in the worktree: save it or cancel it before merging "
      "another checkpoint.",
      short_id(pending.source)));
}

Result<void> refuse_while_merge_settling(git_repository* repo) {
  // A HEAD that names no commit stands on no tip a merge was written on.
  auto head = head_line(repo);
  if (!head) return {};
  if (const auto pending = pending_merge_on(repo, head->line_ref, head->tip)) {
    return fail(AppError::invalid_operation(fmt::format(
        "A merge of checkpoint {} is being settled in the worktree: save it as the merge or cancel it first.",
        short_id(pending->source))));
  }
  return {};
}

std::vector<std::string> unchosen_paths(const PendingMerge& merge) {
  std::vector<std::string> out;
  for (const auto& conflict : merge.unmarked) {
    if (!conflict.chosen) out.push_back(conflict.path);
  }
  return out;
}

Result<SessionMergeOutcome> write_session_merge(const SessionMergeRequest& request) {
  auto repo = open_worktree(request.worktree);
  if (!repo) return fail(repo.error());
  auto lock = lock_session(repo->get(), request.sid);
  if (!lock) return fail(lock.error());
  auto head = head_line(repo->get());
  if (!head) return fail(head.error());
  if (head->tip != request.expected_tip) {
    return fail(AppError::invalid_operation("The session moved on while the merge was prepared; run the merge again."));
  }
  if (auto pending = read_note(repo->get())) {
    if (pending->line_ref == head->line_ref && pending->tip == head->tip) {
      if (pending->source == request.source) return SessionMergeOutcome{std::move(*pending), false, true};
      return fail(merge_still_settling(*pending));
    }
    // Saved or left behind by a checkpoint or a restore since: its capture stays.
    remove_note(repo->get());
  }
  auto prepared = prepare_substrate_merge(request.bare, request.worktree, request.base, request.source);
  if (!prepared) return fail(prepared.error());
  auto base_tree = commit_tree(repo->get(), request.base);
  if (!base_tree) return fail(base_tree.error());
  auto source_tree = commit_tree(repo->get(), request.source);
  if (!source_tree) return fail(source_tree.error());
  SessionMergeOutcome out;
  PendingMerge& merge = out.merge;
  merge.line_ref = head->line_ref;
  merge.tip = head->tip;
  merge.source = request.source;
  merge.lca = request.base;
  merge.conflict_paths = prepared->conflict_paths;
  for (const auto& file : prepared->files) {
    if (file.clean) {
      merge.clean_paths.push_back(file.path);
    } else if (!file.merged) {
      const bool nested = holds_gitlink({base_tree->get(), source_tree->get()}, file.path);
      merge.unmarked.push_back(UnmarkedConflict{file.path, file.description, !nested, std::nullopt});
    }
  }
  if (request.only_when_clean && !prepared->conflict_paths.empty()) return out;

  // The worktree as it is now, kept before a file is written: the capture
  // holds its files, the note the user's index.
  const auto wips_before = wip_ref_names(repo->get(), request.sid);
  auto captured = worktree::capture_wip(
      repo->get(), request.sid, fmt::format("Before merging {}", short_id(request.source)),
      fmt::format("The worktree as it was before checkpoint {} was merged into it.", request.source));
  if (!captured) return fail(step_error(fmt::format("capture the worktree: {}", captured.error().message)));
  auto rollback = worktree::worktree_rollback_for(repo->get(), request.sid, *captured);
  if (!rollback) return fail(step_error(fmt::format("capture the worktree: {}", rollback.error().message)));
  merge.files = oid_hex(rollback->files);
  if (*captured) {
    merge.capture = (*captured)->commit_hex;
    const std::string ref = wip_prefix(request.sid) + (*captured)->wip_id;
    if (!wips_before.contains(ref)) merge.capture_ref = ref;
  }
  merge.had_index = rollback->index_bytes.has_value();
  if (merge.had_index) {
    if (auto r = files::write_file_atomic(kept_index_path(repo->get()), *rollback->index_bytes); !r) {
      drop_capture(repo->get(), request.sid, merge);
      return fail(step_error(fmt::format("keep the index: {}", r.error().text())));
    }
  }
  if (auto r = write_note(repo->get(), merge); !r) {
    drop_capture(repo->get(), request.sid, merge);
    remove_note(repo->get());
    return fail(r.error());
  }
  if (auto applied = apply_merge_to_worktree(request.worktree, *prepared); !applied) {
    if (put_worktree_back(repo->get(), merge)) {
      drop_capture(repo->get(), request.sid, merge);
      remove_note(repo->get());
    }
    return fail(applied.error());
  }
  // What the merge left at each path it wrote, for a cancel to tell from
  // what is written there later. Without it a cancel takes back every path
  // the note lists (after capturing the worktree).
  merge.written.emplace();
  for (const auto& file : prepared->files) {
    if (file.merged || file.clean) note_written(request.worktree, merge, file.path);
  }
  if (auto r = write_note(repo->get(), merge); !r) {
    merge.written.reset();
    logging::logger(kLogTarget)->warn("substrate merge: {}", r.error().text());
  }
  out.written = true;
  return out;
}

Result<bool> abandon_session_merge(const fs::path& worktree, std::string_view sid) {
  auto repo = open_worktree(worktree);
  if (!repo) return fail(repo.error());
  auto lock = lock_session(repo->get(), sid);
  if (!lock) return fail(lock.error());
  auto merge = read_note(repo->get());
  if (!merge) return false;
  auto head = head_line(repo->get());
  if (!head) return fail(head.error());
  if (merge->line_ref != head->line_ref || merge->tip != head->tip) {
    remove_note(repo->get());
    return fail(AppError::invalid_operation(fmt::format(
        "The session moved on since the merge was written (a checkpoint or a restore): nothing was put back.{}",
        merge->capture
            ? fmt::format(" The work from before the merge is kept as capture {}.", short_id(*merge->capture))
            : std::string())));
  }
  // The worktree as it is now, the merge in it and whatever was written
  // since, kept before anything is put back.
  const auto wips_before = wip_ref_names(repo->get(), sid);
  auto captured = worktree::capture_wip(
      repo->get(), sid, fmt::format("Before cancelling the merge of {}", short_id(merge->source)),
      fmt::format("The worktree as it was when the merge of checkpoint {} was cancelled.", merge->source));
  if (!captured) return fail(step_error(fmt::format("capture the worktree: {}", captured.error().message)));
  PendingMerge cancel_capture;
  if (*captured) {
    const std::string ref = wip_prefix(sid) + (*captured)->wip_id;
    if (!wips_before.contains(ref)) cancel_capture.capture_ref = ref;
    // The worktree is what the merge found: its capture holds it still.
    if (merge->capture_ref == ref) merge->capture_ref.reset();
  }
  // With nothing to capture, the worktree held HEAD's files.
  const std::string found = *captured ? (*captured)->commit_hex : head->tip;
  auto changed_since = take_back_writes(repo->get(), worktree, *merge);
  if (!changed_since) return fail(changed_since.error());
  if (!changed_since->empty()) {
    logging::logger(kLogTarget)->info("substrate merge: cancelled; kept as changed since the merge was written: {}",
                                      fmt::join(*changed_since, ", "));
  }
  drop_capture(repo->get(), sid, *merge);
  // Back as the merge found it: the capture held the merge's own writes
  // alone, which are all taken back. Told from the capture itself: the
  // worktree is not read a second time.
  if (changed_since->empty()) {
    std::set<std::string> taken_back;
    for (const auto& write : writes_to_take_back(*merge)) taken_back.insert(write.path);
    if (differs_only_at(repo->get(), found, merge->files, taken_back)) drop_capture(repo->get(), sid, cancel_capture);
  }
  remove_note(repo->get());
  return true;
}

Result<PendingMerge> choose_session_merge_side(const fs::path& worktree, std::string_view sid, const std::string& path,
                                               MergeSide side) {
  auto repo = open_worktree(worktree);
  if (!repo) return fail(repo.error());
  auto lock = lock_session(repo->get(), sid);
  if (!lock) return fail(lock.error());
  auto merge = current_merge(repo->get());
  if (!merge) return fail(merge.error());
  auto conflict = std::find_if(merge->unmarked.begin(), merge->unmarked.end(),
                               [&](const UnmarkedConflict& c) { return c.path == path; });
  if (conflict == merge->unmarked.end()) {
    return fail(AppError::invalid_operation(fmt::format("{} is no conflict of this merge waiting for a side", path)));
  }
  if (side == MergeSide::source) {
    if (!conflict->source_takeable) {
      return fail(AppError::invalid_operation(fmt::format(
          "{} is a nested repository: the merge cannot write the merged checkpoint's; keep the workspace's", path)));
    }
    if (auto r = write_entry_from(repo->get(), worktree, merge->source, path); !r) return fail(r.error());
    conflict->chosen = "source";
  } else {
    // The workspace's is on disk unless the source's was taken.
    if (conflict->chosen == "source") {
      if (auto r = write_entry_from(repo->get(), worktree, merge->files, path); !r) return fail(r.error());
    }
    conflict->chosen = "workspace";
  }
  note_written(worktree, *merge, path);
  if (auto r = write_note(repo->get(), *merge); !r) return fail(r.error());
  return std::move(*merge);
}

}  // namespace quaverlin::substrate::merge

/*
 * Rewrites stored recording and history chunks into the codec's compacted form, first in the
 * session-state folder and then in the payload commits of a session. For the commits, each payload
 * ref is walked parents first, every commit gets a recompacted tree and rewritten parents, and the
 * ref is moved to the result. Memos of old to new ids, shared by all refs of a run, keep common
 * history from being rewritten twice. A mark ref, written after a run in which no ref changed
 * underneath, lets later calls skip the commits but not the local folder.
 */
#include "substrate/zorv/payload_migration.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "environment/repository.hpp"
#include "substrate/parents_first.hpp"
#include "substrate/refs.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "substrate/zorv/state_restore.hpp"
#include "text/utf8.hpp"

namespace quaverlin::substrate::zorv {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

std::string payload_glob(std::string_view sid) { return "refs/quaverlin/sessions/" + std::string(sid) + "/payloads/*"; }

// Reads the first `count` bytes of `path`; none when it no longer exists.
PayloadResult<std::optional<std::string>> read_prefix(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The file may vanish between the folder listing and this open, so absence is an empty result
    // and not an error.
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>{};
    return payload_fail(payload_io_error(path, std::string_view("cannot open the file")));
  }
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  if (in.bad()) return payload_fail(payload_io_error(path, std::string_view("cannot read the file")));
  // A file shorter than `count` ends the read early without setting badbit, so it passes the check
  // above and is cut to the bytes it had.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return std::optional<std::string>{std::move(bytes)};
}

PayloadResult<std::optional<std::string>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>{};
    return payload_fail(payload_io_error(path, std::string_view("cannot open the file")));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return payload_fail(payload_io_error(path, std::string_view("cannot read the file")));
  return std::optional<std::string>{std::move(bytes)};
}

// The local phase: the recording chunks of the session-state folder.
PayloadResult<void> migrate_local_chunks(const fs::path& worktree) {
  const fs::path state = session_state_dir(worktree);
  const fs::path folder = state / "recording";
  auto lock = state_dir_lock(state);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A session without a recording folder has nothing to migrate.
    if (!fs::exists(folder)) return {};
    return payload_fail(payload_io_error(folder, ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return payload_fail(payload_io_error(folder, ec));
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !parse_chunk_ordinal(name, "cast")) continue;
    std::error_code type_ec;
    // Does not follow links, so a symbolic link with a chunk name is skipped, not replaced by a
    // regular file.
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    auto head = read_prefix(it->path(), kRecordingMagic.size());
    if (!head) return payload_fail(head.error());
    // Reading just the magic first lets chunks that are already compacted pass without the lock or
    // a full read.
    if (!*head || has_magic(**head, kRecordingMagic)) continue;
    // Taken for one file at a time, so other users of this lock can get in between chunks. The
    // whole file is read again under the lock, so what gets written back derives from its content
    // at that point, not from the earlier look.
    std::lock_guard guard(*lock);
    auto bytes = read_whole(it->path());
    if (!bytes) return payload_fail(bytes.error());
    if (!*bytes) continue;
    auto encoded = recompact_payload_blob(PayloadBlobKind::recording, **bytes);
    if (!encoded) return payload_fail(encoded.error());
    // No new encoding means the file stays as it is.
    if (!*encoded) continue;
    if (auto written = write_file_atomically(it->path(), **encoded); !written) return payload_fail(written.error());
  }
  return {};
}

// One tree entry to swap: its path from the payload tree's root, such as "recording/" plus the
// chunk name, and the new blob.
struct Replacement {
  std::string path;
  git_oid blob;
};

// The chunk entries of one folder of a payload tree that need another blob.
PayloadResult<void> recompact_folder(git_repository* repo, const git_tree* tree, const std::string& folder,
                                     std::string_view extension, PayloadBlobKind kind,
                                     std::map<std::string, git_oid>& memo, std::vector<Replacement>& out) {
  auto sub = find_tree_at_path(repo, tree, folder);
  if (!sub) return payload_fail(sub.error());
  // A payload need not have every folder.
  if (!*sub) return {};
  const std::size_t count = git_tree_entrycount(sub->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(sub->get(), i);
    const std::string name = git_tree_entry_name(entry);
    if (!text::is_valid_utf8(name) || !parse_chunk_ordinal(name, extension)) continue;
    const git_oid* old = git_tree_entry_id(entry);
    const std::string key = oid_hex(*old);
    // Starts as the old id, so a blob that needs no new encoding is remembered as mapping to
    // itself and is not decoded again when another commit holds it.
    git_oid replacement = *old;
    if (auto known = memo.find(key); known != memo.end()) {
      replacement = known->second;
    } else {
      git_blob* raw = nullptr;
      // The entry is named like a chunk, so anything but a blob there stops the migration instead
      // of being skipped.
      if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) {
        return payload_fail(PayloadError::git_text("load payload blob for recompaction", "not a blob"));
      }
      if (int rc = git_blob_lookup(&raw, repo, old); rc != 0) {
        return payload_fail(PayloadError::git("load payload blob for recompaction", rc));
      }
      GitPtr<git_blob> blob(raw);
      const std::string_view content(static_cast<const char*>(git_blob_rawcontent(raw)),
                                     static_cast<std::size_t>(git_blob_rawsize(raw)));
      auto encoded = recompact_payload_blob(kind, content);
      if (!encoded) return payload_fail(encoded.error());
      if (*encoded) {
        if (int rc = git_blob_create_from_buffer(&replacement, repo, (*encoded)->data(), (*encoded)->size()); rc != 0) {
          return payload_fail(PayloadError::git("write recompacted payload blob", rc));
        }
      }
      memo.emplace(key, replacement);
    }
    // Compared here and not where the blob is encoded, so an entry answered from the memo is still
    // replaced in this tree.
    if (!git_oid_equal(&replacement, old)) out.push_back(Replacement{folder + "/" + name, replacement});
  }
  return {};
}

}  // namespace

std::string codec_migrated_mark_ref(std::string_view sid) {
  return "refs/quaverlin/local/codec-migrated/" + std::string(sid);
}

PayloadResult<git_oid> recompact_payload_tree(git_repository* repo, const git_tree* tree, RecompactMemos& memos) {
  std::vector<Replacement> replacements;
  if (auto r = recompact_folder(repo, tree, "recording", "cast", PayloadBlobKind::recording, memos.recording_blobs,
                                replacements);
      !r) {
    return payload_fail(r.error());
  }
  // Both history folders share one memo because they use the same blob kind. Recordings have their
  // own: the memo is keyed by blob id alone and could not tell the kinds apart.
  for (const char* folder : {"agent-history", "terminal-history"}) {
    if (auto r = recompact_folder(repo, tree, folder, "jsonl", PayloadBlobKind::blob, memos.history_blobs,
                                  replacements);
        !r) {
      return payload_fail(r.error());
    }
  }
  // Returning the tree's own id is how recompact_one sees that nothing changed.
  if (replacements.empty()) return *git_tree_id(tree);
  std::vector<git_tree_update> updates;
  updates.reserve(replacements.size());
  for (const auto& r : replacements) {
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = r.blob;
    update.filemode = GIT_FILEMODE_BLOB;
    // Points into `replacements`, which must not change until the tree has been created.
    update.path = r.path.c_str();
    updates.push_back(update);
  }
  git_oid out{};
  // Entries that are not named in the updates carry over from the old tree.
  if (int rc = git_tree_create_updated(&out, repo, const_cast<git_tree*>(tree), updates.size(), updates.data());
      rc != 0) {
    return payload_fail(PayloadError::git("build recompacted payload tree", rc));
  }
  return out;
}

namespace {

// One payload commit whose parents are all in `memos` already.
PayloadResult<git_oid> recompact_one(git_repository* repo, const git_oid& id, git_commit* raw, RecompactMemos& memos) {
  const std::string key = oid_hex(id);
  const unsigned parents = git_commit_parentcount(raw);
  std::vector<git_oid> rewritten;
  bool parents_kept = true;
  for (unsigned i = 0; i < parents; ++i) {
    const git_oid* parent = git_commit_parent_id(raw, i);
    // at() throws for an unknown key; the parents-first walk has recorded each parent by now.
    const git_oid next = memos.commits.at(oid_hex(*parent));
    parents_kept = parents_kept && git_oid_equal(&next, parent);
    rewritten.push_back(next);
  }
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, raw); rc != 0) {
    return payload_fail(PayloadError::git("load payload commit tree for recompaction", rc));
  }
  GitPtr<git_tree> tree(tree_raw);
  auto new_tree_id = recompact_payload_tree(repo, tree_raw, memos);
  if (!new_tree_id) return payload_fail(new_tree_id.error());
  // The commit keeps its id if neither its tree nor any parent changed. With history A, B, C and a
  // change in B alone, A stays, B is rewritten, and C is rewritten too because its parent has a
  // new id.
  if (parents_kept && git_oid_equal(&*new_tree_id, git_tree_id(tree_raw))) {
    memos.commits.emplace(key, id);
    return id;
  }
  git_tree* new_tree_raw = nullptr;
  if (int rc = git_tree_lookup(&new_tree_raw, repo, &*new_tree_id); rc != 0) {
    return payload_fail(PayloadError::git("find recompacted payload tree", rc));
  }
  GitPtr<git_tree> new_tree(new_tree_raw);
  std::vector<GitPtr<git_commit>> parent_commits;
  std::vector<const git_commit*> parent_pointers;
  for (const auto& parent : rewritten) {
    git_commit* p = nullptr;
    if (int rc = git_commit_lookup(&p, repo, &parent); rc != 0) {
      return payload_fail(PayloadError::git("write recompacted payload commit", rc));
    }
    parent_commits.emplace_back(p);
    parent_pointers.push_back(p);
  }
  const char* message = git_commit_message(raw);
  // A missing or invalid message is replaced, because the new commit is written with the default
  // UTF-8 encoding.
  const std::string text = message != nullptr && text::is_valid_utf8(message) ? message : "quaverlin payload";
  git_oid out{};
  // Author and committer, times included, come from the old commit, so the rewrite does not redate
  // the payload.
  if (int rc = git_commit_create(&out, repo, nullptr, git_commit_author(raw), git_commit_committer(raw), nullptr,
                                 text.c_str(), new_tree_raw, parent_pointers.size(), parent_pointers.data());
      rc != 0) {
    return payload_fail(PayloadError::git("write recompacted payload commit", rc));
  }
  memos.commits.emplace(key, out);
  return out;
}

}  // namespace

PayloadResult<git_oid> recompact_payload_commit(git_repository* repo, const git_oid& id, RecompactMemos& memos) {
  // The visitor can return just an int, so the full error travels through this variable. It is
  // tested before rc, which would otherwise hide it behind a generic git failure.
  std::optional<PayloadError> failed;
  const int rc = visit_parents_first(
      repo, id, [&](const git_oid& at) { return memos.commits.contains(oid_hex(at)); },
      [](const git_commit*) { return true; },
      [&](const git_oid& at, git_commit* raw) {
        if (auto done = recompact_one(repo, at, raw, memos); !done) {
          failed = done.error();
          return -1;
        }
        return 0;
      });
  if (failed) return payload_fail(std::move(*failed));
  if (rc != 0) return payload_fail(PayloadError::git("find payload commit for recompaction", rc));
  // Present by now, either from this walk or from an earlier one with the same memos.
  return memos.commits.at(oid_hex(id));
}

PayloadResult<std::size_t> migrate_recording_payloads(const fs::path& bare, const fs::path& worktree,
                                                      std::string_view sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return payload_fail(PayloadError::git_text("open bare repo for payload migration", repo.error().text()));
  // Runs before the mark is tested: the mark stands for the commits alone, and raw chunks can be
  // in the folder on a later call too.
  if (auto local = migrate_local_chunks(worktree); !local) return payload_fail(local.error());
  const std::string mark = codec_migrated_mark_ref(sid);
  if (environment::resolve_ref_oid(repo->get(), mark)) return std::size_t{0};

  // Copies names and ids into a list first, so the refs are not moved while an iterator is running
  // over them. Symbolic refs have no direct target and are left out.
  auto collect = [&]() -> PayloadResult<std::vector<std::pair<std::string, git_oid>>> {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_glob_new(&raw, repo->get(), payload_glob(sid).c_str()); rc != 0) {
      return payload_fail(PayloadError::git("glob payload refs for migration", rc));
    }
    GitPtr<git_reference_iterator> iterator(raw);
    std::vector<std::pair<std::string, git_oid>> refs;
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, iterator.get()) == 0) {
      GitPtr<git_reference> owned(ref);
      const char* name = git_reference_name(ref);
      const git_oid* target = git_reference_target(ref);
      if (name == nullptr || target == nullptr || !text::is_valid_utf8(name)) continue;
      refs.emplace_back(name, *target);
    }
    return refs;
  };
  auto refs = collect();
  if (!refs) return payload_fail(refs.error());
  // Shared across the loop: if one ref's commit is an ancestor of another's, its new id is found
  // here whichever ref comes first.
  RecompactMemos memos;
  bool dirty = false;
  std::size_t moved = 0;
  for (const auto& [name, old] : *refs) {
    auto rewritten = recompact_payload_commit(repo->get(), old, memos);
    if (!rewritten) return payload_fail(rewritten.error());
    if (git_oid_equal(&*rewritten, &old)) continue;
    git_reference* current = nullptr;
    if (git_reference_lookup(&current, repo->get(), name.c_str()) != 0) {
      // The ref was deleted since the listing; it is not recreated.
      dirty = true;
      continue;
    }
    GitPtr<git_reference> owned(current);
    git_reference* updated = nullptr;
    // The ref moves only while it still points at the commit that was read.
    const int rc = git_reference_create_matching(&updated, repo->get(), name.c_str(), &*rewritten, 1, &old,
                                                 "recompact recording payload");
    // Someone else moved or deleted the ref, and their change wins. If one of three rewritten refs
    // is lost this way, the result is 2 and no mark is written, so a later call goes over the refs
    // again.
    if (rc == GIT_EMODIFIED || rc == GIT_ENOTFOUND) {
      dirty = true;
      continue;
    }
    if (rc != 0) return payload_fail(PayloadError::git("move payload ref after recompaction", rc));
    git_reference_free(updated);
    ++moved;
  }
  if (dirty) return moved;
  // The mark is tested for existence alone, but a ref needs some object to point at: the session's
  // meta ref target, or else the first payload commit. With neither, no mark is made.
  std::optional<git_oid> target = environment::resolve_ref_oid(repo->get(), meta_ref_name(sid));
  if (!target) {
    auto again = collect();
    if (!again || again->empty()) return moved;
    target = again->front().second;
  }
  git_reference* created = nullptr;
  // Failing to write the mark is no error: the refs have moved already, and the next call just
  // walks them again.
  if (git_reference_create(&created, repo->get(), mark.c_str(), &*target, 1, "recording codec migration complete") == 0) {
    git_reference_free(created);
  }
  return moved;
}

}  // namespace quaverlin::substrate::zorv

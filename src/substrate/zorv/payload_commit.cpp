/*
 * Stores a session-state folder as a git commit beside a checkpoint and writes it back out. Both
 * writers end in commit_payload, which looks up the payloads of the checkpoint's parents, hands
 * the first one's complete tree to a callback that returns the new tree, then writes the commit
 * and after it the ref. The callbacks differ: one reads a folder on disk, the other makes a single
 * metadata blob in memory. The two copy functions point a second ref at an existing payload commit
 * without writing a new one.
 */
#include "substrate/zorv/payload_commit.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "records/record.hpp"
#include "substrate/file_bytes.hpp"
#include "substrate/refs.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::zorv {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

// An existing folder is no error, and missing parent folders are created too. Schema version 1 is
// written here and again in write_inherited_payload_commit, so both places have to change
// together.
PayloadResult<void> write_payload_metadata_json(const fs::path& state_dir, std::string_view checkpoint_hex,
                                                std::string_view source) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return payload_fail(payload_io_error(state_dir, ec));
  const PayloadMetadata metadata{1, std::string(checkpoint_hex), std::string(source)};
  const std::string text = records::to_json_pretty(metadata);
  const fs::path file = state_dir / "metadata.json";
  if (auto werr = write_file_bytes(file, text)) return payload_fail(payload_io_error(file, werr));
  return {};
}

PayloadResult<void> write_payload_metadata(const fs::path& worktree, std::string_view checkpoint_hex,
                                           std::string_view source) {
  return write_payload_metadata_json(session_state_dir(worktree), checkpoint_hex, source);
}

namespace {

// A checkpoint's payload commit and ref: the tree `build` lays over the
// complete payload of the checkpoint's first parent (none when it has no
// payload), with the payload commits of the checkpoint's parents as parents.
template <class Build>
PayloadResult<git_oid> commit_payload(git_repository* repo, std::string_view sid, const git_oid& checkpoint,
                                      Build build) {
  const std::string checkpoint_hex = oid_hex(checkpoint);
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &checkpoint); rc != 0) {
    return payload_fail(PayloadError::git("load checkpoint commit for payload parents", rc));
  }
  GitPtr<git_commit> commit(raw);
  std::vector<GitPtr<git_commit>> parents;
  const unsigned parent_count = git_commit_parentcount(commit.get());
  // A checkpoint parent without a payload adds nothing, so this list can be shorter than the
  // checkpoint's own. For a merge whose second parent alone has payload P, it is just P.
  for (unsigned i = 0; i < parent_count; ++i) {
    auto found = find_payload_commit(repo, sid, oid_hex(*git_commit_parent_id(commit.get(), i)));
    if (found && *found) parents.push_back(std::move(*found));
  }
  // Stays null when the checkpoint is a root commit, its first parent has no payload, or no
  // complete tree comes back for that payload; `build` has to accept a null base.
  GitPtr<git_tree> base;
  bool first_parent_payload = false;
  if (parent_count > 0) {
    // Looked up again because a position in `parents` does not tell which checkpoint parent the
    // entry came from. A failed lookup ends the call here: taking it for "no payload" would build
    // the tree without its base.
    auto base_payload = find_payload_commit(repo, sid, oid_hex(*git_commit_parent_id(commit.get(), 0)));
    if (!base_payload) return payload_fail(base_payload.error());
    if (*base_payload) {
      first_parent_payload = true;
      auto complete = complete_payload_tree(repo, base_payload->get());
      if (!complete) return payload_fail(complete.error());
      if (*complete) {
        git_tree* tree = nullptr;
        if (int rc = git_tree_lookup(&tree, repo, &**complete); rc != 0) {
          return payload_fail(PayloadError::git("load complete payload tree", rc));
        }
        base.reset(tree);
      }
    }
  }
  PayloadResult<git_oid> built = build(base.get());
  if (!built) return payload_fail(built.error());
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &*built); rc != 0) {
    return payload_fail(PayloadError::git("load payload tree", rc));
  }
  GitPtr<git_tree> owned_tree(tree);
  auto signature = repository_signature(repo);
  if (!signature) return payload_fail(PayloadError::git_text("payload signature", "no signature could be built"));
  // Borrowed pointers: `parents` must outlive the commit creation below, as must owned_tree, which
  // owns `tree`.
  std::vector<const git_commit*> parent_ptrs;
  for (const auto& p : parents) parent_ptrs.push_back(p.get());
  const std::string message = fmt::format("Quaverlin payload for {}\n", checkpoint_hex);
  git_oid payload{};
  // The null ref argument means that no ref moves yet. If a later step fails, an earlier payload
  // ref of this checkpoint still points where it did.
  if (int rc = git_commit_create(&payload, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                 tree, parent_ptrs.size(), parent_ptrs.data());
      rc != 0) {
    return payload_fail(PayloadError::git("write payload commit", rc));
  }
  // Built over the complete payload of its first parent, the tree is itself
  // complete; later checkpoints of the session start from it.
  if (first_parent_payload || parents.empty()) remember_complete_payload_tree(repo, payload, *built);
  git_reference* ref = nullptr;
  // The 1 is the force flag: storing a payload for the same checkpoint again replaces the ref
  // instead of failing.
  if (int rc = git_reference_create(&ref, repo, payload_ref_name(sid, checkpoint_hex).c_str(), &payload, 1,
                                    "quaverlin payload");
      rc != 0) {
    return payload_fail(PayloadError::git("write payload ref", rc));
  }
  git_reference_free(ref);
  return payload;
}

}  // namespace

PayloadResult<git_oid> write_payload_commit(git_repository* repo, const fs::path& state_dir, std::string_view sid,
                                            const git_oid& checkpoint) {
  const std::string checkpoint_hex = oid_hex(checkpoint);
  std::error_code ec;
  // Checked before anything is written to git. A status error is reported as a missing folder too,
  // while a folder that yields no tree becomes state_dir_empty in the callback.
  const auto state_status = fs::status(state_dir, ec);
  if (ec || !fs::exists(state_status)) return payload_fail(PayloadError::state_dir_missing(checkpoint_hex, state_dir));
  return commit_payload(repo, sid, checkpoint, [&](const git_tree* base) -> PayloadResult<git_oid> {
    auto built = build_payload_tree(repo, base, state_dir);
    if (!built) return payload_fail(built.error());
    if (!*built) return payload_fail(PayloadError::state_dir_empty(checkpoint_hex, state_dir));
    return **built;
  });
}

// The metadata blob gets a one-entry tree of its own, which is laid over the first parent's
// complete payload. Without that layer the new payload would carry the parent's metadata
// unchanged.
PayloadResult<git_oid> write_inherited_payload_commit(git_repository* repo, std::string_view sid,
                                                      const git_oid& checkpoint, std::string_view source) {
  const std::string checkpoint_hex = oid_hex(checkpoint);
  return commit_payload(repo, sid, checkpoint, [&](const git_tree* base) -> PayloadResult<git_oid> {
    const std::string text = records::to_json_pretty(PayloadMetadata{1, checkpoint_hex, std::string(source)});
    git_oid blob{};
    if (int rc = git_blob_create_from_buffer(&blob, repo, text.data(), text.size()); rc != 0) {
      return payload_fail(PayloadError::git("write payload blob", rc));
    }
    git_treebuilder* raw = nullptr;
    if (int rc = git_treebuilder_new(&raw, repo, nullptr); rc != 0) {
      return payload_fail(PayloadError::git("payload tree builder", rc));
    }
    GitPtr<git_treebuilder> builder(raw);
    if (int rc = git_treebuilder_insert(nullptr, builder.get(), "metadata.json", &blob, GIT_FILEMODE_BLOB); rc != 0) {
      return payload_fail(PayloadError::git("insert payload blob", rc));
    }
    git_oid own_id{};
    if (int rc = git_treebuilder_write(&own_id, builder.get()); rc != 0) {
      return payload_fail(PayloadError::git("write payload tree", rc));
    }
    git_tree* own_raw = nullptr;
    if (int rc = git_tree_lookup(&own_raw, repo, &own_id); rc != 0) {
      return payload_fail(PayloadError::git("load payload tree", rc));
    }
    GitPtr<git_tree> own(own_raw);
    auto laid = overlay_payload_tree(repo, base, own.get());
    if (!laid) return payload_fail(laid.error());
    if (!*laid) return payload_fail(PayloadError::git_text("load payload tree", "the payload is empty"));
    return **laid;
  });
}

PayloadResult<git_oid> commit_session_payload(const fs::path& worktree, std::string_view sid,
                                              const git_oid& checkpoint) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return payload_fail(PayloadError::git_text("open worktree", repo.error().text()));
  return write_payload_commit(repo->get(), session_state_dir(worktree), sid, checkpoint);
}

// Reads from the bare repository and writes into the worktree's folder. A checkpoint without a
// payload is a success that leaves the folder untouched, so callers cannot tell the two outcomes
// apart by the result.
PayloadResult<void> hydrate_checkpoint_payload(const fs::path& worktree, const fs::path& bare, std::string_view sid,
                                               std::string_view checkpoint_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return payload_fail(PayloadError::git_text("open bare repo", repo.error().text()));
  }
  auto payload = find_payload_commit(repo->get(), sid, checkpoint_hex);
  if (!payload) return payload_fail(payload.error());
  if (!*payload) return {};
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, payload->get()); rc != 0) {
    return payload_fail(PayloadError::git("payload commit tree", rc));
  }
  GitPtr<git_tree> owned(tree);
  return materialize_payload_tree(repo->get(), tree, session_state_dir(worktree));
}

// True means the new session has a ref to the same payload commit, replacing any it had for this
// checkpoint. False means nothing was copied: the source ref could not be looked up, or it is
// symbolic and has no direct target.
PayloadResult<bool> copy_payload_ref_for_fork(git_repository* repo, std::string_view source_sid,
                                              std::string_view new_sid, std::string_view checkpoint_hex) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, payload_ref_name(source_sid, checkpoint_hex).c_str()) != 0) return false;
  GitPtr<git_reference> owned(ref);
  // The id lives inside the reference, so `owned` has to last until the new ref is created.
  const git_oid* target = git_reference_target(ref);
  if (target == nullptr) return false;
  git_reference* created = nullptr;
  if (int rc = git_reference_create(&created, repo, payload_ref_name(new_sid, checkpoint_hex).c_str(), target, 1,
                                    "quaverlin payload copy for fork");
      rc != 0) {
    return payload_fail(PayloadError::git("copy payload ref between sessions", rc));
  }
  git_reference_free(created);
  return true;
}

// The same copy within one session, from the old checkpoint id to the new one. The old ref stays,
// and the shared commit's message keeps naming the checkpoint it was written for. Having nothing
// to copy counts as success.
PayloadResult<void> copy_payload_ref_for_rewrite(git_repository* repo, std::string_view sid, std::string_view old_hex,
                                                 std::string_view new_hex) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, payload_ref_name(sid, old_hex).c_str()) != 0) return {};
  GitPtr<git_reference> owned(ref);
  const git_oid* target = git_reference_target(ref);
  if (target == nullptr) return {};
  git_reference* created = nullptr;
  if (int rc = git_reference_create(&created, repo, payload_ref_name(sid, new_hex).c_str(), target, 1,
                                    "quaverlin payload rewrite");
      rc != 0) {
    return payload_fail(PayloadError::git("copy payload ref for rewrite", rc));
  }
  git_reference_free(created);
  return {};
}

}  // namespace quaverlin::substrate::zorv

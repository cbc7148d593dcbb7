/*
 * Keeps a base update's claim and progress as JSON documents, each in a commit under its own
 * session ref. Both are written by one routine that moves the ref only from the commit its caller
 * expects, under the session write lock, so a lost race ends in an error instead of an overwrite.
 * On reading, a missing ref means no document; a malformed claim counts as no claim, while a
 * malformed progress document is an error, since a replay cannot resume from it. The claim on
 * origin is released by a push that deletes the ref there only while it holds the expected commit.
 */
#include <fmt/format.h>

#include "environment/ref_updates.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/base_update/base_update_support.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"

namespace quaverlin::substrate::base_update {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

std::string claim_ref(std::string_view sid) { return base_update_claim_ref(sid); }
std::string progress_ref(std::string_view sid) { return session_ref_prefix(sid) + "base-update-progress"; }

// The error labels for the steps of one document write, so that a failure names both the step and
// the document. Callers fill them by position: the order of the fields must match the lists in the
// claim and progress writers.
struct DocumentSteps {
  std::string_view blob, treebuilder, insert, write_tree, find_tree, signature, commit, update;
};

// What a document ref held when its writer read it: the commit, or nothing.
struct SeenRef {
  std::optional<git_oid> id;
};

// Any failed lookup counts as nothing seen, not only a missing ref. A write based on it then tries
// to create the ref, which does not replace one that exists.
SeenRef seen_ref(git_repository* repo, const std::string& ref) {
  git_oid id{};
  if (git_reference_name_to_id(&id, repo, ref.c_str()) != 0) return {};
  return {id};
}

// The next version of a document ref, parented on the commit the writer saw
// when it can be read. The ref moves only from what the writer saw (created
// only when it saw none): a writer that lost a race, or one that is stale,
// fails with `ref_changed` and overwrites nothing.
BaseUpdateResult<git_oid> write_document(git_repository* repo, const std::string& ref, const SeenRef& seen,
                                         std::string_view file, const std::string& text, const std::string& message,
                                         const char* reflog, const DocumentSteps& steps, std::string_view what) {
  auto signature = repository_signature(repo);
  if (!signature) return step_failure(steps.signature, "no signature could be built");
  // A seen commit that cannot be loaded leaves the parent null: the document is then written as a
  // root commit, and the ref move is still checked against the seen id.
  GitPtr<git_commit> parent;
  if (seen.id) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &*seen.id) == 0) parent.reset(c);
  }
  DocumentCommit doc{signature.get(), message, {parent.get(), nullptr}, parent ? 1u : 0u};
  git_oid commit{};
  std::string_view step;
  if (int rc = write_document_commit(repo, file, text, doc, commit, step); rc != 0) {
    // The helper reports which step failed by name; a name not listed here gets the commit label.
    const std::string_view label = step == "blob"          ? steps.blob
                                   : step == "treebuilder" ? steps.treebuilder
                                   : step == "insert"      ? steps.insert
                                   : step == "write tree"  ? steps.write_tree
                                   : step == "find tree"   ? steps.find_tree
                                                           : steps.commit;
    return step_failure(label, rc);
  }
  const int rc = seen.id ? environment::move_reference(repo, ref, commit, *seen.id, reflog)
                         : environment::create_reference(repo, ref, commit, reflog);
  // A missing ref means a lost race only when the writer had seen one, because it was deleted in
  // between. With nothing seen, the same code is an ordinary failure and falls through to the
  // update label.
  if (rc == GIT_EMODIFIED || rc == GIT_EEXISTS || (rc == GIT_ENOTFOUND && seen.id)) {
    // Read again for the message only; the ref may have moved once more since the write was
    // refused.
    const SeenRef now = seen_ref(repo, ref);
    return std::unexpected(BaseUpdateError{
        BaseUpdateError::Kind::ref_changed,
        fmt::format("the base-update {} of session {} was changed by another writer (expected {}, found {}); nothing "
                    "was overwritten",
                    what, sid_of_session_ref(ref), seen.id ? environment::oid_hex(*seen.id) : "no ref",
                    now.id ? environment::oid_hex(*now.id) : "no ref")});
  }
  if (rc != 0) return step_failure(steps.update, rc);
  return commit;
}

// The ref is named after the claim's own session id, so the document and the ref it is stored
// under cannot disagree. The eight labels follow the field order of the step list.
BaseUpdateResult<git_oid> write_claim(git_repository* repo, const ClaimSnapshot& claim, const SeenRef& seen) {
  return write_document(
      repo, claim_ref(claim.short_sid), seen, "claim.json", records::to_json_pretty(claim),
      fmt::format("base-update claim: device={} t={}", claim.device_id, claim.claimed_at_ms), "base update: claim write",
      {"write claim blob", "treebuilder (claim)", "tb.insert (claim.json)", "tb.write (claim)", "find tree (claim)",
       "signature (claim)", "commit (claim)", "update claim ref"},
      "claim");
}

// The lock is looked up by the repository's common directory, which linked worktrees share with
// their main repository, and by session. Callers keep the result in a local until their ref write
// is done.
BaseUpdateResult<SessionWriteLock> lock_session(git_repository* repo, std::string_view sid) {
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo)), sid);
  if (!lock) return step_failure("session write lock", lock.error().text());
  return std::move(*lock);
}

// Deleting a ref that does not exist succeeds, so a cleanup can be repeated. The two labels tell a
// failed lookup from a failed deletion in the error text.
BaseUpdateResult<void> delete_ref(git_repository* repo, const std::string& name, std::string_view find_label,
                                  std::string_view delete_label) {
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, repo, name.c_str());
  if (rc == GIT_ENOTFOUND) return {};
  if (rc != 0) return step_failure(find_label, rc);
  GitPtr<git_reference> owned(ref);
  if (int del = git_reference_delete(ref); del != 0) return step_failure(delete_label, del);
  return {};
}

}  // namespace

// Puts the library's text for the code into the same message form, for example "git op update
// claim ref failed: ..." for the label "update claim ref".
std::unexpected<BaseUpdateError> step_failure(std::string_view label, int rc) {
  return step_failure(label, environment::git2_error_text(rc));
}

std::unexpected<BaseUpdateError> step_failure(std::string_view label, std::string_view text) {
  return std::unexpected(BaseUpdateError{BaseUpdateError::Kind::git_step, fmt::format("git op {} failed: {}", label, text)});
}

// Has an error kind of its own, so callers can tell a repository that does not open from a git
// step that failed inside it.
BaseUpdateResult<environment::Repository> open_bare(const fs::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return std::unexpected(BaseUpdateError{BaseUpdateError::Kind::repo_open_failed,
                                           fmt::format("failed to open bare repo {}: {}", bare.string(),
                                                       repo.error().text())});
  }
  return std::move(*repo);
}

std::string base_update_claim_ref(std::string_view sid) { return session_ref_prefix(sid) + "base-update-claim"; }

namespace {

// The claim held by the claim commit `id` of the ref `ref`.
BaseUpdateResult<std::optional<ClaimSnapshot>> read_claim_at(git_repository* repo, const std::string& ref,
                                                             const git_oid& id) {
  // Git objects that cannot be loaded are errors. Once they load, a missing, oversized or
  // unparsable claim.json means no claim, so a damaged document cannot block the session's updates
  // for good.
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &id); rc != 0) return step_failure("find claim commit", rc);
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) return step_failure("load claim tree", rc);
  GitPtr<git_tree> owned_tree(tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree, "claim.json");
  if (entry == nullptr) return std::optional<ClaimSnapshot>{};
  git_object* obj = nullptr;
  if (int rc = git_tree_entry_to_object(&obj, repo, entry); rc != 0) return step_failure("claim entry to_object", rc);
  GitPtr<git_object> owned_obj(obj);
  if (git_object_type(obj) != GIT_OBJECT_BLOB) return std::optional<ClaimSnapshot>{};
  auto* blob = reinterpret_cast<git_blob*>(obj);
  // The size is checked before parsing, so an oversized blob never reaches the JSON reader; a blob
  // of exactly the limit is still read.
  if (static_cast<std::size_t>(git_blob_rawsize(blob)) > kMaxDocumentBytes) return std::optional<ClaimSnapshot>{};
  auto claim = records::from_json<ClaimSnapshot>(
      std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob))));
  if (!claim) {
    // The only one of the no-claim cases that is logged, with the ref and the parse error, since
    // the caller sees just an empty result.
    logging::logger("quaverlin_lib::substrate::base_update")
        ->warn("substrate claim: failed to parse claim.json on {}: {}; treating as no claim", ref,
               claim.error().to_string());
    return std::optional<ClaimSnapshot>{};
  }
  return std::optional<ClaimSnapshot>(std::move(*claim));
}

}  // namespace

// For callers that need the claim but not its commit; a ref that does not resolve gives none.
BaseUpdateResult<std::optional<ClaimSnapshot>> read_base_update_claim(git_repository* repo, std::string_view sid) {
  const std::string ref = claim_ref(sid);
  git_oid id{};
  if (git_reference_name_to_id(&id, repo, ref.c_str()) != 0) return std::optional<ClaimSnapshot>{};
  return read_claim_at(repo, ref, id);
}

// Takes the claim when there is none, when it is this device's own (a renewal with a new time), or
// when another device's has gone stale. Only the last case fills in the previous claim, which
// tells the caller whose claim was replaced.
BaseUpdateResult<ClaimOutcome> acquire_base_update_claim(const fs::path& bare, std::string_view sid,
                                                         std::string_view device_id, std::uint64_t now_ms) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  // The read and the write are one step for every writer of this session
  // on this machine; the ref moves only from the claim that was weighed.
  auto lock = lock_session(repo->get(), sid);
  if (!lock) return std::unexpected(lock.error());
  // Read before the claim itself. If a writer outside the lock moves the ref between the two
  // reads, the write below still expects the older commit and fails, instead of replacing a claim
  // that was never weighed.
  const SeenRef seen = seen_ref(repo->get(), claim_ref(sid));
  auto current = read_base_update_claim(repo->get(), sid);
  if (!current) return std::unexpected(current.error());
  const ClaimSnapshot mine{1, std::string(sid), std::string(device_id), now_ms};
  std::optional<ClaimSnapshot> previous;
  if (*current && (*current)->device_id != device_id) {
    // A claim time ahead of this device's clock gives age 0 instead of wrapping round to a huge
    // unsigned value, so such a claim counts as fresh.
    const std::uint64_t age = now_ms > (*current)->claimed_at_ms ? now_ms - (*current)->claimed_at_ms : 0;
    // The limit itself is already stale. With now at 1000000, a claim made at 400001 has age
    // 599999 and is held; one made at 400000 has age 600000 and is taken over.
    if (age < kClaimStaleAfterMs) return ClaimOutcome(HeldByOther{**current});
    previous = **current;
  }
  auto written = write_claim(repo->get(), mine, seen);
  if (!written) return std::unexpected(written.error());
  return ClaimOutcome(Acquired{mine, previous, environment::oid_hex(*written)});
}

// The ref is resolved once and the claim read from that very commit, so the two belong together
// even if the ref moves meanwhile. A ref whose claim is unreadable still gives its commit, with an
// empty claim.
BaseUpdateResult<std::optional<LocalClaim>> local_base_update_claim(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  const std::string ref = claim_ref(sid);
  git_oid id{};
  if (git_reference_name_to_id(&id, repo->get(), ref.c_str()) != 0) return std::optional<LocalClaim>{};
  auto claim = read_claim_at(repo->get(), ref, id);
  if (!claim) return std::unexpected(claim.error());
  return std::optional<LocalClaim>(LocalClaim{environment::oid_hex(id), std::move(*claim)});
}

BaseUpdateResult<bool> delete_base_update_claim_at(const fs::path& bare, std::string_view sid, std::string_view commit) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, repo->get(), claim_ref(sid).c_str());
  if (rc == GIT_ENOTFOUND) return false;
  if (rc != 0) return step_failure("find claim ref", rc);
  GitPtr<git_reference> owned(ref);
  const git_oid* at = git_reference_target(ref);
  // A symbolic ref has no direct target and counts as not matching. The comparison is on the full
  // hex text, so an abbreviated commit id never matches.
  if (at == nullptr || environment::oid_hex(*at) != commit) return false;
  // The deletion checks the ref against the id read here: a claim written
  // since (a renewal, a fetch) is not removed.
  const int del = git_reference_delete(ref);
  // Losing the race is an answer, not an error: the ref moved or went after the lookup, so this
  // call deleted nothing.
  if (del == GIT_EMODIFIED || del == GIT_ENOTFOUND) return false;
  if (del != 0) return step_failure("delete claim ref", del);
  return true;
}

BaseUpdateResult<void> delete_base_update_claim(const fs::path& bare, std::string_view sid, std::string_view device_id) {
  auto local = local_base_update_claim(bare, sid);
  if (!local) return std::unexpected(local.error());
  // No ref, an unreadable claim and another device's claim all end in success with nothing
  // deleted: the caller only needs its own claim gone.
  if (!*local || !(*local)->claim || (*local)->claim->device_id != device_id) return {};
  // Passing on the commit just read ties the deletion to the claim whose device was checked. A
  // false answer means the ref changed since, and it is dropped on purpose: the newer claim stays.
  auto deleted = delete_base_update_claim_at(bare, sid, (*local)->commit);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

BaseUpdateResult<OriginClaimRelease> release_base_update_claim_on_origin(const fs::path& bare, std::string_view sid,
                                                                         std::string_view pushed,
                                                                         const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto failed = [](std::string message) {
    return std::unexpected(BaseUpdateError{BaseUpdateError::Kind::git_step, std::move(message)});
  };
  // In the session's push turn, as every push of its refs: a renewal and a
  // release of the claim must not cross on their way to origin.
  const auto turn = publish::wait_for_push_turn(repo->get(), sid);
  if (!turn) return failed(publish::PublishError::push_queue_busy(sid).message);
  const std::string ref = claim_ref(sid);
  // A refspec with an empty source deletes the ref on origin. The expectation beside it names the
  // commit origin must still hold for that to happen.
  auto found = publish::push_to_origin_expecting(repo->get(), {":" + ref}, tokens, {{ref, std::string(pushed)}});
  if (!found) return failed(found.error().message);
  // An empty result means the deletion went through. Otherwise it carries what origin held
  // instead: an empty string for no claim ref, or else the commit of another claim.
  if (!*found) return OriginClaimRelease::released;
  return (*found)->empty() ? OriginClaimRelease::none : OriginClaimRelease::held_other;
}

// None means there is no progress ref, so nothing to resume. A document that is there but unusable
// is reported as stale, apart from the git step errors, so a caller can tell the two kinds of
// failure apart.
BaseUpdateResult<std::optional<ProgressSnapshot>> read_base_update_progress(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  git_oid id{};
  if (git_reference_name_to_id(&id, repo->get(), progress_ref(sid).c_str()) != 0) return std::optional<ProgressSnapshot>{};
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo->get(), &id); rc != 0) return step_failure("find progress commit", rc);
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) return step_failure("load progress tree", rc);
  GitPtr<git_tree> owned_tree(tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree, "progress.json");
  // Unlike a claim, a progress commit without its document is an error: reading it as none would
  // look like an update that never started.
  if (entry == nullptr) return step_failure("tree.get(progress.json)", "the tree has no progress.json");
  git_object* obj = nullptr;
  if (int rc = git_tree_entry_to_object(&obj, repo->get(), entry); rc != 0) return step_failure("progress entry to_object", rc);
  GitPtr<git_object> owned_obj(obj);
  auto stale = [](std::string text) {
    return std::unexpected(BaseUpdateError{BaseUpdateError::Kind::progress_stale, "progress snapshot stale: " + text});
  };
  if (git_object_type(obj) != GIT_OBJECT_BLOB) return stale("progress.json is not a blob");
  auto* blob = reinterpret_cast<git_blob*>(obj);
  if (static_cast<std::size_t>(git_blob_rawsize(blob)) > kMaxDocumentBytes) return stale("progress.json is too large");
  auto snapshot = records::from_json<ProgressSnapshot>(
      std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob))));
  if (!snapshot) return stale("deserialize progress.json: " + snapshot.error().to_string());
  // Checked after parsing, so a document whose fields all read well is still refused when its
  // version is not the one this code writes.
  if (snapshot->schema_version != 1) return stale(fmt::format("unknown schema_version {}", snapshot->schema_version));
  return std::optional<ProgressSnapshot>(std::move(*snapshot));
}

BaseUpdateResult<std::string> write_base_update_progress(const fs::path& bare, const ProgressSnapshot& snapshot,
                                                         const std::optional<std::string>& expected) {
  // Filled from what the caller remembers, not from the ref as it stands. Reading the ref here
  // would accept another writer's progress as the expected state and overwrite it.
  SeenRef seen;
  if (expected) {
    git_oid id{};
    // The length is checked first because the parser accepts shorter text and fills the rest with
    // zeros, which would give an id nobody wrote.
    if (expected->size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, expected->data(), expected->size()) != 0) {
      return step_failure("update progress ref", fmt::format("not a commit id: {}", *expected));
    }
    seen.id = id;
  }
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto lock = lock_session(repo->get(), snapshot.short_sid);
  if (!lock) return std::unexpected(lock.error());
  auto written = write_document(
      repo->get(), progress_ref(snapshot.short_sid), seen, "progress.json", records::to_json_pretty(snapshot),
      fmt::format("base-update progress: rewritten_tip={} remaining={}", snapshot.rewritten_tip.substr(0, 8),
                  snapshot.remaining_commit_oids.size()),
      "base update: progress save",
      {"write progress blob", "treebuilder (progress)", "tb.insert (progress)", "tb.write (progress)",
       "find tree (progress)", "signature (progress)", "commit (progress)", "update progress ref"},
      "progress");
  if (!written) return std::unexpected(written.error());
  // The caller hands this back as the expected commit of its next write: the first write expects
  // none and answers A, the second expects A and answers B.
  return environment::oid_hex(*written);
}

// Takes an open repository, so a caller that already has one need not open it again. It expects no
// particular commit: the progress goes whichever writer saved it.
BaseUpdateResult<void> delete_base_update_progress_ref(git_repository* repo, std::string_view sid) {
  return delete_ref(repo, progress_ref(sid), "find progress ref", "delete progress ref");
}

BaseUpdateResult<void> clear_base_update_progress(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return delete_base_update_progress_ref(repo->get(), sid);
}

}  // namespace quaverlin::substrate::base_update

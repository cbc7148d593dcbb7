/*
 * Keeps the per-device "known" and "deleted" marks of a session as refs, each pointing at a root
 * commit with one JSON document, and removes a session's own refs here and on origin. Writing a
 * mark changes this repository and queues an outbox entry; the push functions then hand the ref to
 * the outbox deliveries. Deleting a session's refs on origin takes the session's write lock, then
 * its push turn, pushes the deletions, deletes the local refs and takes the outbox entry out last.
 * That order matters because the local refs are the list of what to delete on origin.
 */
#include <vector>

#include <fmt/format.h>

#include "records/record.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::lifecycle {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// Device d1, kind known and session s1 give refs/quaverlin/users/d1/known/s1. A star as the device
// turns the same name into the glob that devices_with searches, so a change of layout here must
// also reach the prefix cut off there.
std::string marker_ref(std::string_view device, std::string_view kind, std::string_view sid) {
  return fmt::format("refs/quaverlin/users/{}/{}/{}", device, kind, sid);
}

// Writes the mark here and queues it without contacting origin. A second mark of the same kind
// replaces the first, as the ref name has no part that changes between writes.
LifecycleResult<git_oid> write_marker(const fs::path& bare, std::string_view sid, std::string_view device,
                                      std::string_view kind, std::string message) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  // The values follow the order of MarkerPayload's fields. Four of them are strings, so swapping
  // two would still compile and write a wrong document.
  const MarkerPayload payload{2, std::string(sid), std::string(device), time::now_rfc3339(), std::string(kind)};
  return write_lifecycle_document(repo->get(), {marker_ref(device, kind, sid), "marker.json",
                                                records::to_json_pretty(payload), std::move(message),
                                                "substrate per-device marker", "marker", "write marker payload blob",
                                                "create marker ref"});
}

// Passing false for `only_if_queued` sends the ref even when no outbox entry waits for it. A
// missing ref comes back from the delivery as false, not as an error, and counts as success here.
LifecycleResult<void> push_lifecycle_ref(const fs::path& bare, const std::string& ref, const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  if (auto delivered = deliver_lifecycle_set(repo->get(), ref, tokens, false); !delivered) {
    return std::unexpected(delivered.error());
  }
  return {};
}

// Reads the device names out of the ref names, without opening the marker documents. A repository
// that cannot be opened, or a glob that cannot be started, gives an empty set, which a caller
// cannot tell from a session no device has marked.
DeviceSet devices_with(const fs::path& bare, std::string_view kind, std::string_view sid) {
  DeviceSet devices;
  auto repo = environment::open_repository(bare);
  if (!repo) return devices;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo->get(), marker_ref("*", kind, sid).c_str()) != 0) return devices;
  GitPtr<git_reference_iterator> it(raw);
  const std::string suffix = fmt::format("{}/{}", kind, sid);
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) {
    std::string_view n = name;
    if (!n.starts_with("refs/quaverlin/users/")) continue;
    // The prefix tested above has 21 characters, so refs/quaverlin/users/d1/known/s1 becomes
    // d1/known/s1; the slash is then at 2, the rest is known/s1 and the device is d1.
    n.remove_prefix(21);
    const auto slash = n.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    // Checks that the kind follows the device directly. For refs/quaverlin/users/d1/x/known/s1 the
    // rest is x/known/s1, which does not begin with known/s1, so d1 is not reported.
    if (!n.substr(slash + 1).starts_with(suffix)) continue;
    devices.emplace(n.substr(0, slash));
  }
  return devices;
}

// Appends to what the list already holds, so several globs can share one list; a name that two
// globs match appears twice. A glob that cannot be started adds nothing and reports nothing.
void add_ref_names(git_repository* repo, const std::string& glob, std::vector<std::string>& names) {
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) return;
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) names.emplace_back(name);
}

// The session's refs origin shares.
std::vector<std::string> session_ref_names(git_repository* repo, std::string_view sid) {
  std::vector<std::string> names;
  add_ref_names(repo, session_ref_prefix(sid) + "*", names);
  // Dropped tips are taken out because this list becomes the deletions sent to origin;
  // session_and_local_ref_names adds them again for the local deletion.
  std::erase_if(names, [](const std::string& name) { return is_dropped_tip_ref(name); });
  return names;
}

// Those and the session's refs that never leave this device: its WIP
// captures and the user's staging kept beside them and its checkpoints, and
// the tips of its lines a drop took back before origin did.
std::vector<std::string> session_and_local_ref_names(git_repository* repo, std::string_view sid) {
  std::vector<std::string> names = session_ref_names(repo, sid);
  for (const auto& glob : {wip_glob(sid), wip_index_glob(sid), checkpoint_staging_glob(sid), dropped_tips_glob(sid)}) {
    add_ref_names(repo, glob, names);
  }
  return names;
}

}  // namespace

// Takes no push turn itself: the deliveries hold theirs around the call. The error text begins
// with "push tombstone" for markers and session ref deletions too.
LifecycleResult<void> push_refspecs(git_repository* repo, const std::vector<std::string>& refspecs,
                                    const Tokens& tokens) {
  auto pushed = publish::push_to_origin(repo, refspecs, tokens);
  if (!pushed) {
    return std::unexpected(TombstoneError{TombstoneError::Kind::push, fmt::format("push tombstone: {}", pushed.error().message)});
  }
  return {};
}

// Earlier steps are not undone when a later one fails: if queueing fails, the ref already holds
// the new document although the caller gets an error.
LifecycleResult<git_oid> write_lifecycle_document(git_repository* repo, const LifecycleDocument& document) {
  auto signature = repository_signature(repo);
  if (!signature) return git_error(fmt::format("signature ({})", document.what), -1);
  // No parents: each document starts its own history, which is why deliver_lifecycle_set has to
  // push with force.
  DocumentCommit doc{signature.get(), document.message, {nullptr, nullptr}, 0};
  git_oid commit{};
  std::string_view step;
  if (int rc = write_document_commit(repo, document.file_name, document.text, doc, commit, step); rc != 0) {
    // `step` names the stage that failed and selects the label; a name not listed here is reported
    // as the commit stage.
    const std::string label = step == "blob"          ? std::string(document.blob_label)
                              : step == "treebuilder" ? fmt::format("treebuilder ({})", document.what)
                              : step == "insert"      ? fmt::format("tb.insert ({})", document.file_name)
                              : step == "write tree"  ? fmt::format("tb.write ({})", document.what)
                              : step == "find tree"   ? fmt::format("find_tree ({})", document.what)
                                                      : fmt::format("commit ({})", document.what);
    return git_error(label, rc);
  }
  // The ref comes before its entry. A delivery that finds an entry whose ref is absent takes the
  // entry out as stale, so with the opposite order a first document could lose its entry and stay
  // on this device.
  if (auto r = force_ref(repo, document.ref_name, commit, document.reflog, document.ref_label); !r) {
    return std::unexpected(r.error());
  }
  // The entry holds the new commit's id. A delivery still pushing the previous document then finds
  // the entry changed and leaves it queued.
  if (auto r = queue_lifecycle_set(repo, document.ref_name, commit); !r) return std::unexpected(r.error());
  // A removal of the ref still waiting for origin is older than this write:
  // sent after it, it would take the new document off origin and this device.
  if (auto r = drop_pending_lifecycle_delete(repo, document.ref_name); !r) return std::unexpected(r.error());
  return commit;
}

LifecycleResult<git_oid> mark_session_known(const fs::path& bare, std::string_view sid, std::string_view device) {
  return write_marker(bare, sid, device, "known", fmt::format("device {} now knows session {}\n", device, sid));
}

// Touches the "deleted" ref alone. The device's "known" mark is a separate ref and stays, so one
// device can be in both lists.
LifecycleResult<git_oid> mark_session_deleted_on_device(const fs::path& bare, std::string_view sid,
                                                        std::string_view device) {
  return write_marker(bare, sid, device, "deleted", fmt::format("device {} deleted session {} locally\n", device, sid));
}

LifecycleResult<void> push_known_marker(const fs::path& bare, std::string_view sid, std::string_view device,
                                        const Tokens& tokens) {
  return push_lifecycle_ref(bare, marker_ref(device, "known", sid), tokens);
}

LifecycleResult<void> push_deleted_marker(const fs::path& bare, std::string_view sid, std::string_view device,
                                          const Tokens& tokens) {
  return push_lifecycle_ref(bare, marker_ref(device, "deleted", sid), tokens);
}

// The removal is queued for origin even when no marker is here: false means that no local ref was
// found, not that nothing was queued.
LifecycleResult<bool> remove_deleted_marker(const fs::path& bare, std::string_view sid, std::string_view device) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return remove_lifecycle_ref(repo->get(), marker_ref(device, "deleted", sid), "delete device deleted marker");
}

LifecycleResult<void> push_deleted_marker_removal(const fs::path& bare, std::string_view sid, std::string_view device,
                                                  const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  // The first false sends the deletion even with no entry queued; the second leaves the local ref
  // alone, which remove_deleted_marker deals with.
  if (auto delivered = deliver_lifecycle_delete(repo->get(), marker_ref(device, "deleted", sid), tokens, false, false);
      !delivered) {
    return std::unexpected(delivered.error());
  }
  return {};
}

DeviceSet list_devices_knowing_session(const fs::path& bare, std::string_view sid) {
  return devices_with(bare, "known", sid);
}

DeviceSet list_devices_deleted_session(const fs::path& bare, std::string_view sid) {
  return devices_with(bare, "deleted", sid);
}

namespace {

// Locks on the common directory, which linked worktrees share, so they meet at one lock. The
// caller keeps the returned lock in a local variable until its work on the refs is done.
LifecycleResult<SessionWriteLock> lock_session(git_repository* repo, std::string_view sid) {
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo)), sid);
  if (!lock) return std::unexpected(TombstoneError{TombstoneError::Kind::git, "session write lock: " + lock.error().text()});
  return std::move(*lock);
}

// The caller holds the session's write lock: a ref a writer adds meanwhile
// would be missed by the listing and outlive the session.
LifecycleResult<std::size_t> delete_listed_session_refs(git_repository* repo, std::string_view sid) {
  std::size_t count = 0;
  for (const auto& name : session_and_local_ref_names(repo, sid)) {
    git_reference* ref = nullptr;
    // A name listed twice, or gone since the listing, fails the lookup and is passed over without
    // being counted.
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitPtr<git_reference> owned(ref);
    // Another delivery of the same deletions may have taken it meanwhile.
    const int rc = git_reference_delete(ref);
    if (rc == GIT_ENOTFOUND) continue;
    // Refs deleted before the failure stay deleted and their count is lost; a repeated call lists
    // what is left.
    if (rc != 0) return git_error("delete session ref", rc);
    ++count;
  }
  return count;
}

}  // namespace

// Works on this repository alone: nothing is pushed and no deletion is queued. Once the refs are
// gone here, push_session_ref_deletes_in has no names left to send.
LifecycleResult<std::size_t> delete_session_refs(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto lock = lock_session(repo->get(), sid);
  if (!lock) return std::unexpected(lock.error());
  return delete_listed_session_refs(repo->get(), sid);
}

// Takes neither the session's lock nor its push turn; deliver_session_ref_deletes_in holds both
// around the call.
LifecycleResult<std::size_t> push_session_ref_deletes_in(git_repository* repo, std::string_view sid,
                                                         const Tokens& tokens) {
  std::vector<std::string> refspecs;
  // An empty left side in a refspec deletes the ref on the remote: ":refs/heads/x" removes
  // refs/heads/x there.
  for (const auto& name : session_ref_names(repo, sid)) refspecs.push_back(":" + name);
  if (refspecs.empty()) return std::size_t{0};
  if (auto pushed = push_refspecs(repo, refspecs, tokens); !pushed) return std::unexpected(pushed.error());
  return refspecs.size();
}

LifecycleResult<bool> deliver_session_ref_deletes_in(git_repository* repo, const fs::path& /*bare*/, std::string_view sid,
                                                    const Tokens& tokens, bool only_if_queued) {
  // Deleting the session's refs on origin is a push of them: it waits for
  // the session's other pushes. The local deletion and the entry's removal
  // stay in the turn, so a second delivery finds the work done instead of
  // pushing it again and racing this one's local deletion. The session's
  // lock comes first, as for a publish, which waits for the turn holding it.
  auto lock = lock_session(repo, sid);
  if (!lock) return std::unexpected(lock.error());
  const auto turn = publish::wait_for_push_turn(repo, sid);
  if (!turn) return std::unexpected(session_queue_busy(sid));
  const std::string entry = session_delete_entry_name(sid);
  // Read inside the turn and before the push, so that a deletion queued again while the push runs
  // can be told from this one at the end.
  auto queued = ref_value(repo, entry, "inspect session ref delete outbox");
  if (!queued) return std::unexpected(queued.error());
  if (!*queued && only_if_queued) return false;
  if (auto pushed = push_session_ref_deletes_in(repo, sid, tokens); !pushed) return std::unexpected(pushed.error());
  // The push must come first, as it builds its refspecs from the local refs. Had they gone before
  // a push that failed, the next delivery would find no names to send and drop the entry with
  // origin's refs still there.
  if (auto deleted = delete_listed_session_refs(repo, sid); !deleted) return std::unexpected(deleted.error());
  // With no entry queued, `*queued` is empty and this step deletes nothing, without failing.
  if (auto d = delete_ref_if_unchanged(repo, entry, *queued, "delete session ref delete outbox"); !d) {
    return std::unexpected(d.error());
  }
  return true;
}

LifecycleResult<bool> deliver_session_ref_deletes(const fs::path& bare, std::string_view sid, const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return deliver_session_ref_deletes_in(repo->get(), bare, sid, tokens, false);
}

}  // namespace quaverlin::substrate::lifecycle

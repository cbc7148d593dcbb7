/*
 * Records changes of lifecycle refs that origin has yet to receive, and delivers them. An entry is
 * itself a ref whose name carries the target's name: a set entry holds the target's commit, a
 * delete entry an empty control commit. Both deliveries take the repository's lifecycle push turn,
 * read the entry, push, and then remove the entry if its value is still the one read, so a change
 * queued during the push remains. Session ref deletions are queued here too, but delivered by the
 * marker code, which also uses the helpers for errors, opening and forcing refs.
 */
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "environment/ref_updates.hpp"
#include "environment/repository.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/publish/publish_error.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::substrate::lifecycle {

using environment::GitPtr;

namespace {

// A set and a delete of one target live under different prefixes, so both can exist at once.
// Queueing one does not remove the other; write_lifecycle_document and remove_lifecycle_ref take
// care of that.
constexpr std::string_view kSetPrefix = "refs/quaverlin/outbox/lifecycle/set/";
constexpr std::string_view kDeletePrefix = "refs/quaverlin/outbox/lifecycle/delete/";
// One entry stands for all of a session's shared refs, so it is keyed by the session id; the refs
// themselves are listed at delivery time.
constexpr std::string_view kSessionDeletePrefix = "refs/quaverlin/outbox/session-delete/";
// How long a ref deletion waits out another writer's lock on the ref: a
// writer holds it for well under a millisecond.
constexpr int kRefRaceRetries = 100;
constexpr auto kRefRaceWait = std::chrono::milliseconds(2);

// Waits before another attempt at a ref another writer holds; false once
// the attempts are spent.
bool waited_for_another_attempt(int attempt) {
  // Attempts count from 0, so 0 to 99 wait and 100 gives up: 101 tries in all, with at least 100 x
  // 2 ms = 200 ms of waiting between them.
  if (attempt >= kRefRaceRetries) return false;
  std::this_thread::sleep_for(kRefRaceWait);
  return true;
}

// Drops a leading "refs/" so that the target's name can follow an entry prefix; other text is kept
// whole. list_outbox_entries puts "refs/" back, so a target has to be a full ref name to survive
// the round trip.
std::string tail_of(std::string_view target) {
  return std::string(target.size() >= 5 && target.starts_with("refs/") ? target.substr(5) : target);
}

}  // namespace

// A missed turn has the push kind, like a push that failed: in both cases the entry stays queued.
TombstoneError lifecycle_queue_busy() {
  return TombstoneError{TombstoneError::Kind::push,
                        "lifecycle push queue busy: another push of the lifecycle refs did not end before this "
                        "push's deadline or stop"};
}

TombstoneError session_queue_busy(std::string_view sid) {
  return TombstoneError{TombstoneError::Kind::push, publish::PublishError::push_queue_busy(sid).message};
}

// Returns the unexpected value itself, so a function with any LifecycleResult can return it
// directly, whatever its value type.
std::unexpected<TombstoneError> git_error(std::string_view label, int rc) {
  return std::unexpected(
      TombstoneError{TombstoneError::Kind::git, fmt::format("git {}: {}", label, environment::git2_error_text(rc))});
}

LifecycleResult<environment::Repository> open_bare(const std::filesystem::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return std::unexpected(TombstoneError{TombstoneError::Kind::open,
                                          fmt::format("open bare repo {}: {}", bare.string(), repo.error().text())});
  }
  return std::move(*repo);
}

// For refs/quaverlin/users/d1/known/s1 the entry is
// refs/quaverlin/outbox/lifecycle/set/quaverlin/users/d1/known/s1.
std::string set_entry_name(std::string_view target) { return std::string(kSetPrefix) + tail_of(target); }
std::string delete_entry_name(std::string_view target) { return std::string(kDeletePrefix) + tail_of(target); }
std::string session_delete_entry_name(std::string_view sid) { return std::string(kSessionDeletePrefix) + std::string(sid); }

// Makes a commit with an empty tree and no parents, for entries that have no commit of their own
// to hold: a ref must point at some object. The message is the commit's whole content.
LifecycleResult<git_oid> write_control_commit(git_repository* repo, const std::string& message) {
  git_treebuilder* raw = nullptr;
  if (int rc = git_treebuilder_new(&raw, repo, nullptr); rc != 0) return git_error("treebuilder (control)", rc);
  GitPtr<git_treebuilder> builder(raw);
  git_oid tree_id{};
  if (int rc = git_treebuilder_write(&tree_id, raw); rc != 0) return git_error("tb.write (control)", rc);
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &tree_id); rc != 0) return git_error("find_tree (control)", rc);
  GitPtr<git_tree> owned(tree);
  auto signature = substrate_signature();
  if (!signature) return git_error("signature (control)", -1);
  git_oid commit{};
  // The null ref name means that no ref moves here. The commit is unreachable until the caller
  // points an entry at it with force_ref.
  if (int rc = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                 tree, 0, nullptr);
      rc != 0) {
    return git_error("commit (control)", rc);
  }
  return commit;
}

LifecycleResult<void> force_ref(git_repository* repo, const std::string& name, const git_oid& target,
                                const char* message, std::string_view label) {
  git_reference* ref = nullptr;
  // The 1 is the force flag: an existing ref of that name is overwritten, whatever it held. There
  // is no retry here, unlike in the deletions below, so a ref locked by another writer is an error
  // for the caller.
  if (int rc = git_reference_create(&ref, repo, name.c_str(), &target, 1, message); rc != 0) return git_error(label, rc);
  git_reference_free(ref);
  return {};
}

// Queueing a target again replaces its entry, so there is at most one per target. The entry's
// value serves to notice such a rewrite; the delivery pushes what the target holds at that time.
LifecycleResult<void> queue_lifecycle_set(git_repository* repo, const std::string& target, const git_oid& commit) {
  return force_ref(repo, set_entry_name(target), commit, "substrate outbox: lifecycle set", "write ref");
}

// The target may already be gone, or go before the delivery, so the entry holds a control commit
// and the target is known from the entry's name.
LifecycleResult<void> queue_lifecycle_delete(git_repository* repo, const std::string& target) {
  auto control = write_control_commit(repo, fmt::format("pending lifecycle delete {}\n", target));
  if (!control) return std::unexpected(control.error());
  return force_ref(repo, delete_entry_name(target), *control, "substrate outbox: lifecycle delete", "write ref");
}

LifecycleResult<void> queue_session_ref_delete(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto control = write_control_commit(repo->get(), fmt::format("pending session ref delete {}\n", sid));
  if (!control) return std::unexpected(control.error());
  return force_ref(repo->get(), session_delete_entry_name(sid), *control, "substrate outbox: session ref delete",
                   "write ref");
}

// A lookup that fails for another reason than a missing ref also answers false.
bool has_pending_lifecycle_set(git_repository* repo, std::string_view target) {
  git_oid id{};
  return git_reference_name_to_id(&id, repo, set_entry_name(target).c_str()) == 0;
}

bool has_pending_lifecycle_delete(git_repository* repo, std::string_view target) {
  git_oid id{};
  return git_reference_name_to_id(&id, repo, delete_entry_name(target).c_str()) == 0;
}

// Removes the entry whatever value it holds, also one written a moment ago. Deliveries use
// delete_ref_if_unchanged instead, which spares a newer entry.
LifecycleResult<bool> drop_pending_lifecycle_set(git_repository* repo, std::string_view target) {
  return delete_ref_if_present(repo, set_entry_name(target), "delete lifecycle set outbox");
}

LifecycleResult<bool> drop_pending_lifecycle_delete(git_repository* repo, std::string_view target) {
  return delete_ref_if_present(repo, delete_entry_name(target), "delete lifecycle delete outbox");
}

LifecycleResult<bool> drop_pending_session_ref_delete(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return delete_ref_if_present(repo->get(), session_delete_entry_name(sid), "delete session ref delete outbox");
}

// Returns pairs of entry name and target name. With the set prefix,
// refs/quaverlin/outbox/lifecycle/set/quaverlin/users/d1/known/s1 is paired with
// refs/quaverlin/users/d1/known/s1. The names are copied into a list, so a caller can delete
// entries while going through it.
LifecycleResult<std::vector<std::pair<std::string, std::string>>> list_outbox_entries(git_repository* repo,
                                                                                      std::string_view prefix) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, (std::string(prefix) + "*").c_str()); rc != 0) {
    return git_error("list lifecycle outbox refs", rc);
  }
  GitPtr<git_reference_iterator> it(raw);
  std::vector<std::pair<std::string, std::string>> entries;
  const char* name = nullptr;
  int rc = 0;
  while ((rc = git_reference_next_name(&name, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    const std::string_view n = name;
    if (n.size() > prefix.size() && n.starts_with(prefix)) {
      entries.emplace_back(std::string(n), "refs/" + std::string(n.substr(prefix.size())));
    }
  }
  return entries;
}

LifecycleResult<bool> delete_ref_if_present(git_repository* repo, const std::string& name, std::string_view label) {
  // Another writer of the repository (a delivery taking the same outbox
  // entry out after its push) may hold the ref's lock for an instant, move
  // it or delete it first: the ref is read again and the lock waited out
  // for a while, and a ref already gone is no ref.
  for (int attempt = 0;; ++attempt) {
    // Looked up anew on each attempt: the handle remembers the value it was read with, and
    // deleting through it fails with GIT_EMODIFIED once the ref has moved.
    git_reference* ref = nullptr;
    const int rc = git_reference_lookup(&ref, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return false;
    if (rc != 0) return git_error(label, rc);
    GitPtr<git_reference> owned(ref);
    const int del = git_reference_delete(ref);
    if (del == 0) return true;
    // A ref that vanished between lookup and deletion also goes round again; the next lookup then
    // finds nothing and answers false.
    const bool raced = del == GIT_ELOCKED || del == GIT_EMODIFIED || del == GIT_ENOTFOUND;
    if (!raced || !waited_for_another_attempt(attempt)) return git_error(label, del);
  }
}

LifecycleResult<bool> remove_lifecycle_ref(git_repository* repo, const std::string& target, std::string_view label) {
  // The deletion is queued before anything is removed. If that fails, the local ref and its queued
  // set are untouched; if a later step fails, origin's copy is still due to be deleted.
  if (auto r = queue_lifecycle_delete(repo, target); !r) return std::unexpected(r.error());
  // A set still queued for the ref would push it back to origin. Should it
  // not go, the ref goes all the same: a queued set whose ref is gone
  // pushes nothing, and its delivery drops it.
  auto dropped = drop_pending_lifecycle_set(repo, target);
  auto removed = delete_ref_if_present(repo, target, label);
  if (!dropped) return std::unexpected(dropped.error());
  return removed;
}

// Separates an absent ref, which is a normal answer, from a failed read, which is an error.
// Callers therefore test the result first and the optional inside it second.
LifecycleResult<std::optional<git_oid>> ref_value(git_repository* repo, const std::string& name,
                                                  std::string_view label) {
  git_oid id{};
  const int rc = git_reference_name_to_id(&id, repo, name.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>{};
  if (rc != 0) return git_error(label, rc);
  return std::optional<git_oid>(id);
}

LifecycleResult<bool> delete_ref_if_unchanged(git_repository* repo, const std::string& name,
                                              const std::optional<git_oid>& expected, std::string_view label) {
  // An entry that was absent before the push can only have been written since, so it is left
  // alone.
  if (!expected) return false;
  // Another writer (a restore taking the same entry out) may hold the ref's
  // lock for an instant: it is waited out as above.
  for (int attempt = 0;; ++attempt) {
    // If the entry held A when it was read and was rewritten to B during the push, the deletion
    // expecting A gives GIT_EMODIFIED; the answer is false and B stays. delete_ref_if_present
    // would try again and delete B.
    const int rc = environment::delete_reference(repo, name, *expected);
    if (rc == GIT_EMODIFIED || rc == GIT_ENOTFOUND) return false;
    if (rc == 0) return true;
    if (rc != GIT_ELOCKED || !waited_for_another_attempt(attempt)) return git_error(label, rc);
  }
}

LifecycleResult<bool> deliver_lifecycle_set(git_repository* repo, const std::string& target, const Tokens& tokens,
                                            bool only_if_queued) {
  // The turn comes before the first read. A caller that waited for another delivery of the same
  // target then sees the entry already gone and, with `only_if_queued`, stops without a second
  // push.
  const auto turn = publish::wait_for_lifecycle_push_turn(repo);
  if (!turn) return std::unexpected(lifecycle_queue_busy());
  const std::string entry = set_entry_name(target);
  // Read before the push: a rewrite from here on changes the entry, which
  // then outlives this push.
  auto queued = ref_value(repo, entry, "inspect lifecycle set outbox");
  if (!queued) return std::unexpected(queued.error());
  if (!*queued && only_if_queued) return false;
  auto current = ref_value(repo, target, "inspect pending lifecycle set target");
  if (!current) return std::unexpected(current.error());
  // The target was removed after the set was queued, so there is nothing to push, and the entry
  // would come up again at each flush if it stayed.
  if (!*current) {
    if (auto d = delete_ref_if_unchanged(repo, entry, *queued, "delete stale lifecycle set outbox"); !d) {
      return std::unexpected(d.error());
    }
    return false;
  }
  // The plus forces the update: successive documents are root commits without common history, so
  // replacing one on origin is not a fast-forward.
  if (auto pushed = push_refspecs(repo, {fmt::format("+{0}:{0}", target)}, tokens); !pushed) {
    return std::unexpected(pushed.error());
  }
  // An error here comes after a successful push. The entry remains, and a repeated delivery sends
  // the same ref again, which changes nothing on origin if the target is the same.
  if (auto d = delete_ref_if_unchanged(repo, entry, *queued, "delete lifecycle set outbox"); !d) {
    return std::unexpected(d.error());
  }
  return true;
}

LifecycleResult<bool> deliver_lifecycle_delete(git_repository* repo, const std::string& target, const Tokens& tokens,
                                               bool only_if_queued, bool drop_target) {
  const auto turn = publish::wait_for_lifecycle_push_turn(repo);
  if (!turn) return std::unexpected(lifecycle_queue_busy());
  const std::string entry = delete_entry_name(target);
  auto queued = ref_value(repo, entry, "inspect lifecycle delete outbox");
  if (!queued) return std::unexpected(queued.error());
  if (!*queued && only_if_queued) return false;
  // An absent target is a normal case, as remove_lifecycle_ref deletes it here before the
  // delivery. The value is read for the comparison after the push and does not decide whether to
  // push.
  auto before = ref_value(repo, target, "inspect pending lifecycle delete target");
  if (!before) return std::unexpected(before.error());
  if (auto pushed = push_refspecs(repo, {":" + target}, tokens); !pushed) return std::unexpected(pushed.error());
  // A ref written again while its deletion was on the way is newer than it.
  if (drop_target) {
    // With no target before the push, `*before` is empty and a ref written meanwhile is kept.
    if (auto d = delete_ref_if_unchanged(repo, target, *before, "delete lifecycle target after push"); !d) {
      return std::unexpected(d.error());
    }
  }
  // The entry goes last: if the push or the local deletion fails, it is still there and the next
  // flush repeats the work.
  if (auto d = delete_ref_if_unchanged(repo, entry, *queued, "delete lifecycle delete outbox"); !d) {
    return std::unexpected(d.error());
  }
  return true;
}

}  // namespace quaverlin::substrate::lifecycle

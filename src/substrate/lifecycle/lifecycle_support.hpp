#pragma once
// Shared steps of the marker, tombstone and outbox operations.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/repository.hpp"
#include "substrate/lifecycle/lifecycle.hpp"

namespace quaverlin::substrate::lifecycle {

std::unexpected<TombstoneError> git_error(std::string_view label, int rc);
LifecycleResult<environment::Repository> open_bare(const std::filesystem::path& bare);
LifecycleResult<void> force_ref(git_repository* repo, const std::string& name, const git_oid& target,
                                const char* message, std::string_view label);
std::string set_entry_name(std::string_view target);
std::string delete_entry_name(std::string_view target);
std::string session_delete_entry_name(std::string_view sid);
// Pushes refspecs to origin; a failure is the Push kind.
LifecycleResult<void> push_refspecs(git_repository* repo, const std::vector<std::string>& refspecs,
                                    const Tokens& tokens);
// A ref's value now; nothing when it is absent.
LifecycleResult<std::optional<git_oid>> ref_value(git_repository* repo, const std::string& name,
                                                  std::string_view label);
// No lifecycle push turn was had before the caller's deadline or stop; the
// entry stays queued for the next flush.
TombstoneError lifecycle_queue_busy();
// The same for the session's own push turn, which its ref deletions wait
// for; the refs and the entry stay.
TombstoneError session_queue_busy(std::string_view sid);
// Removes a lifecycle ref here and queues its removal on origin, taking
// out any set of it still queued; true when the ref was there. The ref goes
// even when the queued set cannot be taken out (whose error is then the
// answer): a set whose ref is gone pushes nothing.
LifecycleResult<bool> remove_lifecycle_ref(git_repository* repo, const std::string& target, std::string_view label);
// Deletes `name` only while it still holds `expected` (false when it moved,
// went, or nothing was expected): an outbox entry rewritten after its push
// started stays for the next flush. Another writer's lock on it is waited
// out for an instant.
LifecycleResult<bool> delete_ref_if_unchanged(git_repository* repo, const std::string& name,
                                              const std::optional<git_oid>& expected, std::string_view label);
// Pushes `target` as it is now and takes its set entry out of the outbox, in
// the repository's lifecycle push turn; false when there was nothing to push
// (with `only_if_queued`, also when no entry waits: another push delivered it).
LifecycleResult<bool> deliver_lifecycle_set(git_repository* repo, const std::string& target, const Tokens& tokens,
                                            bool only_if_queued);
// Deletes `target` on origin and takes its delete entry out of the outbox, in
// the same turn; `drop_target` also deletes the local ref if it held the same
// value before the push.
LifecycleResult<bool> deliver_lifecycle_delete(git_repository* repo, const std::string& target, const Tokens& tokens,
                                               bool only_if_queued, bool drop_target);
LifecycleResult<std::size_t> push_session_ref_deletes_in(git_repository* repo, std::string_view sid,
                                                         const Tokens& tokens);
// deliver_session_ref_deletes on an open repository; with `only_if_queued`,
// false and nothing pushed when no deletion waits (another delivery did it).
LifecycleResult<bool> deliver_session_ref_deletes_in(git_repository* repo, const std::filesystem::path& bare,
                                                    std::string_view sid, const Tokens& tokens, bool only_if_queued);
// A one-document root commit for a lifecycle ref, forced onto it and queued
// in the outbox. `what` names the steps ("marker", "tombstone").
struct LifecycleDocument {
  std::string ref_name;
  std::string_view file_name;
  std::string text;
  std::string message;
  const char* reflog;
  std::string_view what;
  std::string_view blob_label;
  std::string_view ref_label;
};
LifecycleResult<git_oid> write_lifecycle_document(git_repository* repo, const LifecycleDocument& document);

}  // namespace quaverlin::substrate::lifecycle

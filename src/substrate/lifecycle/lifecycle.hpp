#pragma once
// Lifecycle of sessions across devices: per-device markers (which device
// knows a session, which deleted it locally), tombstones (a session deleted
// for the whole repository, softly or permanently), and the local outbox of
// lifecycle changes that must still reach origin.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "records/describe.hpp"

namespace quaverlin::substrate::lifecycle {

struct TombstoneError {
  enum class Kind { open, git, serialize, push };
  Kind kind;
  std::string message;
};
template <class T>
using LifecycleResult = std::expected<T, TombstoneError>;

struct MarkerPayload {
  std::uint32_t schema_version = 2;
  std::string short_sid;
  std::string device_id;
  std::string ts;
  std::string kind;  // "known", "deleted"
};
constexpr auto describe(records::tag<MarkerPayload>) {
  using R = MarkerPayload;
  using records::field;
  return records::record<R>("MarkerPayload", field("schema_version", &R::schema_version),
                            field("short_sid", &R::short_sid), field("device_id", &R::device_id), field("ts", &R::ts),
                            field("kind", &R::kind));
}

struct TombstonePayload {
  std::uint32_t schema_version = 2;
  std::string short_sid;
  std::string ts;
  std::optional<std::string> device_id;
  std::string reason;
  bool permanent = false;
};
constexpr auto describe(records::tag<TombstonePayload>) {
  using R = TombstonePayload;
  using records::field;
  return records::record<R>("TombstonePayload", field("schema_version", &R::schema_version),
                            field("short_sid", &R::short_sid), field("ts", &R::ts), field("device_id", &R::device_id),
                            field("reason", &R::reason), field("permanent", &R::permanent).defaulted());
}

using DeviceSet = std::set<std::string>;
using Tokens = environment::ForgeTokenLookup;

// Outbox.
LifecycleResult<git_oid> write_control_commit(git_repository* repo, const std::string& message);
LifecycleResult<void> queue_lifecycle_set(git_repository* repo, const std::string& target, const git_oid& commit);
LifecycleResult<void> queue_lifecycle_delete(git_repository* repo, const std::string& target);
LifecycleResult<void> queue_session_ref_delete(const std::filesystem::path& bare, std::string_view sid);
bool has_pending_lifecycle_set(git_repository* repo, std::string_view target);
bool has_pending_lifecycle_delete(git_repository* repo, std::string_view target);
LifecycleResult<bool> drop_pending_lifecycle_set(git_repository* repo, std::string_view target);
LifecycleResult<bool> drop_pending_lifecycle_delete(git_repository* repo, std::string_view target);
LifecycleResult<bool> drop_pending_session_ref_delete(const std::filesystem::path& bare, std::string_view sid);
LifecycleResult<std::vector<std::pair<std::string, std::string>>> list_outbox_entries(git_repository* repo,
                                                                                      std::string_view prefix);
LifecycleResult<bool> delete_ref_if_present(git_repository* repo, const std::string& name, std::string_view label);

// Markers.
LifecycleResult<git_oid> mark_session_known(const std::filesystem::path& bare, std::string_view sid,
                                            std::string_view device);
LifecycleResult<git_oid> mark_session_deleted_on_device(const std::filesystem::path& bare, std::string_view sid,
                                                        std::string_view device);
LifecycleResult<void> push_known_marker(const std::filesystem::path& bare, std::string_view sid,
                                        std::string_view device, const Tokens& tokens);
LifecycleResult<void> push_deleted_marker(const std::filesystem::path& bare, std::string_view sid,
                                          std::string_view device, const Tokens& tokens);
LifecycleResult<bool> remove_deleted_marker(const std::filesystem::path& bare, std::string_view sid,
                                            std::string_view device);
LifecycleResult<void> push_deleted_marker_removal(const std::filesystem::path& bare, std::string_view sid,
                                                  std::string_view device, const Tokens& tokens);
DeviceSet list_devices_knowing_session(const std::filesystem::path& bare, std::string_view sid);
DeviceSet list_devices_deleted_session(const std::filesystem::path& bare, std::string_view sid);
// The session's refs under refs/quaverlin/sessions/<sid>/ and those that
// never left this device (WIP captures, the staging kept beside them and
// beside checkpoints); the number removed.
LifecycleResult<std::size_t> delete_session_refs(const std::filesystem::path& bare, std::string_view sid);
// Deletes the session's refs on origin, then here, then takes its pending
// deletion out of the outbox (if still the one read before the push), all in
// the session's push turn. A failed push leaves the refs and the entry.
LifecycleResult<bool> deliver_session_ref_deletes(const std::filesystem::path& bare, std::string_view sid,
                                                  const Tokens& tokens);

// Tombstones.
LifecycleResult<git_oid> write_session_tombstone(const std::filesystem::path& bare, std::string_view sid,
                                                 const std::optional<std::string>& device, std::string_view reason,
                                                 bool permanent);
std::optional<TombstonePayload> read_tombstone_payload(git_repository* repo, const std::string& ref_name);
std::optional<TombstonePayload> read_session_tombstone(const std::filesystem::path& bare, std::string_view sid);
bool is_session_permanently_deleted(const std::filesystem::path& bare, std::string_view sid);
bool tombstone_exists(const std::filesystem::path& bare, std::string_view sid);
std::vector<std::string> list_tombstoned_sessions(const std::filesystem::path& bare);
bool should_write_soft_tombstone(const std::filesystem::path& bare, std::string_view sid);
LifecycleResult<void> push_tombstone(const std::filesystem::path& bare, std::string_view sid, const Tokens& tokens);
LifecycleResult<bool> remove_session_tombstone(const std::filesystem::path& bare, std::string_view sid);
LifecycleResult<void> push_tombstone_removal(const std::filesystem::path& bare, std::string_view sid,
                                             const Tokens& tokens);
LifecycleResult<std::size_t> flush_lifecycle_outbox(const std::filesystem::path& bare, const Tokens& tokens);
// The limit a flush or a background marker push runs under (a RemoteDeadline
// of the caller's): each holds the repository's lifecycle push turn across
// its push, so a remote that stalls must not keep it from others for good.
inline constexpr std::chrono::seconds kLifecyclePushDeadline{60};

// Restoring a soft-deleted session takes its deletion marks off origin: this
// device's "deleted" marker, then the session's tombstone, each with its own
// credentials. Best effort and silent: an unreachable origin or a refused push
// leaves a mark there, and a pending outbox entry is dropped only once its
// push went through, so it stays queued for the next flush.
void clear_remote_deletion_markers(const Tokens& first_tokens, const std::filesystem::path& bare,
                                   std::string_view sid, std::string_view device, const Tokens& second_tokens);

}  // namespace quaverlin::substrate::lifecycle

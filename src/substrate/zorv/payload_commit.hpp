#pragma once
// Payload commits: a worktree's session-state folder stored beside one
// checkpoint as the commit `refs/quaverlin/sessions/<sid>/payloads/<oid>`
// points at, and written back into a session-state folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "records/describe.hpp"
#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

// metadata.json of a payload.
struct PayloadMetadata {
  std::uint32_t schema_version = 1;
  std::string checkpoint_oid;
  std::string payload_source;  // "checkpoint", "wip", "merge", "external"
};
constexpr auto describe(records::tag<PayloadMetadata>) {
  using R = PayloadMetadata;
  return records::record<R>("PayloadMetadata", records::field("schemaVersion", &R::schema_version),
                            records::field("checkpointOid", &R::checkpoint_oid),
                            records::field("payloadSource", &R::payload_source));
}

PayloadResult<void> write_payload_metadata_json(const std::filesystem::path& state_dir,
                                                std::string_view checkpoint_hex, std::string_view source);
PayloadResult<void> write_payload_metadata(const std::filesystem::path& worktree, std::string_view checkpoint_hex,
                                           std::string_view source);
// Stores the folder over the complete payload of the checkpoint's first
// parent; parents are the payload commits of the checkpoint's parents.
PayloadResult<git_oid> write_payload_commit(git_repository* repo, const std::filesystem::path& state_dir,
                                            std::string_view sid, const git_oid& checkpoint);
// The payload of a checkpoint that no session terminal saw (a commit
// imported from outside): the terminal state of its first parent, with
// metadata naming the checkpoint and `source`. Written in git alone.
PayloadResult<git_oid> write_inherited_payload_commit(git_repository* repo, std::string_view sid,
                                                      const git_oid& checkpoint, std::string_view source);
PayloadResult<git_oid> commit_session_payload(const std::filesystem::path& worktree, std::string_view sid,
                                              const git_oid& checkpoint);
// Writes the payload of a checkpoint into the worktree's session-state
// folder; nothing when the checkpoint has none.
PayloadResult<void> hydrate_checkpoint_payload(const std::filesystem::path& worktree,
                                               const std::filesystem::path& bare, std::string_view sid,
                                               std::string_view checkpoint_hex);
PayloadResult<bool> copy_payload_ref_for_fork(git_repository* repo, std::string_view source_sid,
                                              std::string_view new_sid, std::string_view checkpoint_hex);
PayloadResult<void> copy_payload_ref_for_rewrite(git_repository* repo, std::string_view sid,
                                                 std::string_view old_hex, std::string_view new_hex);

}  // namespace quaverlin::substrate::zorv

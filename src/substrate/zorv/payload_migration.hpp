#pragma once
// Re-encoding a session's stored payloads in place: recording chunks kept as
// plain asciicast text and history chunks kept as plain JSON Lines (written
// before the codec existed, or by an older device) get their encodings. The
// local session-state folder first, then every payload commit of the session
// in the bare repository, whose graph is rewritten and whose payload refs
// move to the rewritten commits, each only while it still points where it
// was read. A local mark ref then keeps later runs off the git part.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

// "refs/quaverlin/local/codec-migrated/<sid>".
std::string codec_migrated_mark_ref(std::string_view sid);

// What one run has rewritten already (old id to new id, equal when nothing
// changed), shared by every payload ref of the run: payload commits share
// ancestors and blobs, and each is rewritten once.
struct RecompactMemos {
  std::map<std::string, git_oid> commits;
  std::map<std::string, git_oid> recording_blobs;
  std::map<std::string, git_oid> history_blobs;
};

PayloadResult<git_oid> recompact_payload_commit(git_repository* repo, const git_oid& commit, RecompactMemos& memos);
PayloadResult<git_oid> recompact_payload_tree(git_repository* repo, const git_tree* tree, RecompactMemos& memos);

// The number of payload refs moved to a rewritten commit (0 when the mark
// exists or nothing needed rewriting).
PayloadResult<std::size_t> migrate_recording_payloads(const std::filesystem::path& bare,
                                                      const std::filesystem::path& worktree, std::string_view sid);

}  // namespace quaverlin::substrate::zorv

#pragma once
// What every part of the substrate shares: the names of its refs under
// refs/quaverlin/, the signature of its commits, and the one-document
// commits that hold its JSON documents.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"

namespace quaverlin::substrate {

inline constexpr std::string_view kSessionsPrefix = "refs/quaverlin/sessions/";
inline constexpr std::string_view kSubstrateSignatureName = "Quaverlin";
// The fixed local identity of commits in a repository without a user.
inline constexpr std::string_view kSubstrateSignatureEmail = "substrate@quaverlin.invalid";

std::string session_ref_prefix(std::string_view sid);                     // refs/quaverlin/sessions/<sid>/
std::string lines_prefix(std::string_view sid);                           // .../lines/
std::string line_ref_name(std::string_view sid, std::string_view line_id);
std::string meta_ref_name(std::string_view sid);
std::string published_ref_name(std::string_view sid);
std::string publish_log_ref_name(std::string_view sid);
std::string payload_ref_name(std::string_view sid, std::string_view checkpoint_hex);
std::string payloads_glob(std::string_view sid);
std::string lines_glob(std::string_view sid);
std::string wip_prefix(std::string_view sid);  // refs/quaverlin/wip/<sid>/
std::string wip_glob(std::string_view sid);
// The user's staging at the moment of a WIP capture, a commit whose tree is
// the index and whose parent is the capture's parent; local like the capture:
// refs/quaverlin/wip-index/<sid>/<wip-id>. Empty for a name that is no WIP ref.
std::string wip_index_ref_name(std::string_view sid, std::string_view wip_ref);
// The user's staging when checkpoint `checkpoint_hex` was taken, kept
// locally for its restore: refs/quaverlin/staging/<sid>/<checkpoint>.
std::string checkpoint_staging_ref_name(std::string_view sid, std::string_view checkpoint_hex);
// Every ref of those two kinds of session `sid`.
std::string wip_index_glob(std::string_view sid);
std::string checkpoint_staging_glob(std::string_view sid);
std::string tombstone_ref_name(std::string_view sid);

// The session part of a ref under refs/quaverlin/sessions/ (first segment of
// any other name).
std::string sid_of_session_ref(std::string_view ref_name);
// A temporary WIP-update line: the text after the first "/lines/" begins
// with "wipupdate".
bool is_wip_update_line_ref(std::string_view ref_name);
// The tips a drop here took the session's lines back from, kept on this
// device alone until origin gives them up:
// refs/quaverlin/sessions/<sid>/dropped/<line-id>/<tip>. Origin never holds
// one, so no listing of the session's shared refs counts them.
std::string dropped_tips_glob(std::string_view sid);
bool is_dropped_tip_ref(std::string_view ref_name);

// The substrate's JSON documents are a few hundred bytes; one from another
// device that is larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// "Quaverlin" with the fixed local identity, at the current time.
environment::GitPtr<git_signature> substrate_signature();
// The repository's configured identity, else the substrate signature; null
// only when neither can be built.
environment::GitPtr<git_signature> repository_signature(git_repository* repo);

// The commit a reference name finally peels to, or none.
std::optional<git_oid> peel_ref_name(git_repository* repo, const std::string& name);

// Writes `text` as the one entry `file_name` (mode 100644) of a new tree and
// commits it without moving any ref. On failure `failed_step` names the step
// ("blob", "treebuilder", "insert", "write tree", "find tree", "commit") and
// the library's code is returned.
struct DocumentCommit {
  const git_signature* signature = nullptr;
  std::string_view message;
  const git_commit* parents[2] = {nullptr, nullptr};
  std::size_t parent_count = 0;
};
int write_document_commit(git_repository* repo, std::string_view file_name, std::string_view text,
                          const DocumentCommit& commit, git_oid& out, std::string_view& failed_step);

}  // namespace quaverlin::substrate

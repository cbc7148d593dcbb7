/*
 * Turns a session id, plus a line, checkpoint or capture id, into ref names, recognises some of
 * those names again, and writes one-file commits. Names under a session's own prefix are built on
 * session_ref_prefix, while captures, staging and tombstones sit in sibling namespaces that a
 * listing of that prefix does not meet. The name builders touch no repository and do not check the
 * characters they are given. The functions that call libgit2 hand each object to a GitPtr once the
 * call succeeds, and write_document_commit leaves it to its caller to point a ref at the result.
 */
#include "substrate/refs.hpp"

#include <fmt/format.h>

namespace quaverlin::substrate {

using environment::GitPtr;

// The closing slash keeps sessions apart: the prefix for "ab" ends in "ab/", so it does not match
// the refs of a session "abc".
std::string session_ref_prefix(std::string_view sid) { return fmt::format("{}{}/", kSessionsPrefix, sid); }
std::string lines_prefix(std::string_view sid) { return session_ref_prefix(sid) + "lines/"; }
std::string line_ref_name(std::string_view sid, std::string_view line_id) {
  return lines_prefix(sid) + std::string(line_id);
}
std::string meta_ref_name(std::string_view sid) { return session_ref_prefix(sid) + "meta"; }
std::string published_ref_name(std::string_view sid) { return session_ref_prefix(sid) + "published"; }
std::string publish_log_ref_name(std::string_view sid) { return session_ref_prefix(sid) + "publish-log"; }
std::string payload_ref_name(std::string_view sid, std::string_view checkpoint_hex) {
  return fmt::format("{}payloads/{}", session_ref_prefix(sid), checkpoint_hex);
}
std::string payloads_glob(std::string_view sid) { return session_ref_prefix(sid) + "payloads/*"; }
std::string lines_glob(std::string_view sid) { return lines_prefix(sid) + "*"; }
std::string wip_prefix(std::string_view sid) { return fmt::format("refs/quaverlin/wip/{}/", sid); }
std::string wip_glob(std::string_view sid) { return wip_prefix(sid) + "*"; }
std::string wip_index_ref_name(std::string_view sid, std::string_view wip_ref) {
  const std::string prefix = wip_prefix(sid);
  // The bare prefix has no id after it and gets the empty answer too. For sid "ab",
  // refs/quaverlin/wip/ab/7 becomes refs/quaverlin/wip-index/ab/7.
  if (!wip_ref.starts_with(prefix) || wip_ref.size() == prefix.size()) return {};
  return fmt::format("refs/quaverlin/wip-index/{}/{}", sid, wip_ref.substr(prefix.size()));
}
std::string checkpoint_staging_ref_name(std::string_view sid, std::string_view checkpoint_hex) {
  return fmt::format("refs/quaverlin/staging/{}/{}", sid, checkpoint_hex);
}
std::string wip_index_glob(std::string_view sid) { return fmt::format("refs/quaverlin/wip-index/{}/*", sid); }
std::string checkpoint_staging_glob(std::string_view sid) { return fmt::format("refs/quaverlin/staging/{}/*", sid); }
std::string tombstone_ref_name(std::string_view sid) { return fmt::format("refs/quaverlin/deleted/{}", sid); }

std::string sid_of_session_ref(std::string_view ref_name) {
  if (ref_name.starts_with(kSessionsPrefix)) ref_name.remove_prefix(kSessionsPrefix.size());
  // Without a slash, find gives npos and substr keeps all that is left: refs/quaverlin/sessions/ab
  // still yields "ab".
  return std::string(ref_name.substr(0, ref_name.find('/')));
}

bool is_wip_update_line_ref(std::string_view ref_name) {
  const auto at = ref_name.find("/lines/");
  if (at == std::string_view::npos) return false;
  // 7 is the length of "/lines/".
  return ref_name.substr(at + 7).starts_with("wipupdate");
}

std::string dropped_tips_glob(std::string_view sid) { return session_ref_prefix(sid) + "dropped/*"; }

bool is_dropped_tip_ref(std::string_view ref_name) {
  if (!ref_name.starts_with(kSessionsPrefix)) return false;
  const auto rest = ref_name.substr(kSessionsPrefix.size());
  const auto slash = rest.find('/');
  // The session part must not be empty, and "dropped/" must follow it directly: ab/dropped/l1/c0
  // matches, ab/lines/dropped/c0 does not.
  return slash != std::string_view::npos && slash != 0 && rest.substr(slash + 1).starts_with("dropped/");
}

GitPtr<git_signature> substrate_signature() {
  git_signature* sig = nullptr;
  if (git_signature_now(&sig, std::string(kSubstrateSignatureName).c_str(),
                        std::string(kSubstrateSignatureEmail).c_str()) != 0) {
    return nullptr;
  }
  return GitPtr<git_signature>(sig);
}

GitPtr<git_signature> repository_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  // Any failure falls back, above all a missing user.name or user.email.
  if (git_signature_default(&sig, repo) == 0) return GitPtr<git_signature>(sig);
  return substrate_signature();
}

std::optional<git_oid> peel_ref_name(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, name.c_str()) != 0) return std::nullopt;
  GitPtr<git_reference> owned(ref);
  git_object* obj = nullptr;
  // Symbolic refs are followed and annotated tags unwrapped. A ref that ends at a blob or tree
  // gives nothing, just as a missing one does.
  if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  GitPtr<git_object> owned_obj(obj);
  return *git_object_id(obj);
}

int write_document_commit(git_repository* repo, std::string_view file_name, std::string_view text,
                          const DocumentCommit& commit, git_oid& out, std::string_view& failed_step) {
  git_oid blob{};
  int rc = git_blob_create_from_buffer(&blob, repo, text.data(), text.size());
  // The comma operator sets the step first and then returns rc. The steps are string literals, so
  // the view stays valid after the return.
  if (rc != 0) return failed_step = "blob", rc;
  git_treebuilder* tb = nullptr;
  // The null source starts an empty tree, which makes the document its only entry.
  rc = git_treebuilder_new(&tb, repo, nullptr);
  if (rc != 0) return failed_step = "treebuilder", rc;
  GitPtr<git_treebuilder> builder(tb);
  rc = git_treebuilder_insert(nullptr, tb, std::string(file_name).c_str(), &blob, GIT_FILEMODE_BLOB);
  if (rc != 0) return failed_step = "insert", rc;
  git_oid tree_id{};
  rc = git_treebuilder_write(&tree_id, tb);
  if (rc != 0) return failed_step = "write tree", rc;
  git_tree* tree = nullptr;
  rc = git_tree_lookup(&tree, repo, &tree_id);
  if (rc != 0) return failed_step = "find tree", rc;
  GitPtr<git_tree> owned_tree(tree);
  const std::string message(commit.message);
  // The null ref name means no ref moves, so the commit stays unreachable until the caller creates
  // one. The signature serves as both author and committer.
  rc = git_commit_create(&out, repo, nullptr, commit.signature, commit.signature, nullptr, message.c_str(), tree,
                         commit.parent_count, const_cast<const git_commit**>(commit.parents));
  if (rc != 0) return failed_step = "commit", rc;
  return 0;
}

}  // namespace quaverlin::substrate

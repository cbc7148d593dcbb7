/*
 * Sets up the refs a substrate session starts from. It finds a base commit among the requested
 * branches, points the initial line ref and, on request, the published ref at it, then commits
 * meta.json and points the meta ref at that commit. The refs are written one by one, the meta ref
 * last, and a failing git step returns at once without undoing earlier ones. Each ref is created
 * with overwrite on, so one that already exists is replaced.
 */
#include "substrate/session_create.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

std::unexpected<SubstrateCreateError> git_failure(std::string_view step, int rc) {
  return std::unexpected(SubstrateCreateError{fmt::format("git op {} failed: {}", step, environment::git2_error_text(rc))});
}

// The first field present wins: a request with pull request 12 and branch "fix" gives "pr:12".
std::string source_of(const SubstrateCreateRequest& r) {
  if (r.pr_number) return fmt::format("pr:{}", *r.pr_number);
  if (r.issue_id) return "issue:" + *r.issue_id;
  if (r.branch_name) return "branch:" + *r.branch_name;
  return "new";
}

}  // namespace

// Without `overwrite`, an existing ref is left as it is and libgit2's error code comes back.
// Freeing the handle is harmless after a failure, since it is then still null.
int seed_published_ref(git_repository* repo, std::string_view sid, const git_oid& commit, bool overwrite,
                       const char* reflog) {
  git_reference* ref = nullptr;
  const int rc =
      git_reference_create(&ref, repo, published_ref_name(sid).c_str(), &commit, overwrite ? 1 : 0, reflog);
  git_reference_free(ref);
  return rc;
}

std::expected<SubstrateCreateResult, SubstrateCreateError> create_substrate_session(
    const fs::path& bare, const SubstrateCreateRequest& request) {
  const std::string sid = derive_short_sid(request.session_id);
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return std::unexpected(
        SubstrateCreateError{fmt::format("failed to open bare repo {}: {}", bare.string(), repo.error().text())});
  }
  // A hook that cannot be installed is only logged; the session is created all the same.
  if (auto hook = install_reference_transaction_hook(bare); !hook) {
    logging::logger("quaverlin_lib::substrate::session_create")
        ->warn("substrate session_create: failed to install reference-transaction hook in {}: {}", bare.string(),
               hook.error().text());
  }
  std::vector<std::string> tried;
  std::optional<git_oid> start;
  // The session's branch goes before the base branch, and origin's copy before the local one.
  // Branch "fix" with base "main" tries refs/remotes/origin/fix, refs/heads/fix,
  // refs/remotes/origin/main, refs/heads/main, and stops at the first that resolves.
  for (const auto* field : {&request.branch_name, &request.base_branch}) {
    if (!*field || (*field)->empty()) continue;
    std::string_view name = **field;
    // Without this, "origin/main" would be looked up as refs/remotes/origin/origin/main.
    if (name.starts_with("origin/")) name.remove_prefix(7);
    for (const auto& candidate : {fmt::format("refs/remotes/origin/{}", name), fmt::format("refs/heads/{}", name)}) {
      if (start) break;
      tried.push_back(candidate);
      git_oid id{};
      if (git_reference_name_to_id(&id, repo->get(), candidate.c_str()) == 0) start = id;
    }
    if (start) break;
  }
  // `tried` is empty when neither branch was named, and the message then ends after "tried".
  if (!start) {
    std::string list;
    for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
    return std::unexpected(
        SubstrateCreateError{fmt::format("no base commit to anchor substrate session {}: tried {}", sid, list)});
  }
  SessionMeta meta;
  meta.session_id = request.session_id;
  meta.short_sid = sid;
  meta.title = request.title;
  meta.agent_type = request.agent_type;
  meta.branch_name = request.branch_name;
  meta.base_branch = request.base_branch;
  meta.branch_strategy_name = request.branch_strategy_name;
  meta.pr_number = request.pr_number;
  meta.pr_url = request.pr_url;
  meta.issue_id = request.issue_id;
  meta.issue_url = request.issue_url;
  meta.model = request.model;
  meta.cli_session_id = request.cli_session_id;
  meta.source = source_of(request);
  meta.created_at = request.created_at;
  const std::string line_id = derive_short_sid(request.session_id + ":initial");
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo->get(), line_ref_name(sid, line_id).c_str(), &*start, 1,
                                    "substrate create: initial line ref");
      rc != 0) {
    return git_failure("create line ref", rc);
  }
  // This frees only the handle; the ref itself stays in the repository, and the variable is used
  // again for the meta ref.
  git_reference_free(ref);
  if (request.seed_published) {
    // Published and line refs both start at the base commit, so nothing counts as ahead of the
    // published ref yet.
    if (int rc = seed_published_ref(repo->get(), sid, *start, true); rc != 0) {
      return git_failure("create published ref", rc);
    }
  }
  // An empty name is treated like an absent one, because libgit2 refuses a signature with an empty
  // name.
  const std::string name = request.signature_name && !request.signature_name->empty()
                               ? *request.signature_name
                               : std::string(kDefaultMetaSignatureName);
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_now(&raw_sig, name.c_str(),
                                 fmt::format("{}@{}", sanitize_email_local_part(name), kMetaSignatureDomain).c_str());
      rc != 0) {
    return git_failure("signature (meta)", rc);
  }
  GitPtr<git_signature> signature(raw_sig);
  const std::string message = fmt::format("session meta\n\nshort_sid: {}\nsession_id: {}\ncreated_at: {}\n", sid,
                                          request.session_id, request.created_at.value_or(""));
  // `doc` only points at the signature and the message, so both must outlive the write below. With
  // no parents this is a root commit, even when it replaces an earlier meta ref.
  DocumentCommit doc{signature.get(), message, {nullptr, nullptr}, 0};
  git_oid meta_commit{};
  std::string_view step;
  if (int rc = write_document_commit(repo->get(), "meta.json", session_meta_json(meta), doc, meta_commit, step);
      rc != 0) {
    // Translates the helper's step names into this function's error labels. The last branch also
    // takes any name not listed, so a step added to write_document_commit needs its own case here.
    const std::string_view label = step == "blob"          ? "write meta.json blob"
                                   : step == "treebuilder" ? "treebuilder (meta)"
                                   : step == "insert"      ? "tb.insert (meta.json)"
                                   : step == "write tree"  ? "tb.write (meta)"
                                   : step == "find tree"   ? "find_tree (meta)"
                                                           : "commit (meta)";
    return git_failure(label, rc);
  }
  // Until this succeeds no ref reaches the meta commit, and git may later prune it.
  if (int rc = git_reference_create(&ref, repo->get(), meta_ref_name(sid).c_str(), &meta_commit, 1,
                                    "substrate create: meta ref");
      rc != 0) {
    return git_failure("create meta ref", rc);
  }
  git_reference_free(ref);
  // The last two values are full hex ids: the meta commit, then the base commit the line starts
  // at.
  return SubstrateCreateResult{sid, line_id, environment::oid_hex(meta_commit), environment::oid_hex(*start)};
}

}  // namespace quaverlin::substrate

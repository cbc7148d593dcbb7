/*
 * Turns each legacy checkpoint row of a session into a commit on its migrated parent and points a
 * work-in-progress ref at it. A map from checkpoint id to commit carries the work: it is first
 * filled by walking the session's refs and reading message trailers, then extended row by row, so
 * a later row can build on an earlier one. Within a row the order is parent, workspace delta,
 * tree, commit, payload and, last, the ref. The first error ends the run, and refs set for earlier
 * rows stay in place.
 */
#include "migration/wip_refs.hpp"

#include <set>

#include "environment/repository.hpp"
#include "ids/short_sid.hpp"
#include "migration/artifact_rewrite.hpp"
#include "migration/artifacts.hpp"
#include "migration/chain.hpp"
#include "migration/checkpoint_tree.hpp"
#include "migration/commit_format.hpp"
#include "migration/remote.hpp"
#include "migration/session_refs.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

AppError library_error(int rc) { return AppError::git(environment::git2_error_text(rc)); }

// The buffer has one byte more than the hex digits, for the terminator that git_oid_tostr writes.
std::string hex(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return buffer;
}

// The trailer's checkpoint id of a commit message: the first such line with
// a value.
std::optional<std::string> trailer_checkpoint(std::string_view message) {
  std::size_t start = 0;
  while (start < message.size()) {
    auto end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    auto line = message.substr(start, end - start);
    // Messages with CRLF line ends leave a '\r' here, which would otherwise become part of the id.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kCheckpointTrailer)) {
      auto value = line.substr(kCheckpointTrailer.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // A trailer with nothing but blanks after it does not end the search; a later line may still
      // hold the id.
      if (!value.empty()) return std::string(value);
    }
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::map<std::string, git_oid>> migrated_checkpoint_commits(git_repository* repo, const std::string& sid) {
  std::vector<git_oid> starts;
  auto lines = list_refs_matching(repo, substrate::lines_glob(sid));
  if (!lines) return fail(lines.error());
  for (const auto& name : *lines) {
    // A name that does not resolve to an object is left out rather than failing the whole lookup.
    if (auto oid = resolve_ref(repo, name)) starts.push_back(*oid);
  }
  if (auto published = resolve_ref(repo, substrate::published_ref_name(sid))) starts.push_back(*published);
  std::map<std::string, git_oid> map;
  // Shared by the walks from all starts, since lines usually have history in common: a commit
  // reached from two of them has its message read once.
  std::set<std::string> seen;
  for (const auto& start : starts) {
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, repo); rc != 0) return fail(library_error(rc));
    GitPtr<git_revwalk> walk(raw);
    if (int rc = git_revwalk_push(walk.get(), &start); rc != 0) return fail(library_error(rc));
    git_oid oid;
    while (git_revwalk_next(&oid, walk.get()) == 0) {
      if (!seen.insert(hex(oid)).second) continue;
      git_commit* commit = nullptr;
      if (git_commit_lookup(&commit, repo, &oid) != 0) continue;
      const char* message = git_commit_message(commit);
      // If several commits carry the same id, the one visited last wins. Commits without a trailer
      // add nothing.
      if (auto id = trailer_checkpoint(message != nullptr ? message : "")) map.insert_or_assign(*id, oid);
      git_commit_free(commit);
    }
  }
  return map;
}

Result<std::uint64_t> create_legacy_wip_refs(const db::Pool& pool, const MigrationEnv& env, HydrationSlot& hydration,
                                             const std::optional<std::string>& convex_url,
                                             const std::string& session_id, const std::string& sid,
                                             const std::filesystem::path& bare, const std::filesystem::path& home,
                                             const substrate::SessionMeta& meta, const AgentCliSessionIds& ids) {
  const ArtifactRewrite rewrite{home / "w" / sid, sid, meta.agent_type, ids, session_id, convex_url};
  auto opened = environment::open_repository(bare);
  if (!opened) return fail(AppError::git("open bare repo " + bare.string() + ": " + opened.error().text()));
  git_repository* repo = opened->get();
  // Oldest first, so that a row whose parent is an earlier row of this list finds that parent
  // already in the map.
  auto rows = pool.fetch_all(
      "SELECT id, parent_checkpoint_id, kind, title, description,\n"
      "                manifest_path, head_oid, base_oid, created_at,\n"
      "                created_by_user_id, created_by_display_name\n"
      "         FROM session_checkpoints\n"
      "         WHERE session_id = ? AND kind IN ('wip','auto_update')\n"
      "         ORDER BY created_at",
      {session_id}, read_legacy_checkpoint_row);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::uint64_t{0};
  auto commits = migrated_checkpoint_commits(repo, sid);
  if (!commits) return fail(commits.error());
  auto current_text = current_checkpoint_oid(bare, home, sid);
  if (!current_text) return fail(current_text.error());
  // Stays empty if the session has no current commit; rows can then still find a parent through
  // the map or their own base.
  std::optional<git_oid> current;
  if (*current_text) {
    git_oid oid;
    if (int rc = git_oid_fromstr(&oid, (*current_text)->c_str()); rc != 0) {
      return fail(AppError::git("invalid current session oid for " + sid + ": " + environment::git2_error_text(rc)));
    }
    current = oid;
  }
  std::uint64_t count = 0;
  PayloadScratch scratch;
  for (const auto& row : *rows) {
    // Three choices in order: the commit its parent checkpoint became, the session's current
    // commit, then the row's recorded base. The base is tried only if it has the full hex length,
    // and a malformed one counts as none.
    std::optional<git_oid> parent;
    if (row.parent_checkpoint_id) {
      if (const auto it = commits->find(*row.parent_checkpoint_id); it != commits->end()) parent = it->second;
    }
    if (!parent) parent = current;
    if (!parent && row.base_oid) {
      git_oid oid;
      if (row.base_oid->size() == GIT_OID_HEXSZ && git_oid_fromstr(&oid, row.base_oid->c_str()) == 0) parent = oid;
    }
    if (!parent) {
      return fail(AppError::internal("legacy WIP checkpoint " + row.id + " has no migrated parent commit"));
    }
    git_commit* raw_parent = nullptr;
    // The recorded base is only text from the database, so the commit may not exist in this
    // repository.
    if (git_commit_lookup(&raw_parent, repo, &*parent) != 0) {
      return fail(AppError::not_found("legacy WIP checkpoint " + row.id + " parent commit " + hex(*parent) +
                                      " is not reachable"));
    }
    GitPtr<git_commit> parent_commit(raw_parent);
    auto manifest = read_checkpoint_manifest(env, row.manifest_path);
    if (!manifest) return fail(manifest.error());
    auto delta = load_checkpoint_workspace_delta(env, *manifest, hydration, pool, session_id, convex_url);
    // Tested ahead of the general error below, so that a missing key is reported with the row it
    // concerns.
    if (!delta && is_no_wrapped_key(delta.error())) {
      return fail(AppError::not_found("no session key on this device for legacy WIP checkpoint " + row.id));
    }
    if (!delta) return fail(delta.error());
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, parent_commit.get()); rc != 0) return fail(library_error(rc));
    GitPtr<git_tree> parent_tree(raw_tree);
    // Starts as the parent's tree; a row without a delta therefore reaches the comparison below as
    // unchanged.
    git_oid tree_id;
    git_oid_cpy(&tree_id, git_tree_id(parent_tree.get()));
    if (*delta) {
      auto tree = tree_with_delta(repo, parent_tree.get(), **delta, "WIP checkpoint " + row.id);
      if (!tree) return fail(tree.error());
      tree_id = *tree;
    }
    // An unchanged row stands for its parent's commit, so its children still find one. With A
    // changed, B unchanged on A, and C changed on B, B maps to A's commit and C's commit gets that
    // as its parent; two refs are written.
    if (git_oid_equal(&tree_id, git_tree_id(parent_tree.get()))) {
      commits->insert_or_assign(row.id, *parent);
      continue;
    }
    git_tree* raw_new_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_new_tree, repo, &tree_id); rc != 0) return fail(library_error(rc));
    GitPtr<git_tree> tree(raw_new_tree);
    auto signature = signature_at(
        migration_signature_name({row.created_by_display_name, row.created_by_user_id, meta.migrated_by}),
        legacy_commit_time(row.created_at));
    if (!signature) return fail(signature.error());
    const std::string message = wip_commit_message(row.id, row.title, row.description, row.kind);
    git_oid commit_id;
    const git_commit* parents[] = {parent_commit.get()};
    // The null ref name makes libgit2 store the commit without moving any ref, so nothing names it
    // until the ref is set below.
    if (int rc = git_commit_create(&commit_id, repo, nullptr, signature->get(), signature->get(), nullptr,
                                   message.c_str(), tree.get(), 1, parents);
        rc != 0) {
      return fail(library_error(rc));
    }
    // Written before the ref, so a failure here returns without a ref to a commit whose payload is
    // incomplete.
    if (auto payload = write_checkpoint_payload(repo, env, *manifest, rewrite, hydration, pool, commit_id, "migrated_wip",
                                                "WIP checkpoint " + row.id, scratch);
        !payload) {
      return fail(payload.error());
    }
    const std::string ref = substrate::wip_prefix(sid) + ids::derive_short_sid(row.id);
    if (auto done = set_ref_checked(repo, ref, commit_id, "quaverlin-migrate: create legacy wip ref"); !done) {
      return fail(done.error());
    }
    // From here on, later rows that name this one as parent build on the new commit.
    commits->insert_or_assign(row.id, commit_id);
    ++count;
  }
  return count;
}

}  // namespace quaverlin::migration

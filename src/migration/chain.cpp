/*
 * Turns a legacy session's checkpoint rows into git commits with payloads and refs.
 * migrate_checkpoint_chain is the driver: it sorts the rows parent first, reads all manifests and
 * deltas, builds the commits, and then sets the line, published and meta refs. A map from
 * checkpoint id to built commit links these phases, since children, line refs and the published
 * ref look up their commit in it. The meta ref comes after the other refs, because a later run
 * takes its presence as proof that the work is finished. Outcomes such as skipped, deferred or
 * waiting are returned as results, other failures as errors.
 */
#include "migration/chain.hpp"

#include <map>
#include <set>
#include <system_error>

#include "environment/repository.hpp"
#include "ids/short_sid.hpp"
#include "migration/artifact_rewrite.hpp"
#include "migration/artifacts.hpp"
#include "migration/checkpoint_tree.hpp"
#include "migration/commit_format.hpp"
#include "migration/repo_paths.hpp"
#include "migration/session_refs.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

// The tree of the commit a legacy checkpoint recorded, when that commit is in
// the repository.
std::optional<git_oid> recorded_commit_tree(git_repository* repo, const std::optional<std::string>& head_oid) {
  // The library parses only the first GIT_OID_HEXSZ digits, so the length is checked here to keep
  // a longer text from passing as an id.
  if (!head_oid || head_oid->size() != GIT_OID_HEXSZ) return std::nullopt;
  git_oid id;
  if (git_oid_fromstr(&id, head_oid->c_str()) != 0) return std::nullopt;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) return std::nullopt;
  GitPtr<git_commit> commit(raw);
  git_oid tree;
  // The id belongs to the commit object, which is freed on return, so it is copied out.
  git_oid_cpy(&tree, git_commit_tree_id(commit.get()));
  return tree;
}

std::string checkpoints_without_content_text(const std::vector<std::string>& ids) {
  std::string text = std::to_string(ids.size()) +
                     " checkpoint(s) without their content (no workspace delta, and the commit they recorded is not "
                     "in the repository), kept with their parent's files:";
  for (const auto& id : ids) text += " " + id;
  return text;
}

AppError library_error(std::string_view context, int rc) {
  return AppError::git(std::string(context) + environment::git2_error_text(rc));
}

}  // namespace

LegacyCheckpointRow read_legacy_checkpoint_row(db::Row& row) {
  LegacyCheckpointRow out;
  out.id = row.text("id");
  out.parent_checkpoint_id = row.optional_text("parent_checkpoint_id");
  out.kind = row.text("kind");
  out.title = row.optional_text("title");
  out.description = row.optional_text("description");
  out.manifest_path = row.text("manifest_path");
  out.head_oid = row.optional_text("head_oid");
  out.base_oid = row.optional_text("base_oid");
  out.created_at = row.text("created_at");
  out.created_by_user_id = row.optional_text("created_by_user_id");
  out.created_by_display_name = row.optional_text("created_by_display_name");
  return out;
}

// Walks from each row up to its topmost listed ancestor, then emits the walk in reverse. For rows
// c (parent b), a, b (parent a), the first walk stacks c, b, a and emits a, b, c; the later visits
// to a and b find them emitted. The walk uses its own stack instead of recursion, so a long chain
// does not deepen the call stack.
Result<std::vector<LegacyCheckpointRow>> order_checkpoints_parent_first(const std::vector<LegacyCheckpointRow>& rows) {
  std::map<std::string, const LegacyCheckpointRow*> index;
  for (const auto& row : rows) index.insert_or_assign(row.id, &row);
  std::set<std::string> emitted;
  std::vector<LegacyCheckpointRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (emitted.contains(row.id)) continue;
    std::vector<const LegacyCheckpointRow*> stack;
    // Belongs to one walk: nothing is emitted until the walk ends, so the emitted set alone would
    // never stop a cycle.
    std::set<std::string> seen;
    const LegacyCheckpointRow* current = &row;
    while (current != nullptr) {
      // An emitted ancestor has its own listed ancestors emitted before it, so the walk can end
      // here.
      if (emitted.contains(current->id)) break;
      if (!seen.insert(current->id).second) {
        return fail(AppError::internal("cycle detected in checkpoint parent chain at " + current->id));
      }
      stack.push_back(current);
      if (!current->parent_checkpoint_id) break;
      const auto it = index.find(*current->parent_checkpoint_id);
      // A parent that is not among the rows ends the walk, and the row is ordered as if it were a
      // root.
      current = it == index.end() ? nullptr : it->second;
    }
    while (!stack.empty()) {
      const auto* next = stack.back();
      stack.pop_back();
      if (emitted.insert(next->id).second) out.push_back(*next);
    }
  }
  return out;
}

// Collects ids from the head upwards and returns them reversed: for a, b (parent a) and c (parent
// b) with head c, it gathers c, b, a and gives a, b, c. A parent outside the rows ends the chain
// without an error, so the not-found failure can only concern the head itself.
Result<std::vector<std::string>> resolve_checkpoint_chain(const std::vector<LegacyCheckpointRow>& rows,
                                                          const std::string& head) {
  std::map<std::string, const LegacyCheckpointRow*> index;
  for (const auto& row : rows) index.insert_or_assign(row.id, &row);
  std::set<std::string> visited;
  std::vector<std::string> chain;
  std::string current = head;
  for (;;) {
    if (!visited.insert(current).second) {
      return fail(AppError::internal("cycle detected in checkpoint parent chain at " + current));
    }
    chain.push_back(current);
    const auto it = index.find(current);
    if (it == index.end()) return fail(AppError::not_found("checkpoint " + current + " not in session"));
    const auto& parent = it->second->parent_checkpoint_id;
    if (!parent || !index.contains(*parent)) break;
    current = *parent;
  }
  return std::vector<std::string>(chain.rbegin(), chain.rend());
}

// Commits and payloads are made during the build, but the line, published and meta refs wait until
// every checkpoint is built. A run that stops before the end therefore leaves no meta ref, and the
// next run goes through the chain again instead of skipping the session.
Result<SessionMigrationResult> migrate_checkpoint_chain(const db::Pool& pool, const MigrateArgs& args,
                                                        const MigrationEnv& env, HydrationSlot& hydration,
                                                        const ChainInputs& inputs) {
  auto opened = environment::open_repository(inputs.bare);
  if (!opened) return fail(AppError::git("open bare repo " + inputs.bare.string() + ": " + opened.error().text()));
  git_repository* repo = opened->get();
  const std::string& sid = inputs.short_sid;

  // A. An earlier run finished when the meta ref exists.
  if (resolve_ref(repo, substrate::meta_ref_name(sid))) {
    // Without a push there is nothing left to do. With one, the refs already here are sent again,
    // which is how a push that origin refused in an earlier run gets its later attempt.
    if (!args.push) return SessionMigrationResult{"skipped", "already migrated (local meta ref exists)"};
    if (!inputs.auth) return fail(AppError::invalid_operation("--push requested but no Git provider auth available"));
    auto pushed = push_session_refs_to_origin(repo, sid, *inputs.auth);
    if (!pushed) {
      return SessionMigrationResult{"migrated", "already had local refs", push_failed_waiting(pushed.error().text())};
    }
    return SessionMigrationResult{
        "migrated", "already had local refs; pushed " + std::to_string(*pushed) + " existing ref(s) to origin"};
  }

  // B. The chain.
  auto rows = pool.fetch_all(
      "SELECT id, parent_checkpoint_id, kind, title, description, manifest_path, head_oid, base_oid, created_at, "
      "created_by_user_id, created_by_display_name, agent_turn_seq, command_seq, merged_from_checkpoint_id "
      "FROM session_checkpoints WHERE session_id = ? AND kind NOT IN ('wip','auto_update') ORDER BY created_at",
      {inputs.session_id}, read_legacy_checkpoint_row);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return SessionMigrationResult{"failed", "session has no real checkpoints (only WIPs)"};
  auto chain = order_checkpoints_parent_first(*rows);
  if (!chain) return fail(chain.error());

  // C. The base commit every root grows from.
  const auto& base_text = chain->front().base_oid;
  // The front row is the topmost listed ancestor of the earliest created checkpoint. Its base
  // serves every root in the chain, even a root whose own row names another base.
  if (!base_text || is_blank(*base_text)) {
    return SessionMigrationResult{"skipped", "checkpoint chain has no base commit; ignored"};
  }
  git_oid base_id;
  // The length is tested besides the parse because a full id followed by further characters would
  // still parse.
  if (int rc = git_oid_fromstr(&base_id, base_text->c_str()); rc != 0 || base_text->size() != GIT_OID_HEXSZ) {
    return fail(AppError::git("invalid base_oid " + *base_text + ": " +
                              (rc != 0 ? environment::git2_error_text(rc) : std::string("not a full object id"))));
  }
  git_commit* raw_base = nullptr;
  if (git_commit_lookup(&raw_base, repo, &base_id) != 0) {
    return SessionMigrationResult{"failed", "base commit " + *base_text + " not reachable in bare repo"};
  }
  GitPtr<git_commit> base(raw_base);

  // D. Manifests and deltas; nothing is written before all are read.
  std::map<std::string, std::optional<ParsedDelta>> deltas;
  // Kept until the payloads are written in step E, so that each manifest is read from disk only
  // once.
  std::map<std::string, json::Value> manifests;
  for (const auto& row : *chain) {
    auto manifest = read_checkpoint_manifest(env, row.manifest_path);
    if (!manifest) return fail(manifest.error());
    manifests.insert_or_assign(row.id, *manifest);
    auto delta = load_checkpoint_workspace_delta(env, *manifest, hydration, pool, inputs.session_id, args.convex_url);
    // The order runs from the specific to the general: a missing key defers the session, an
    // unreachable backend makes it wait, and what remains is an error. No commit or ref has been
    // written at this point, so either early outcome leaves the repository as it was.
    if (!delta && is_no_wrapped_key(delta.error())) {
      return SessionMigrationResult{"deferred", "no session key on this device; another participant will migrate"};
    }
    if (!delta && is_backend_out_of_reach(delta.error())) return waiting_for_backend(delta.error());
    if (!delta) return fail(delta.error());
    // An empty optional is stored too when the manifest names no delta, so the lookup by id in
    // step E finds an entry for every row.
    deltas.insert_or_assign(row.id, std::move(*delta));
  }

  // E. One commit per checkpoint; each tree from its parent's tree, each
  // payload over its parent's payload.
  const ArtifactRewrite rewrite{inputs.home / "w" / sid, sid, inputs.meta.agent_type, inputs.ids, inputs.session_id,
                                args.convex_url};
  struct Built {
    git_oid commit;
    git_oid tree;
  };
  std::map<std::string, Built> built;
  std::vector<std::string> without_content;
  PayloadScratch scratch;
  for (const auto& row : *chain) {
    // A root grows from the base commit. For other rows parent_holder owns the looked-up commit
    // and has to live until the new commit is created, since parent_commit is only a borrowed
    // pointer.
    const git_commit* parent_commit = base.get();
    GitPtr<git_commit> parent_holder;
    if (row.parent_checkpoint_id) {
      const auto it = built.find(*row.parent_checkpoint_id);
      // Parent-first order guarantees that a listed parent is built by now. A parent id without a
      // row of its own, such as a wip checkpoint the query leaves out, ends the migration here.
      if (it == built.end()) return fail(AppError::internal("parent cp " + *row.parent_checkpoint_id +
                                                            " not yet materialized"));
      git_commit* raw = nullptr;
      if (int rc = git_commit_lookup(&raw, repo, &it->second.commit); rc != 0) return fail(library_error("", rc));
      parent_holder.reset(raw);
      parent_commit = raw;
    }
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, parent_commit); rc != 0) return fail(library_error("", rc));
    GitPtr<git_tree> parent_tree(raw_tree);
    git_oid tree_id;
    // Starting from the parent's tree id makes "files unchanged" the default when neither case
    // below applies.
    git_oid_cpy(&tree_id, git_tree_id(parent_tree.get()));
    // A delta takes precedence over the recorded commit, even when both exist; the recorded
    // commit's tree is used whole and not merged with the parent's.
    if (const auto& delta = deltas.at(row.id)) {
      auto tree = tree_with_delta(repo, parent_tree.get(), *delta, "cp " + row.id);
      if (!tree) return fail(tree.error());
      tree_id = *tree;
    } else if (auto recorded = recorded_commit_tree(repo, row.head_oid)) {
      tree_id = *recorded;
    } else {
      // Neither a delta nor the commit it recorded: the checkpoint keeps
      // its parent's files, and the outcome names it.
      without_content.push_back(row.id);
    }
    git_tree* raw_new_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_new_tree, repo, &tree_id); rc != 0) return fail(library_error("", rc));
    GitPtr<git_tree> tree(raw_new_tree);
    const std::string name = migration_signature_name(
        {row.created_by_display_name, row.created_by_user_id, inputs.meta.migrated_by});
    // Serves as both author and committer, with a time taken from the checkpoint's row. The time
    // is part of what a commit id is hashed from, and payload refs are named by commit id, so
    // using the current clock would give a repeated run different payload names.
    auto signature = signature_at(name, legacy_commit_time(row.created_at));
    if (!signature) return fail(signature.error());
    const std::string message = migrated_checkpoint_message(row.id, row.title, row.description, row.kind);
    git_oid commit_id;
    const git_commit* parents[] = {parent_commit};
    // The null ref name means no branch or HEAD moves; the commit is only an object until a ref
    // points to it or to a descendant.
    if (int rc = git_commit_create(&commit_id, repo, nullptr, signature->get(), signature->get(), nullptr,
                                   message.c_str(), tree.get(), 1, parents);
        rc != 0) {
      return fail(library_error("", rc));
    }
    // Has to follow the commit, whose id names the payload ref. Since parents are built first, the
    // parent's payload is already written when the child's is laid over it.
    if (auto payload = write_checkpoint_payload(repo, env, manifests.at(row.id), rewrite, hydration, pool, commit_id,
                                                "migrated_checkpoint", "cp " + row.id, scratch);
        !payload) {
      return fail(payload.error());
    }
    built.insert_or_assign(row.id, Built{commit_id, tree_id});
  }

  // F. The tips: the leaves, and the current checkpoint.
  std::set<std::string> has_children;
  for (const auto& row : *chain) {
    if (row.parent_checkpoint_id) has_children.insert(*row.parent_checkpoint_id);
  }
  std::vector<std::string> leaves;
  for (const auto& row : *chain) {
    // With b and c both children of a, the leaves are b and c. If the current checkpoint is a, the
    // tips become a, b and c: three line refs, while the outcome still reports two lines.
    if (!has_children.contains(row.id)) leaves.push_back(row.id);
  }
  if (leaves.empty()) return fail(AppError::internal("computed zero leaves but at least one expected"));
  std::set<std::string> tips(leaves.begin(), leaves.end());
  // A current checkpoint that was not built, for instance a wip one, is passed over silently. One
  // that is itself a leaf changes nothing, because tips is a set.
  if (inputs.current_checkpoint_id && built.contains(*inputs.current_checkpoint_id)) {
    tips.insert(*inputs.current_checkpoint_id);
  }

  // G, H. Line refs and the published ref.
  std::vector<std::string> written;
  for (const auto& tip : tips) {
    const auto it = built.find(tip);
    if (it == built.end()) return fail(AppError::internal("line checkpoint " + tip + " has no built commit"));
    const auto name = substrate::line_ref_name(sid, ids::derive_short_sid(tip));
    if (auto done = set_ref_checked(repo, name, it->second.commit, "quaverlin-migrate: create line ref"); !done) {
      return fail(done.error());
    }
    written.push_back(name);
  }
  if (inputs.last_published_checkpoint_id) {
    const auto it = built.find(*inputs.last_published_checkpoint_id);
    // Stricter than for the current checkpoint: a published checkpoint without a commit fails the
    // migration before the meta ref is written, so the session does not count as migrated.
    if (it == built.end()) {
      return fail(AppError::internal("legacy published checkpoint " + *inputs.last_published_checkpoint_id +
                                     " was not materialized"));
    }
    const auto name = substrate::published_ref_name(sid);
    if (auto done = set_ref_checked(repo, name, it->second.commit, "quaverlin-migrate: create published ref");
        !done) {
      return fail(done.error());
    }
    written.push_back(name);
  }

  // I. The meta commit, last.
  auto meta_commit =
      write_meta_commit(repo, inputs.meta, meta_commit_message(inputs.meta.session_id, sid, leaves.size()));
  if (!meta_commit) return fail(meta_commit.error());
  const auto meta_ref = substrate::meta_ref_name(sid);
  // Step A of a later run reads this ref as "finished". Set any earlier, it would make that run
  // skip a session whose line or published refs are still missing.
  if (auto done = set_ref_checked(repo, meta_ref, *meta_commit, "quaverlin-migrate: create meta"); !done) {
    return fail(done.error());
  }
  written.push_back(meta_ref);

  // J. The outcome.
  std::string reason =
      std::to_string(chain->size()) + " cps materialized, " + std::to_string(leaves.size()) + " line(s)";
  // The refs are written whatever origin makes of their push: one it
  // refuses waits for a later run, and the session goes on to its split.
  std::optional<std::string> waiting;
  // Sends exactly the line, published and meta refs gathered in written. A refused push fills the
  // waiting text but leaves the status at migrated.
  if (args.push) {
    if (!inputs.auth) return fail(AppError::invalid_operation("--push requested but no Git provider auth available"));
    if (auto pushed = push_refs_to_origin(repo, written, *inputs.auth); !pushed) {
      waiting = push_failed_waiting(pushed.error().text());
    } else {
      reason += " + pushed to origin";
    }
  }
  SessionMigrationResult result{"migrated", reason, std::move(waiting)};
  // A warning and not a failure: these checkpoints do have commits, only with their parent's
  // files.
  if (!without_content.empty()) result.warning = checkpoints_without_content_text(without_content);
  return result;
}

}  // namespace quaverlin::migration

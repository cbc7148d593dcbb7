// The migration of a session known only from the sync backend's mirror:
// its nodes pulled from the backend and rebuilt as substrate history, one
// line per leaf node and the meta ref, in the project's bare repository.
#include <openssl/sha.h>

#include <array>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include "environment/credentials.hpp"
#include "environment/repository.hpp"
#include "ids/short_sid.hpp"
#include "migration/artifacts.hpp"
#include "migration/chain.hpp"
#include "migration/checkpoint_tree.hpp"
#include "migration/commit_format.hpp"
#include "migration/convex_nodes.hpp"
#include "migration/remote.hpp"
#include "migration/repo_paths.hpp"
#include "migration/session_migration.hpp"
#include "migration/session_refs.hpp"
#include "substrate/refs.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

// An outcome is a normal result of the session, carried as a value with its status and reason.
// Conditions that abort the work itself travel as fail(...) instead, so callers must keep the two
// apart.
SessionMigrationResult outcome(std::string status, std::string reason) { return {std::move(status), std::move(reason)}; }

AppError library_error(int rc) { return AppError::git(environment::git2_error_text(rc)); }

// Always from the digest: a backend id that happens to be hexadecimal text
// does not take the short form of a local id.
std::string mirror_short_sid(const std::string& id) {
  // The first eight digest bytes are read big-endian into one 64-bit number, so the result does
  // not depend on the byte order of the machine. Bytes 00 00 00 00 00 00 01 02 give 258. The same
  // session id gives the same short id on every device, which is what lets the ref checks below
  // find work done elsewhere.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest.data());
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return ids::encode_short_sid(value);
}

// The subject is the summary, or "node " and the id when there is none, followed by a non-empty
// description as its own paragraph. The closing block names the source node and its kind. For node
// n1 of kind k with neither text, the message is "node n1", a blank line, then the two trailer
// lines.
std::string node_message(const ConvexNode& node) {
  std::string message = node.summary ? *node.summary : "node " + node.id;
  if (node.description && !node.description->empty()) message += "\n\n" + *node.description;
  message += "\n\nQuaverlin-Migrated-From-Node: " + node.id + "\nQuaverlin-Kind: " + node.kind + "\n";
  return message;
}

// Writes the node commits, a line per leaf and the meta ref; the number of
// lines, or the "failed" outcome of a base commit this repository lacks.
Result<std::variant<std::uint64_t, SessionMigrationResult>> build_mirror_only_history(
    git_repository* repo, const std::string& sid, const MirrorOnlyTarget& row, const std::string& migrated_by,
    const std::vector<ConvexNode>& nodes, const std::map<std::string, std::optional<ParsedDelta>>& deltas) {
  using Out = std::variant<std::uint64_t, SessionMigrationResult>;
  std::vector<LegacyCheckpointRow> items;
  // Holds pointers into nodes, which the caller keeps alive and unchanged for the whole call. The
  // message needs the full node, while the ordered chain carries the row form made here.
  std::map<std::string, const ConvexNode*> by_id;
  for (const auto& node : nodes) {
    items.push_back({node.id, node.parent_node_id, node.kind, node.summary, node.description, "", node.base_commit_oid,
                     node.created_at, node.created_by, node.created_by_display_name});
    by_id.insert_or_assign(node.id, &node);
  }
  auto chain = order_checkpoints_parent_first(items);
  if (!chain) return fail(chain.error());
  // The first item of the ordered chain is the root, and its base commit anchors the whole
  // history. The caller has already turned away an empty node list.
  const auto& base_text = chain->front().base_oid;
  if (!base_text) return fail(AppError::internal("root node has no baseOid"));
  git_oid base_id;
  // The length test is needed beside the parse: git_oid_fromstr reads just the first 40 hex
  // digits, so a longer text would pass as the id of its beginning.
  if (int rc = git_oid_fromstr(&base_id, base_text->c_str()); rc != 0 || base_text->size() != GIT_OID_HEXSZ) {
    return fail(AppError::git("invalid base_oid " + *base_text + ": " +
                              (rc != 0 ? environment::git2_error_text(rc) : std::string("not a full object id"))));
  }
  git_commit* raw_base = nullptr;
  if (git_commit_lookup(&raw_base, repo, &base_id) != 0) {
    // This is a "failed" outcome and not an error: the lookup runs before any object or ref is
    // written, so the repository is still as it was.
    return Out(outcome("failed", "base commit " + *base_text + " not reachable in local bare repo - run `git fetch` first"));
  }
  GitPtr<git_commit> base(raw_base);
  substrate::SessionMeta meta;
  meta.schema_version = 1;
  meta.session_id = row.convex_session_id;
  meta.short_sid = sid;
  meta.title = row.title;
  meta.agent_type = row.agent_type;
  meta.branch_name = row.branch_name;
  meta.pr_number = row.pr_number;
  meta.issue_id = row.issue_id;
  // One source is chosen by precedence: pull request, then issue, then branch, then "new". A
  // session with pull request 12 and a branch gets "pr:12"; the branch name is still kept in its
  // own field.
  if (row.pr_number) meta.source = "pr:" + std::to_string(*row.pr_number);
  else if (row.issue_id) meta.source = "issue:" + *row.issue_id;
  else if (row.branch_name) meta.source = "branch:" + *row.branch_name;
  else meta.source = "new";
  meta.migrated_at = time::now_rfc3339();
  meta.migrated_by = migrated_by;

  // Maps each node id to the commit made for it. It relies on the parent-first order: a child
  // looks up its parent here, and a parent that is absent stops the build.
  std::map<std::string, git_oid> built;
  for (const auto& item : *chain) {
    // A node without a parent sits directly on the base commit. For the others parent is a
    // borrowed pointer, and parent_holder keeps it alive until the end of this turn of the loop.
    const git_commit* parent = base.get();
    GitPtr<git_commit> parent_holder;
    if (item.parent_checkpoint_id) {
      const auto it = built.find(*item.parent_checkpoint_id);
      if (it == built.end()) {
        return fail(AppError::internal("parent node " + *item.parent_checkpoint_id + " not materialized"));
      }
      git_commit* raw = nullptr;
      if (int rc = git_commit_lookup(&raw, repo, &it->second); rc != 0) return fail(library_error(rc));
      parent_holder.reset(raw);
      parent = raw;
    }
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, parent); rc != 0) return fail(library_error(rc));
    GitPtr<git_tree> parent_tree(raw_tree);
    // The tree starts as the parent's own. A node without a delta therefore gets a commit with
    // unchanged files, so its message and place in the history are kept.
    git_oid tree_id;
    git_oid_cpy(&tree_id, git_tree_id(parent_tree.get()));
    if (const auto it = deltas.find(item.id); it != deltas.end() && it->second) {
      auto tree = tree_with_delta(repo, parent_tree.get(), *it->second, "delta " + item.id);
      if (!tree) return fail(tree.error());
      tree_id = *tree;
    }
    git_tree* raw_new = nullptr;
    if (int rc = git_tree_lookup(&raw_new, repo, &tree_id); rc != 0) return fail(library_error(rc));
    GitPtr<git_tree> tree(raw_new);
    // The commit time is derived from the node's creation time and not from the moment of
    // migration. The same signature serves as author and committer.
    auto signature =
        signature_at(migration_signature_name({item.created_by_display_name, item.created_by_user_id, migrated_by}),
                     legacy_commit_time(item.created_at));
    if (!signature) return fail(signature.error());
    const std::string message = node_message(*by_id.at(item.id));
    git_oid commit;
    const git_commit* parents[] = {parent};
    // With a null ref name libgit2 stores the commit without moving any ref. Until the line refs
    // are set below, the new commits cannot be reached from a ref, so an early return publishes
    // nothing.
    if (int rc = git_commit_create(&commit, repo, nullptr, signature->get(), signature->get(), nullptr,
                                   message.c_str(), tree.get(), 1, parents);
        rc != 0) {
      return fail(library_error(rc));
    }
    built.insert_or_assign(item.id, commit);
  }
  // A node named as parent by another node is not a leaf. For root A with children B and C the set
  // is {A}, so B and C each get a line ref and the result is 2; A is reached through both.
  std::set<std::string> has_children;
  for (const auto& item : *chain) {
    if (item.parent_checkpoint_id) has_children.insert(*item.parent_checkpoint_id);
  }
  std::uint64_t lines = 0;
  for (const auto& item : *chain) {
    if (has_children.contains(item.id)) continue;
    const auto it = built.find(item.id);
    if (it == built.end()) return fail(AppError::internal("leaf " + item.id + " has no built commit"));
    const auto name = substrate::line_ref_name(sid, ids::derive_short_sid(item.id));
    if (auto done = set_ref_checked(repo, name, it->second, "quaverlin-migrate: line"); !done) {
      return fail(done.error());
    }
    ++lines;
  }
  if (lines == 0) return fail(AppError::internal("computed zero leaves for mirror-only session but at least one expected"));
  // The meta ref comes after the line refs because its presence is what marks a session as
  // migrated. If a run stops earlier, the next one finds no meta ref and does not skip the
  // session.
  auto commit = write_meta_commit(repo, meta,
                                  "session meta (migrated from Convex " + row.convex_session_id + ")\n\nshort_sid: " +
                                      sid + "\nconvex_session_id: " + row.convex_session_id + "\n");
  if (!commit) return fail(commit.error());
  if (auto done = set_ref_checked(repo, substrate::meta_ref_name(sid), *commit, "quaverlin-migrate: meta"); !done) {
    return fail(done.error());
  }
  return Out(lines);
}

}  // namespace

// Runs the checks in order of cost: the local repository, then local refs, then origin, and the
// backend last. "deferred" means this device lacks something the migration needs, "waiting" that a
// later run can go on once a network or an account is there. The hydration slot is shared with the
// caller, so a context opened for one session serves the next.
Result<SessionMigrationResult> migrate_mirror_only_session(const db::Pool& pool, const std::filesystem::path& home,
                                                           const MigrationEnv& env, HydrationSlot& hydration,
                                                           const MirrorOnlyTarget& target, const MigrateArgs& args,
                                                           const std::string& migrated_by) {
  if (!target.clone_url) {
    return outcome("deferred", "project for " + target.convex_session_id + " not imported on this device");
  }
  const auto parts = parse_clone_url(*target.clone_url);
  if (!parts) {
    // The reason is recorded and reported, so credentials embedded in the URL are removed before
    // it is quoted.
    return outcome("failed", "unparsable clone_url: " + environment::redact_url_credentials(*target.clone_url));
  }
  const auto bare = join_repo_path_case_insensitive(home, parts->owner, parts->name);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(bare, ec)) || ec) {
    return outcome("deferred",
                   "bare repo missing for " + parts->owner + "/" + parts->name + "; not migrating from this device");
  }
  const std::string sid = mirror_short_sid(target.convex_session_id);
  auto opened = environment::open_repository(bare);
  if (!opened) return fail(AppError::git("open bare repo: " + opened.error().text()));
  git_repository* repo = opened->get();
  // Without a stored account of origin's host, origin is asked all the same
  // with what else offers credentials for it (an SSH agent, a credential
  // helper) or none; the session is rebuilt here when origin holds no copy,
  // and waits for its push, as for origin out of reach, until one is stored.
  std::optional<GitProviderAuth> account;
  // Set just when a push was asked for and no account was found. Without args.push both this and
  // account stay empty, and the session ends as "migrated" with local refs alone.
  bool no_account = false;
  if (args.push) {
    auto found = lookup_git_provider_auth(pool, bare, target.project_id);
    if (!found) return fail(found.error());
    account = *found;
    no_account = !account;
  }
  const auto push_waits = [](const std::string& done) {
    return outcome("waiting", done + "; " + std::string(kNoAccountForOrigin) + ": the push waits for a run with one");
  };
  // The short id is the same on every device, and so are the refs: what
  // origin holds may be another device's work and is never overwritten.
  constexpr bool kOverwrite = false;
  // A later run of the same session enters here. When an earlier run built the refs but had no
  // account to push with, this branch completes the push without asking the backend or building
  // anything again.
  if (resolve_ref(repo, substrate::meta_ref_name(sid))) {
    if (account && !args.dry_run) {
      auto pushed = push_session_refs_to_origin(repo, sid, *account, kOverwrite);
      if (!pushed) return fail(pushed.error());
      return outcome("migrated",
                     "already had local refs; pushed " + std::to_string(*pushed) + " existing ref(s) to origin");
    }
    if (no_account && !args.dry_run) return push_waits("already migrated (local meta ref exists)");
    return outcome("skipped", "already migrated (local meta ref exists)");
  }
  // Migrated by another device already: its refs are adopted.
  if (args.push) {
    auto on_origin = origin_has_ref(bare, substrate::meta_ref_name(sid), account);
    // No network, a proxy in the way: the session may have been migrated on
    // the device it comes from, so it is not rebuilt here blind. It waits
    // for a run that reaches origin, and holds no start-up meanwhile.
    if (!on_origin) {
      return outcome("waiting", "origin could not be reached (" + on_origin.error().text() +
                                    "): the session is migrated by a run that reaches it");
    }
    if (*on_origin) {
      // A dry run still asks origin, so its report is accurate, but stops before the fetch would
      // write refs.
      if (args.dry_run) return outcome("skipped", "already migrated on origin; would fetch/adopt refs");
      auto fetched = fetch_session_refs_from_origin(bare, sid, account);
      if (!fetched) return fail(fetched.error());
      // The count alone does not show that the meta ref was among the fetched refs, so it is
      // resolved again locally before the session is called adopted.
      if (*fetched == 0 || !resolve_ref(repo, substrate::meta_ref_name(sid))) {
        return outcome("failed", "origin has migrated session refs, but the migrator could not fetch/load the meta ref");
      }
      return outcome("skipped", "already migrated on origin; fetched/adopted " + std::to_string(*fetched) + " ref(s)");
    }
  }
  // A dry run ends before the backend is contacted and before any key is fetched.
  if (args.dry_run) {
    return outcome("not-implemented", "(dry-run) mirror-only: would attempt Convex-pull for " +
                                          target.convex_session_id + " on " + parts->owner + "/" + parts->name);
  }
  std::ostream& log = env.log != nullptr ? *env.log : std::cerr;
  // The context is opened by the first session that gets this far. On failure the slot stays
  // empty, so the next session tries again.
  if (!hydration.context) {
    auto context = init_hydration(args.convex_url, pool, env.data_dir, env.io, log);
    if (!context) {
      if (is_backend_out_of_reach(context.error())) return waiting_for_backend(context.error());
      return fail(AppError::internal("hydration init: " + context.error().text()));
    }
    hydration.context = std::move(*context);
  }
  auto& context = *hydration.context;
  auto wrapped = fetch_wrapped_session_key(context, target.convex_session_id, context.device_id);
  // Three cases are told apart: no key wrapped for this device is "deferred", an unreachable
  // backend is waited for, and anything else is an error.
  if (!wrapped && is_no_wrapped_key(wrapped.error())) {
    return outcome("deferred", "no session key on this device; another participant will migrate");
  }
  if (!wrapped && is_backend_out_of_reach(wrapped.error())) return waiting_for_backend(wrapped.error());
  if (!wrapped) return fail(wrapped.error());
  auto key = unwrap_session_key(*wrapped, context.device_private_key);
  if (!key) return fail(AppError::internal("unwrap_session_key: " + key.error().text()));
  auto cipher = new_session_content_cipher(*key);
  context.ciphers.insert_or_assign(target.convex_session_id, cipher);
  auto nodes = list_convex_nodes(context, target.convex_session_id);
  if (!nodes && is_backend_out_of_reach(nodes.error())) return waiting_for_backend(nodes.error());
  if (!nodes) return fail(nodes.error());
  if (nodes->empty()) return outcome("deferred", "session has no nodes on Convex");
  // Every delta is fetched and read before the build starts, so a failed fetch leaves no commits
  // or refs of this session in the repository. An empty entry stands for a node without a delta.
  std::map<std::string, std::optional<ParsedDelta>> deltas;
  for (const auto& node : *nodes) {
    auto delta = fetch_node_workspace_delta(context, *cipher, target.convex_session_id, node, env.read_delta);
    if (!delta) return fail(delta.error());
    deltas.insert_or_assign(node.id, std::move(*delta));
  }
  auto built = build_mirror_only_history(repo, sid, target, migrated_by, *nodes, deltas);
  if (!built) return fail(built.error());
  // The build can succeed as a call and still carry a "failed" outcome, for a missing base commit.
  // It must be returned before the line count is taken from the variant.
  if (auto* failed = std::get_if<SessionMigrationResult>(&*built)) return *failed;
  std::string reason = std::to_string(nodes->size()) + " nodes pulled from Convex, " +
                       std::to_string(std::get<std::uint64_t>(*built)) + " line(s)";
  // The rebuilt refs stay in place, and the next run with an account pushes them through the
  // branch for existing local refs.
  if (no_account) return push_waits(reason);
  if (account) {
    auto pushed = push_session_refs_to_origin(repo, sid, *account, kOverwrite);
    if (!pushed) return fail(pushed.error());
    reason += " + pushed " + std::to_string(*pushed) + " ref(s) to origin";
  }
  return outcome("migrated", reason);
}

}  // namespace quaverlin::migration

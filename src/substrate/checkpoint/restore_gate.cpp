/*
 * Answers questions about a session's line refs by listing them with one glob and then testing
 * commit ancestry or reading checkpoint messages. check_restore_gate ties the parts together: it
 * resolves the base tip, looks for a line that holds both the checkpoint and that tip, and turns
 * to find_rebased_checkpoint when no ordinary line holds the checkpoint. The two WIP helpers serve
 * cleanup: the names that find_wip_update_lines_at returns have the form
 * list_wip_update_archive_refs takes apart. No state is kept between calls, and nothing here
 * writes to the repository.
 */
#include "substrate/checkpoint/restore_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "substrate/base_tip.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::substrate::checkpoint {

using environment::GitPtr;
using environment::git2_error_text;
using environment::oid_hex;

namespace {

struct LineRef {
  std::string name;
  git_oid tip;
};

Result<std::vector<LineRef>> session_lines(git_repository* repo, std::string_view sid, std::string_view failure) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, lines_glob(sid).c_str()); rc != 0) {
    return fail(AppError::internal(fmt::format("{}: {}", failure, git2_error_text(rc))));
  }
  GitPtr<git_reference_iterator> it(raw);
  std::vector<LineRef> lines;
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    // A symbolic ref has no direct target, so git_reference_target gives null and the ref is left
    // out. Name and id are copied because `owned` frees the reference at the end of each pass.
    if (const git_oid* target = git_reference_target(ref)) lines.push_back({git_reference_name(ref), *target});
  }
  return lines;
}

// The tip is the commit or descends from it.
bool contains(git_repository* repo, const git_oid& tip, const git_oid& commit) {
  // libgit2 does not count a commit as its own descendant, hence the separate equality test.
  // Comparing with 1 makes a negative error code read as "not contained" instead of as true.
  return git_oid_equal(&tip, &commit) || git_graph_descendant_of(repo, &tip, &commit) == 1;
}

std::optional<git_oid> parse(std::string_view hex) {
  git_oid id{};
  // git_oid_fromstrn also takes shorter input and fills the rest with zeros, so the length test is
  // what insists on a full id. An abbreviated id yields nullopt, not a padded id that names no
  // commit.
  if (git_oid_fromstrn(&id, hex.data(), hex.size()) != 0 || hex.size() != GIT_OID_HEXSZ) return std::nullopt;
  return id;
}

}  // namespace

Result<std::optional<std::string>> find_rebased_checkpoint(git_repository* repo, std::string_view sid,
                                                           std::string_view old_hex, bool include_wip_update_lines) {
  auto lines = session_lines(repo, sid, "list session line refs for rebase map");
  if (!lines) return fail(lines.error());
  for (const auto& line : *lines) {
    // With the flag off, a rewritten copy that is reachable just from a temporary WIP-update line
    // is not reported.
    if (!include_wip_update_lines && is_wip_update_line_ref(line.name)) continue;
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, repo); rc != 0) {
      return fail(AppError::internal(fmt::format("create rebase-map revwalk: {}", git2_error_text(rc))));
    }
    GitPtr<git_revwalk> walk(raw);
    if (int rc = git_revwalk_push(walk.get(), &line.tip); rc != 0) {
      return fail(AppError::internal(fmt::format("push line tip for rebase-map revwalk: {}", git2_error_text(rc))));
    }
    git_oid id{};
    while (git_revwalk_next(&id, walk.get()) == 0) {
      git_commit* commit = nullptr;
      if (git_commit_lookup(&commit, repo, &id) != 0) continue;
      GitPtr<git_commit> owned(commit);
      // One commit can name several checkpoints it was rebased from, and a match with any of them
      // is enough. The comparison is on text, so old_hex must be spelled exactly as the message
      // has it. The first match in line order, then walk order, wins.
      const auto sources = parse_checkpoint_message(environment::git_text(git_commit_message(commit))).rebased_from;
      if (std::ranges::find(sources, old_hex) != sources.end()) return std::optional<std::string>(oid_hex(id));
    }
  }
  return std::optional<std::string>{};
}

Result<std::vector<std::string>> find_wip_update_lines_at(git_repository* repo, std::string_view sid,
                                                          std::string_view commit_hex) {
  auto lines = session_lines(repo, sid, "list session line refs for wip cleanup");
  if (!lines) return fail(lines.error());
  std::vector<std::string> out;
  for (const auto& line : *lines) {
    if (is_wip_update_line_ref(line.name) && oid_hex(line.tip) == commit_hex) out.push_back(line.name);
  }
  return out;
}

Result<std::vector<std::string>> list_wip_update_archive_refs(git_repository* repo,
                                                              const std::vector<std::string>& line_refs) {
  std::vector<std::string> out;
  for (const auto& name : line_refs) {
    if (!name.starts_with(kSessionsPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kSessionsPrefix.size());
    const auto at = rest.find("/lines/");
    if (at == std::string_view::npos || at == 0) continue;
    const auto line_id = rest.substr(at + 7);
    if (line_id.find('/') != std::string_view::npos || !line_id.starts_with("wipupdate")) continue;
    const std::string glob = fmt::format("{}{}/base-update-archive/{}/*", kSessionsPrefix, rest.substr(0, at), line_id);
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str()); rc != 0) {
      return fail(AppError::internal(fmt::format("list temporary WIP update archive refs: {}", git2_error_text(rc))));
    }
    GitPtr<git_reference_iterator> it(raw);
    // The name belongs to the iterator, so each one is copied into `out` before the next step.
    const char* archive = nullptr;
    while (git_reference_next_name(&archive, it.get()) == 0) out.emplace_back(archive);
  }
  return out;
}

std::optional<std::string> resolve_branch_tip(git_repository* repo, std::string_view branch) {
  if (auto tips = base_tips(repo, branch)) return oid_hex(tips->current);
  return std::nullopt;
}

Result<RestoreGateDecision> check_restore_gate(const std::filesystem::path& bare, std::string_view sid,
                                               std::string_view base_branch, std::string_view checkpoint_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::internal(fmt::format("open bare repo for restore gate: {}", repo.error().text())));
  const std::string requested(checkpoint_hex);
  const auto base_tip_hex = resolve_branch_tip(repo->get(), base_branch);
  const auto checkpoint = parse(checkpoint_hex);
  // Without a base tip or a full checkpoint id there is nothing to compare, so the gate lets the
  // request through unchanged; it does not report an error.
  if (!base_tip_hex || !checkpoint) return RestoreGateDecision(Proceed{requested});
  // Dereferenced without a check: this relies on resolve_branch_tip handing back a full-length hex
  // id.
  const git_oid base_tip = *parse(*base_tip_hex);
  auto lines = session_lines(repo->get(), sid, "list session line refs");
  if (!lines) return fail(lines.error());
  std::optional<std::string> behind;
  for (const auto& line : *lines) {
    if (is_wip_update_line_ref(line.name)) continue;
    if (!contains(repo->get(), line.tip, *checkpoint)) continue;
    if (contains(repo->get(), line.tip, base_tip)) return RestoreGateDecision(Proceed{requested});
    if (!behind) behind = line.name;
  }
  if (behind) return RestoreGateDecision(NeedsBaseUpdate{*behind});
  // Reached when no ordinary line holds the checkpoint, as after a base update replaced it. If no
  // replacement is recorded either, the requested id is passed on as it came.
  auto rebased = find_rebased_checkpoint(repo->get(), sid, checkpoint_hex, false);
  if (!rebased) return fail(rebased.error());
  return RestoreGateDecision(Proceed{rebased->value_or(requested)});
}

}  // namespace quaverlin::substrate::checkpoint

#include "substrate/checkpoint/list_checkpoints.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/checkpoint/shared_history.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::checkpoint {

using environment::GitPtr;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";

template <class Visit>
Result<void> each_ref_name(git_repository* repo, const std::string& glob, std::string_view failure, Visit visit) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str()); rc != 0) {
    return fail(AppError::internal(fmt::format("{}: {}", failure, environment::git2_error_text(rc))));
  }
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  int rc = 0;
  while ((rc = git_reference_next_name(&name, it.get())) != GIT_ITEROVER) {
    if (rc == 0) visit(std::string(name));
  }
  return {};
}

std::string message_of(const git_commit* commit) {
  const char* m = git_commit_message(commit);
  return m ? std::string(m) : std::string();
}

struct Candidate {
  ParsedCheckpointMessage parsed;
  std::optional<std::string> parent;  // first parent
  std::string author;
  git_time_t author_time = 0;
};

struct Candidates {
  std::unordered_map<std::string, Candidate> by_id;
  std::vector<git_oid> ids;
};

// What a commit holds as a checkpoint, when its message has a kind line.
std::optional<Candidate> candidate_of(const git_commit* commit) {
  auto parsed = parse_checkpoint_message(message_of(commit));
  if (!parsed.has_kind_trailer) return std::nullopt;
  Candidate candidate;
  candidate.parsed = std::move(parsed);
  if (git_commit_parentcount(commit) > 0) candidate.parent = oid_hex(*git_commit_parent_id(commit, 0));
  const git_signature* author = git_commit_author(commit);
  if (author->name != nullptr && *author->name != '\0') candidate.author = author->name;
  candidate.author_time = author->when.time;
  return candidate;
}

GitPtr<git_commit> lookup_commit(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc != 0) {
    logging::logger(kLogTarget)->warn("substrate find_commit({}) failed: {}", oid_hex(id), environment::git2_error_text(rc));
    return nullptr;
  }
  return GitPtr<git_commit>(raw);
}

// The payload commits that carry a kind line: the only ones a listing can
// hold. A commit that cannot be read is logged and left out.
Candidates read_candidates(git_repository* repo, const std::unordered_set<std::string>& payloads) {
  Candidates out;
  for (const auto& hex : payloads) {
    git_oid id{};
    if (git_oid_fromstr(&id, hex.c_str()) != 0) continue;
    auto commit = lookup_commit(repo, id);
    if (!commit) continue;
    auto candidate = candidate_of(commit.get());
    if (!candidate) continue;
    out.ids.push_back(id);
    out.by_id.emplace(hex, std::move(*candidate));
  }
  return out;
}

SessionCheckpointRow row_of(std::string hex, std::string_view session_id, const Candidate& candidate,
                            bool parent_is_checkpoint) {
  SessionCheckpointRow row;
  row.id = hex;
  row.session_id = std::string(session_id);
  if (parent_is_checkpoint) row.parent_checkpoint_id = candidate.parent;
  row.kind = candidate.parsed.kind;
  row.title = candidate.parsed.title;
  if (!candidate.parsed.description.empty()) row.description = candidate.parsed.description;
  row.status = "ready";
  row.head_oid = std::move(hex);
  row.dvr_time_ms = candidate.parsed.dvr_time_ms;
  row.merged_from_checkpoint_id = candidate.parsed.merged_from_checkpoint_id;
  if (!candidate.author.empty()) row.created_by_display_name = candidate.author;
  row.hydration_status = "ready";
  row.created_at = time::format_rfc3339(time::from_unix_seconds(candidate.author_time));
  return row;
}

// The newest `wanted` checkpoints of a session whose lines and WIP refs all
// point at one commit, read down its chain of single-parent commits: there
// every commit has one child in the walk, so the full listing's order is
// the chain's whatever the commit times say. Each commit met is looked up
// as a payload ref instead of listing them all. Nothing when the chain ends
// at a merge or runs past `budget` commits before `wanted` are found: the
// full listing tells then.
std::optional<std::vector<SessionCheckpointRow>> newest_on_one_chain(git_repository* repo, const git_oid& tip,
                                                                     const std::string& payload_prefix,
                                                                     std::string_view session_id, std::size_t wanted,
                                                                     std::size_t budget) {
  const auto checkpoint_at = [&](const git_oid& id, GitPtr<git_commit>& commit) -> std::optional<Candidate> {
    git_oid payload{};
    if (git_reference_name_to_id(&payload, repo, (payload_prefix + oid_hex(id)).c_str()) != 0) return std::nullopt;
    commit = lookup_commit(repo, id);
    return commit ? candidate_of(commit.get()) : std::nullopt;
  };
  std::vector<SessionCheckpointRow> rows;
  // A row waits for its parent to be read to know whether that is a
  // checkpoint too.
  std::optional<std::pair<std::string, Candidate>> pending;
  const auto settle = [&](bool parent_is_checkpoint) {
    if (pending) rows.push_back(row_of(std::move(pending->first), session_id, pending->second, parent_is_checkpoint));
    pending.reset();
  };
  git_oid id = tip;
  for (std::size_t met = 0; met < budget; ++met) {
    GitPtr<git_commit> commit;
    auto candidate = checkpoint_at(id, commit);
    settle(candidate.has_value());
    if (rows.size() == wanted) return rows;
    if (!commit) commit = lookup_commit(repo, id);
    if (!commit) return std::nullopt;
    if (candidate) pending.emplace(oid_hex(id), std::move(*candidate));
    const unsigned parents = git_commit_parentcount(commit.get());
    if (parents == 0) {
      settle(false);
      return rows;
    }
    if (parents > 1) {
      // A merge has one child here too, but its parents' order is the
      // full walk's to tell.
      if (!pending || rows.size() + 1 < wanted) return std::nullopt;
      GitPtr<git_commit> first_parent;
      settle(checkpoint_at(*git_commit_parent_id(commit.get(), 0), first_parent).has_value());
      return rows;
    }
    id = *git_commit_parent_id(commit.get(), 0);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<SessionCheckpointRow>> list_checkpoints_in(git_repository* repo, std::string_view session_id,
                                                              std::optional<std::int64_t> limit) {
  const std::string sid = short_sid_for(session_id);
  std::vector<std::string> tips;
  if (auto r = each_ref_name(repo, lines_glob(sid), "substrate references_glob failed",
                             [&](std::string name) {
                               if (!is_wip_update_line_ref(name)) tips.push_back(std::move(name));
                             });
      !r) {
    return fail(r.error());
  }
  if (auto r = each_ref_name(repo, wip_glob(sid), "substrate wip references_glob failed",
                             [&](std::string name) { tips.push_back(std::move(name)); });
      !r) {
    return fail(r.error());
  }
  std::vector<SessionCheckpointRow> rows;
  const std::size_t wanted =
      limit && *limit >= 0 ? static_cast<std::size_t>(*limit) : std::numeric_limits<std::size_t>::max();
  if (wanted == 0) return rows;
  const std::string payload_prefix = session_ref_prefix(sid) + "payloads/";
  // The newest few, as the session list asks for them, are read from the
  // top of the line without listing every checkpoint, where that gives the
  // same answer.
  if (limit && *limit >= 0 && !tips.empty()) {
    std::optional<git_oid> tip;
    bool one_tip = true;
    for (const auto& name : tips) {
      const auto at = peel_ref_name(repo, name);
      one_tip = one_tip && at && (!tip || git_oid_equal(&*tip, &*at));
      if (!one_tip) break;
      tip = at;
    }
    constexpr std::size_t kChainBudget = 64;
    if (one_tip) {
      if (auto found = newest_on_one_chain(repo, *tip, payload_prefix, session_id, wanted, wanted + kChainBudget)) {
        return std::move(*found);
      }
    }
  }
  std::unordered_set<std::string> payloads;
  auto listed = each_ref_name(repo, payloads_glob(sid), "substrate payload references_glob failed", [&](std::string name) {
    if (!name.starts_with(payload_prefix)) return;
    const auto hex = name.substr(payload_prefix.size());
    git_oid id{};
    if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, hex.c_str()) != 0) {
      logging::logger(kLogTarget)->warn("substrate payload ref {} has invalid checkpoint oid: {}", name,
                                        "not a 40-digit hexadecimal id");
      return;
    }
    payloads.insert(oid_hex(id));
  });
  if (!listed) return fail(listed.error());
  if (payloads.empty()) return rows;
  git_revwalk* raw_walk = nullptr;
  if (int rc = git_revwalk_new(&raw_walk, repo); rc != 0) {
    return fail(AppError::internal(fmt::format("substrate revwalk failed: {}", environment::git2_error_text(rc))));
  }
  GitPtr<git_revwalk> walk(raw_walk);
  // Newest first, and a child always before its parent: checkpoints made
  // within the same second keep the order of the line.
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc != 0) {
    return fail(AppError::internal(fmt::format("substrate revwalk sorting failed: {}", environment::git2_error_text(rc))));
  }
  // Only a payload commit with a kind line can be listed, so those are read
  // first; the walk then ends once each has been met or `wanted` are listed,
  // and never enters the history they all stand on (the line's base and
  // below): none of them is there, whatever the commit dates say. Hiding it
  // leaves the order of the rest as it is.
  auto candidates = read_candidates(repo, payloads);
  if (candidates.by_id.empty()) return rows;
  for (const auto& below : shared_history_tops(repo, candidates.ids)) {
    if (int rc = git_revwalk_hide(walk.get(), &below); rc != 0) git_error_clear();
  }
  for (const auto& tip : tips) {
    if (int rc = git_revwalk_push_ref(walk.get(), tip.c_str()); rc != 0) {
      logging::logger(kLogTarget)->warn("substrate revwalk push_ref({}) failed: {}", tip, environment::git2_error_text(rc));
    }
  }
  std::size_t met = 0;
  git_oid id{};
  while (rows.size() < wanted && met < candidates.by_id.size()) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) {
      logging::logger(kLogTarget)->warn("substrate revwalk yielded error: {}", environment::git2_error_text(rc));
      break;
    }
    const std::string hex = oid_hex(id);
    auto found = candidates.by_id.find(hex);
    if (found == candidates.by_id.end()) continue;
    ++met;
    const Candidate& candidate = found->second;
    rows.push_back(
        row_of(hex, session_id, candidate, candidate.parent && candidates.by_id.contains(*candidate.parent)));
  }
  return rows;
}

Result<std::vector<SessionCheckpointRow>> list_substrate_checkpoints(const std::filesystem::path& worktree,
                                                                     std::string_view session_id,
                                                                     std::optional<std::int64_t> limit) {
  auto repo = environment::open_repository(worktree);
  if (!repo) {
    return fail(AppError::internal(fmt::format("substrate worktree open failed: {}", repo.error().text())));
  }
  return list_checkpoints_in(repo->get(), session_id, limit);
}

}  // namespace quaverlin::substrate::checkpoint

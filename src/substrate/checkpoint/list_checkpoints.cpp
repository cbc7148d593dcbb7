#include "substrate/checkpoint/list_checkpoints.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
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

// Commits on a line are newer than their parents unless a clock was wrong;
// the walk stops this far below the oldest checkpoint's commit time.
constexpr git_time_t kClockSkewAllowance = 24 * 60 * 60;

struct Candidate {
  ParsedCheckpointMessage parsed;
  std::optional<std::string> parent;  // first parent
  std::string author;
  git_time_t author_time = 0;
};

struct Candidates {
  std::unordered_map<std::string, Candidate> by_id;
  git_time_t oldest = std::numeric_limits<git_time_t>::max();  // commit time
};

// The payload commits that carry a kind line: the only ones a listing can
// hold. A commit that cannot be read is logged and left out.
Candidates read_candidates(git_repository* repo, const std::unordered_set<std::string>& payloads) {
  Candidates out;
  for (const auto& hex : payloads) {
    git_oid id{};
    if (git_oid_fromstr(&id, hex.c_str()) != 0) continue;
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &id); rc != 0) {
      logging::logger(kLogTarget)->warn("substrate find_commit({}) failed: {}", hex, environment::git2_error_text(rc));
      continue;
    }
    GitPtr<git_commit> commit(raw);
    auto parsed = parse_checkpoint_message(message_of(commit.get()));
    if (!parsed.has_kind_trailer) continue;
    Candidate candidate;
    candidate.parsed = std::move(parsed);
    if (git_commit_parentcount(commit.get()) > 0) candidate.parent = oid_hex(*git_commit_parent_id(commit.get(), 0));
    const git_signature* author = git_commit_author(commit.get());
    if (author->name != nullptr && *author->name != '\0') candidate.author = author->name;
    candidate.author_time = author->when.time;
    out.oldest = std::min(out.oldest, git_commit_time(commit.get()));
    out.by_id.emplace(hex, std::move(candidate));
  }
  return out;
}

// Hides from the walk every commit older than `floor`, and so its history.
struct Pruning {
  git_repository* repo;
  git_time_t floor;

  static int hide(const git_oid* id, void* payload) {
    auto* self = static_cast<Pruning*>(payload);
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, self->repo, id) != 0) return 0;
    GitPtr<git_commit> commit(raw);
    return git_commit_time(commit.get()) < self->floor ? 1 : 0;
  }
};

}  // namespace

Result<std::vector<SessionCheckpointRow>> list_checkpoints_in(git_repository* repo, std::string_view session_id,
                                                              std::optional<std::int64_t> limit) {
  const std::string sid = short_sid_for(session_id);
  std::unordered_set<std::string> payloads;
  const std::string payload_prefix = session_ref_prefix(sid) + "payloads/";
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
  std::vector<SessionCheckpointRow> rows;
  if (payloads.empty()) return rows;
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
  const std::size_t wanted =
      limit && *limit >= 0 ? static_cast<std::size_t>(*limit) : std::numeric_limits<std::size_t>::max();
  if (wanted == 0) return rows;
  // Only a payload commit with a kind line can be listed, so those are read
  // first; the walk then ends once each has been met or `wanted` are listed,
  // and never goes below the line's base: a commit older than every
  // candidate leads to none of them.
  auto candidates = read_candidates(repo, payloads);
  if (candidates.by_id.empty()) return rows;
  Pruning pruning{repo, candidates.oldest - kClockSkewAllowance};
  git_revwalk_add_hide_cb(walk.get(), &Pruning::hide, &pruning);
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
    SessionCheckpointRow row;
    row.id = hex;
    row.session_id = std::string(session_id);
    if (candidate.parent && candidates.by_id.contains(*candidate.parent)) row.parent_checkpoint_id = candidate.parent;
    row.kind = candidate.parsed.kind;
    row.title = candidate.parsed.title;
    if (!candidate.parsed.description.empty()) row.description = candidate.parsed.description;
    row.status = "ready";
    row.head_oid = hex;
    row.dvr_time_ms = candidate.parsed.dvr_time_ms;
    row.merged_from_checkpoint_id = candidate.parsed.merged_from_checkpoint_id;
    if (!candidate.author.empty()) row.created_by_display_name = candidate.author;
    row.hydration_status = "ready";
    row.created_at = time::format_rfc3339(time::from_unix_seconds(candidate.author_time));
    rows.push_back(std::move(row));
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

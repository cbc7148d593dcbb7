#include "substrate/checkpoint/list_checkpoints.hpp"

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
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME); rc != 0) {
    return fail(AppError::internal(fmt::format("substrate revwalk sorting failed: {}", environment::git2_error_text(rc))));
  }
  for (const auto& tip : tips) {
    if (int rc = git_revwalk_push_ref(walk.get(), tip.c_str()); rc != 0) {
      logging::logger(kLogTarget)->warn("substrate revwalk push_ref({}) failed: {}", tip, environment::git2_error_text(rc));
    }
  }
  git_oid id{};
  while (true) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) {
      logging::logger(kLogTarget)->warn("substrate revwalk yielded error: {}", environment::git2_error_text(rc));
      break;
    }
    const std::string hex = oid_hex(id);
    if (!payloads.contains(hex)) continue;
    git_commit* raw = nullptr;
    if (int lrc = git_commit_lookup(&raw, repo, &id); lrc != 0) {
      logging::logger(kLogTarget)->warn("substrate find_commit({}) failed: {}", hex, environment::git2_error_text(lrc));
      continue;
    }
    GitPtr<git_commit> commit(raw);
    const auto parsed = parse_checkpoint_message(message_of(commit.get()));
    if (!parsed.has_kind_trailer) continue;
    SessionCheckpointRow row;
    row.id = hex;
    row.session_id = std::string(session_id);
    if (git_commit_parentcount(commit.get()) > 0) {
      const std::string parent_hex = oid_hex(*git_commit_parent_id(commit.get(), 0));
      git_commit* parent = nullptr;
      if (payloads.contains(parent_hex) && git_commit_parent(&parent, commit.get(), 0) == 0) {
        GitPtr<git_commit> owned(parent);
        if (parse_checkpoint_message(message_of(parent)).has_kind_trailer) row.parent_checkpoint_id = parent_hex;
      }
    }
    row.kind = parsed.kind;
    row.title = parsed.title;
    if (!parsed.description.empty()) row.description = parsed.description;
    row.status = "ready";
    row.head_oid = hex;
    row.dvr_time_ms = parsed.dvr_time_ms;
    row.merged_from_checkpoint_id = parsed.merged_from_checkpoint_id;
    const git_signature* author = git_commit_author(commit.get());
    if (author->name != nullptr && *author->name != '\0') row.created_by_display_name = author->name;
    row.hydration_status = "ready";
    row.created_at = time::format_rfc3339(time::from_unix_seconds(author->when.time));
    rows.push_back(std::move(row));
  }
  if (limit && *limit >= 0 && rows.size() > static_cast<std::size_t>(*limit)) rows.resize(static_cast<std::size_t>(*limit));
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

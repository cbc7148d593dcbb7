#include "environment/status.hpp"

#include <algorithm>

#include "environment/ahead_behind.hpp"
#include "environment/copied_files.hpp"
#include "environment/git_operation.hpp"
#include "environment/git_status_output.hpp"
#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "environment/staged_since_capture.hpp"
#include "text/exact_path.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

std::string entry_path(const git_status_entry& entry) {
  for (const git_diff_delta* delta : {entry.head_to_index, entry.index_to_workdir}) {
    if (!delta) continue;
    if (delta->new_file.path) return delta->new_file.path;
    if (delta->old_file.path) return delta->old_file.path;
  }
  return {};
}

// The library's own walk, for when git can't answer.
Result<std::vector<StatusEntry>> library_status_entries(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  auto listed = status_against_head(repo, opts);
  if (!listed) return fail(git_step_error("Failed to get status", listed.error()));
  GitPtr<git_status_list> list = std::move(*listed);
  std::vector<StatusEntry> entries;
  std::size_t count = git_status_list_entrycount(list.get());
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    entries.emplace_back(entry_path(*entry), entry->status);
  }
  return entries;
}

// A worktree judged against HEAD through an index of HEAD's tree
// (head_index) shows nothing staged there: the paths the user staged since
// the last checkpoint are marked as git marks what is staged, each by how
// the user's entry stands against HEAD's. A path committed since reads as
// committed.
void mark_staged_since_capture(git_repository* repo, std::vector<StatusEntry>& entries) {
  if (!judged_through_head_index(repo)) return;
  std::vector<StatusEntry> marks = staged_since_capture_marks(repo);
  if (marks.empty()) return;
  std::ranges::stable_sort(entries, {}, &StatusEntry::first);
  const std::size_t listed = entries.size();
  for (auto& [path, bits] : marks) {
    const auto end = entries.begin() + static_cast<std::ptrdiff_t>(listed);
    const auto at = std::ranges::lower_bound(entries.begin(), end, path, {}, &StatusEntry::first);
    if (at != end && at->first == path) {
      at->second |= bits;
    } else {
      entries.emplace_back(std::move(path), bits);
    }
  }
  std::ranges::stable_sort(entries, {}, &StatusEntry::first);
}

// git's own status (fast on large work trees: see git_status_output.hpp),
// else the library's, with each path's bytes as git has them; what the user
// staged since the last checkpoint marked as staged.
Result<std::vector<StatusEntry>> status_entries(git_repository* repo) {
  auto entries = git_status_entries(repo);
  if (!entries) {
    auto walked = library_status_entries(repo);
    if (!walked) return fail(walked.error());
    entries = std::move(*walked);
  }
  mark_staged_since_capture(repo, *entries);
  return std::move(*entries);
}

// A path that isn't UTF-8 reads with replacement characters where its bytes
// don't, and keeps its bytes in the exact form: the file is still reported
// and can still be opened.
FileStatus classify(const std::string& bytes, unsigned bits) {
  std::string path = text::lossy_utf8(bytes);
  std::optional<std::string> exact = text::exact_path_if_needed(bytes);
  struct Rule {
    unsigned bit;
    const char* word;
    bool staged;
  };
  static constexpr Rule kRules[] = {
      {GIT_STATUS_INDEX_NEW, "added", true},       {GIT_STATUS_INDEX_MODIFIED, "modified", true},
      {GIT_STATUS_INDEX_DELETED, "deleted", true}, {GIT_STATUS_INDEX_RENAMED, "renamed", true},
      {GIT_STATUS_WT_NEW, "untracked", false},     {GIT_STATUS_WT_MODIFIED, "modified", false},
      {GIT_STATUS_WT_DELETED, "deleted", false},   {GIT_STATUS_WT_RENAMED, "renamed", false},
      {GIT_STATUS_INDEX_TYPECHANGE, "typechange", true}, {GIT_STATUS_WT_TYPECHANGE, "typechange", false},
      {GIT_STATUS_CONFLICTED, "conflicted", false},
  };
  for (const auto& rule : kRules) {
    if (bits & rule.bit) return {std::move(path), rule.word, rule.staged, std::move(exact)};
  }
  return {std::move(path), "unknown", false, std::move(exact)};
}

}  // namespace

Result<RepoStatus> get_repo_status(git_repository* repo, const std::optional<std::string>& base_branch) {
  auto entries = status_entries(repo);
  if (!entries) return fail(entries.error());
  // The files the program copied in (such as .env) are hidden whatever
  // their state: no capture takes them. Everything else git reports is
  // shown, agent configuration files an agent wrote among them: a capture
  // takes those.
  const auto copied = copies_head_lacks(repo);
  RepoStatus status;
  status.files.reserve(entries->size());
  for (auto& entry : *entries) {
    if (copied.contains(entry.first)) continue;
    status.files.push_back(classify(entry.first, entry.second));
  }
  if (auto head = get_head_info(repo)) status.branch = std::move(*head);
  if (auto upstream = upstream_ahead_behind(repo, base_branch)) {
    status.ahead = upstream->ahead;
    status.behind = upstream->behind;
  }
  if (base_branch) {
    AheadBehind base = base_ahead_behind(repo, *base_branch);
    status.ahead_base = base.ahead;
    status.behind_base = base.behind;
  }
  status.has_remote = has_origin_remote(repo);
  status.repo_state = repository_state_name(repo);
  return status;
}

Result<std::uint32_t> count_changed_files(git_repository* repo) {
  auto entries = status_entries(repo);
  if (!entries) return fail(entries.error());
  const auto copied = copies_head_lacks(repo);
  std::uint32_t changed = 0;
  for (const auto& entry : *entries) {
    if (!copied.contains(entry.first)) ++changed;
  }
  return changed;
}

Result<std::vector<std::string>> list_unpushed_branches(git_repository* repo) {
  std::vector<std::string> unpushed;
  auto check = [&](git_reference* branch, std::string_view name) {
    if (!text::is_valid_utf8(name)) return;
    git_reference* upstream_raw = nullptr;
    if (git_branch_upstream(&upstream_raw, branch) < 0) {
      git_error_clear();
      unpushed.emplace_back(name);
      return;
    }
    GitPtr<git_reference> upstream(upstream_raw);
    const git_oid* local_tip = git_reference_target(branch);
    if (!local_tip) return;
    const git_oid* upstream_tip = git_reference_target(upstream.get());
    if (!upstream_tip) {
      unpushed.emplace_back(name);
      return;
    }
    if (git_oid_equal(local_tip, upstream_tip)) return;
    auto counts = graph_ahead_behind(repo, *local_tip, *upstream_tip);
    if (counts && counts->ahead > 0) unpushed.emplace_back(name);
  };
  auto walked = for_each_branch(repo, GIT_BRANCH_LOCAL, "Failed to list branches", UnreadableBranch::stop, check);
  if (!walked) return fail(walked.error());
  return unpushed;
}

}  // namespace quaverlin::environment

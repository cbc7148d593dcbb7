#include "mcp/workspace_tools.hpp"

#include <fmt/format.h>

#include <git2.h>

#include <expected>
#include <system_error>
#include <variant>
#include <vector>

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "environment/base_tree_files.hpp"
#include "environment/diff.hpp"
#include "environment/git_status_output.hpp"
#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "environment/workspace_delta.hpp"
#include "environment/workspace_semantic_summary.hpp"
#include "json/write.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/semantic_summary_reply.hpp"
#include "records/record.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_workspace/patch_measure.hpp"
#include "session_workspace/workspace_files.hpp"
#include "session_workspace/worktree_walk.hpp"
#include "substrate/workspace/workspace_status.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp {

namespace fs = std::filesystem;

std::uint64_t count_workspace_files(const fs::path& folder) {
  std::uint64_t count = 0;
  auto listed = session_workspace::walk_worktree(folder, [&](const session_workspace::WalkedEntry& entry) {
    if (fs::is_directory(entry.own_status)) return true;
    ++count;
    return false;
  });
  return listed ? count : 0;
}

namespace {

bool has_git_entry(const fs::path& directory) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(directory / ".git", ec)) && !ec;
}

// What the session's line in the list says about it.
struct SessionSummary {
  std::optional<std::string> title, branch_name, base_branch, pr_state, pr_url, issue_id, issue_title;
  std::optional<std::int64_t> pr_number;
};

std::optional<SessionSummary> read_session_summary(app::AppState& state, const std::string& session_id) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto row = db->pool->fetch_optional(
      "SELECT title, branch_name, base_branch, pr_number, pr_state, pr_url, issue_id, issue_title "
      "FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL",
      {session_id}, [](db::Row& r) {
        return SessionSummary{r.optional_text("title"),    r.optional_text("branch_name"), r.optional_text("base_branch"),
                              r.optional_text("pr_state"), r.optional_text("pr_url"),      r.optional_text("issue_id"),
                              r.optional_text("issue_title"), r.optional_int64("pr_number")};
      });
  if (!row || !*row) return std::nullopt;
  return **row;
}

JsonRpcResponse git_checkout_status(const ToolCall& call, const fs::path& directory) {
  auto repo = environment::open_repository(directory);
  if (!repo) return call.failure("Failed to open repository: " + repo.error().display());
  // Checked again on the repository read: its .git may have changed since.
  if (!work_tree_is(repo->get(), directory)) return call.no_session();
  auto status = environment::get_repo_status(repo->get(), std::nullopt);
  if (!status) return call.failure("Failed to get status: " + status.error().display());
  substrate::workspace::pair_moves(repo->get(), status->files);
  return call.text(json::to_pretty_string(records::to_value(*status)));
}

JsonRpcResponse timeline_managed_status(const ToolCall& call, const fs::path& directory,
                                        const std::string& session_id) {
  const auto files = count_workspace_files(directory);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Workspace status for session {} (timeline-managed):", prefix_of(session_id, 8)));
  if (auto s = read_session_summary(call.state, session_id)) {
    auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (set(s->title)) lines.push_back("Session: " + *s->title);
    if (set(s->branch_name)) lines.push_back("Branch: " + *s->branch_name);
    if (set(s->base_branch)) lines.push_back("Base branch: " + *s->base_branch);
    if (s->pr_number) {
      lines.push_back(fmt::format(
          "Pull request: #{} ({}){} - use `pr_diff` to see what reviewers see, `pr_review_threads` for open comments.",
          *s->pr_number, s->pr_state.value_or("open"), s->pr_url ? fmt::format(" ({})", *s->pr_url) : ""));
    }
    if (set(s->issue_id)) {
      lines.push_back("Issue: " + *s->issue_id + (s->issue_title ? ": " + *s->issue_title : ""));
    }
  }
  lines.push_back(fmt::format("{} files in workspace", files));
  lines.push_back("Use create_checkpoint to save changes.");
  return call.text(fmt::format("{}", fmt::join(lines, "\n")));
}

// The tree a timeline-managed folder is compared with: the upstream base
// tip the session recorded, else its base branch as origin has it (else the
// local branch). The failure is the answer to send.
std::expected<std::unique_ptr<environment::BaseTreeFiles>, JsonRpcResponse> resolve_workspace_base(
    const ToolCall& call, const SessionRef& session) {
  std::string project_folder;
  std::optional<std::string> base_branch;
  std::optional<std::string> tip;
  {
    auto db = call.state.db().try_get();
    if (!db) return std::unexpected(call.failure("Could not resolve project path."));
    auto project = db::fetch_project(*db->pool, session.project_id);
    if (!project) return std::unexpected(call.failure("Could not resolve project path."));
    project_folder = project->path;
    auto row = db->pool->fetch_optional("SELECT base_branch FROM sessions_v2 WHERE id = ?", {session.session_id},
                                        [](db::Row& r) { return r.optional_text("base_branch"); });
    if (row && *row && **row && !(**row)->empty()) base_branch = **row;
    if (auto state = db::fetch_session_transactional_state(*db->pool, session.session_id); state && *state) {
      tip = (*state)->upstream_base_tip_oid;
    }
  }
  if (!base_branch) base_branch = session_registry::project_protected_branches(project_folder).development;
  git_oid tip_id{};
  const bool tip_parses = tip && tip->size() == GIT_OID_HEXSZ && git_oid_fromstr(&tip_id, tip->c_str()) == 0;
  auto files = tip_parses ? environment::collect_tree_files(project_folder, tip_id)
                          : environment::collect_branch_tree_files(project_folder, *base_branch);
  if (!files) return std::unexpected(call.failure("Failed to build overlay: " + files.error().display()));
  return std::move(*files);
}

// Whether `path` is the filter's file or lies in the filter's folder; the
// filter is a path, never a pattern.
bool matches_path_filter(std::string_view path, const std::optional<std::string>& filter) {
  if (!filter || filter->empty() || *filter == ".") return true;
  return path == *filter || (path.starts_with(*filter) && path.substr(filter->size()).starts_with('/'));
}


JsonRpcResponse timeline_managed_diff(const ToolCall& call, const CallerSession& session,
                                      const std::optional<std::string>& path_filter) {
  auto base = resolve_workspace_base(call, session);
  if (!base) return base.error();
  // The reply names sizes only: no file's bytes are kept, and a file larger
  // than a summary reads is measured, never read whole.
  auto delta = environment::summarize_workspace_semantic_changes(
      session.directory, **base, {.file_size_limit = kSummaryFileBytes, .keep_contents = false});
  if (!delta) return call.failure("Failed to compute diff: " + delta.error().display());
  std::vector<std::string> lines;
  for (const auto& op : delta->operations) {
    if (!matches_path_filter(environment::operation_path(op), path_filter)) continue;
    if (const auto* added = std::get_if<environment::FileAdd>(&op)) {
      lines.push_back(fmt::format("+ {} ({} bytes)", added->path, added->size));
    } else if (const auto* modified = std::get_if<environment::FileModify>(&op)) {
      // A text file counts its patch, a binary or measured one its size.
      const std::uint64_t bytes = modified->patch ? modified->patch->size() : modified->size;
      lines.push_back(fmt::format("M {} ({} bytes)", modified->path, bytes));
    } else {
      lines.push_back("- " + std::get<environment::FileDelete>(op).path);
    }
  }
  if (lines.empty()) return call.text("No changes detected.");
  return call.text(fmt::format("{}", fmt::join(lines, "\n")));
}

constexpr std::string_view kDiffTruncatedNote = "\n\n[truncated \xE2\x80\x94 pass `path` for one file]";

// The files' patches as the reply's JSON with at most `budget` patch bytes:
// the patch that reaches it is cut at a character boundary, later files are
// left out.
std::string diff_reply_within(const std::vector<environment::WorkingFileDiff>& files, std::size_t budget) {
  std::vector<environment::WorkingFileDiff> kept;
  for (const auto& file : files) {
    if (budget == 0) break;
    auto patch = text::utf8_prefix(file.diff, budget);
    if (patch.empty() && !file.diff.empty()) break;
    budget -= patch.size();
    kept.push_back({file.path, std::string(patch), file.additions, file.deletions});
    if (patch.size() < file.diff.size()) break;
  }
  return json::to_pretty_string(records::to_value(kept));
}

// Changed files this large in all are diffed whole, as get_working_tree_diff
// gives them: their patches can't grow past a few times this. Larger ones
// are read only until the reply cap is reached (a generated file of
// gigabytes, thousands of new files).
constexpr std::uint64_t kWholeDiffBytes = 4 * kToolOutputCap;

// Whether the patches of `paths` (as git gives them) may reach `limit`
// bytes, each file measured before it is read
// (session_workspace::patch_bytes_bound); one whose HEAD entry cannot be
// read counts its headers only.
bool patches_may_reach(git_repository* repo, const std::vector<std::string>& paths, std::uint64_t limit) {
  const fs::path workdir = git_repository_workdir(repo);
  const auto head = session_workspace::head_tree_of(repo);
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    auto sides = session_workspace::measure_patch_sides(repo, head.get(), workdir, path);
    total += session_workspace::patch_bytes_bound(sides.value_or(session_workspace::PatchSides{}), path);
    git_error_clear();
    if (total >= limit) return true;
  }
  return false;
}

// Patches as get_working_tree_diff's own library walk prints them, kept
// until past `cap` bytes: the file that gets there is still counted to its
// end, and no file after it is read.
struct CappedPatches {
  std::vector<environment::WorkingFileDiff> files;
  std::size_t kept = 0;
  std::size_t cap = 0;
  const git_diff_delta* delta = nullptr;
};

int keep_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<CappedPatches*>(payload);
  if (delta != out.delta) {
    out.delta = delta;
    const char* raw = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    std::string path = raw ? text::lossy_utf8(raw) : std::string();
    // A file whose type changed comes as its deletion then its addition.
    if (out.files.empty() || out.files.back().path != path) out.files.push_back({std::move(path), {}, 0, 0});
  }
  auto& file = out.files.back();
  if (line->origin == GIT_DIFF_LINE_ADDITION) ++file.additions;
  if (line->origin == GIT_DIFF_LINE_DELETION) ++file.deletions;
  if (out.kept > out.cap) return 0;
  std::string_view content(line->content, line->content_len);
  if (text::is_valid_utf8(content)) {
    if (environment::is_content_origin(line->origin)) file.diff += line->origin;
    file.diff.append(content);
    out.kept += content.size() + (environment::is_content_origin(line->origin) ? 1 : 0);
  }
  return 0;
}

// The work tree's patches against HEAD (through the HEAD index, as
// get_working_tree_diff compares), only `paths` where known, else those
// `filter` names, one file after the other until past `cap` patch bytes.
// With `pair_moves` a moved file is one patch from its old path; a file
// outside `filter` (the old path of a move, unpaired) is left out.
Result<std::vector<environment::WorkingFileDiff>> capped_working_tree_diff(
    git_repository* repo, std::optional<std::vector<std::string>> paths, const std::optional<std::string>& filter,
    std::size_t cap, bool pair_moves = false) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  opts.context_lines = 3;
  if (!paths && filter) paths = std::vector<std::string>{*filter};
  std::vector<char*> pathspec;
  if (paths) {
    for (auto& path : *paths) pathspec.push_back(path.data());
    opts.pathspec = {pathspec.data(), pathspec.size()};
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo, "HEAD^{tree}") != 0) git_error_clear();
  environment::GitPtr<git_object> head(tree);
  const auto head_index = environment::head_index(repo);
  const auto own = head_index ? environment::open_reading_head_index(repo, *head_index) : std::nullopt;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_workdir_with_index(&raw, own ? own->get() : repo,
                                                   reinterpret_cast<git_tree*>(head.get()), &opts);
      rc < 0) {
    return fail(environment::git_step_error("Failed to get diff", rc));
  }
  environment::GitPtr<git_diff> diff(raw);
  if (pair_moves) {
    if (int rc = substrate::workspace::find_worktree_moves(diff.get()); rc < 0) {
      return fail(environment::git_step_error("Failed to find renames", rc));
    }
  }
  CappedPatches out;
  out.cap = cap;
  for (std::size_t i = 0, count = git_diff_num_deltas(diff.get()); i < count && out.kept <= cap; ++i) {
    if (pair_moves && !matches_path_filter(environment::git_text(git_diff_get_delta(diff.get(), i)->new_file.path),
                                           filter)) {
      continue;
    }
    git_patch* patch = nullptr;
    int rc = git_patch_from_diff(&patch, diff.get(), i);
    environment::GitPtr<git_patch> owned(patch);
    if (rc == 0 && patch) rc = git_patch_print(patch, keep_line, &out);
    if (rc < 0) return fail(environment::git_step_error("Failed to format diff", rc));
  }
  return std::move(out.files);
}

// The old paths (as git gives them) of the files moved from outside what
// `filter` names into it, as the status pairs the moves.
std::vector<std::string> old_paths_moved_into(git_repository* repo, const std::string& filter) {
  std::vector<std::string> old_paths;
  auto status = environment::get_repo_status(repo, std::nullopt);
  if (!status) return old_paths;
  for (auto& [to, from] : substrate::workspace::worktree_moves(repo, status->files)) {
    if (matches_path_filter(to, filter) && !matches_path_filter(from, filter)) old_paths.push_back(from);
  }
  return old_paths;
}

// The work tree's patches: whole where the changed files are small enough,
// else only as many as the reply can carry. A file `filter` names that moved
// there from outside it is compared with its old path, not shown as new.
Result<std::vector<environment::WorkingFileDiff>> working_tree_diff_for_reply(git_repository* repo,
                                                                              std::optional<std::string> filter) {
  if (filter && (filter->empty() || *filter == ".")) filter.reset();
  std::optional<std::vector<std::string>> paths;
  bool names_new_file = true;
  if (auto changed = environment::git_status_entries(repo)) {
    paths.emplace();
    names_new_file = false;
    for (auto& [path, bits] : *changed) {
      if (!matches_path_filter(path, filter)) continue;
      names_new_file |= (bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) != 0;
      paths->push_back(std::move(path));
    }
    if (paths->empty()) return std::vector<environment::WorkingFileDiff>{};
  }
  if (filter && names_new_file) {
    if (auto old_paths = old_paths_moved_into(repo, *filter); !old_paths.empty()) {
      if (!paths) paths = std::vector<std::string>{*filter};
      std::ranges::move(old_paths, std::back_inserter(*paths));
      return capped_working_tree_diff(repo, std::move(paths), filter, kToolOutputCap, true);
    }
  }
  if (paths && !patches_may_reach(repo, *paths, kWholeDiffBytes)) {
    return environment::get_working_tree_diff(repo, filter, 3);
  }
  return capped_working_tree_diff(repo, std::move(paths), filter, kToolOutputCap);
}

// The whole list when it fits the tool output cap, else as much of it as
// fits beside a note.
std::string bounded_diff_reply(const std::vector<environment::WorkingFileDiff>& files) {
  std::size_t patch_bytes = 0;
  for (const auto& file : files) patch_bytes += file.diff.size();
  if (patch_bytes <= kToolOutputCap) {
    auto whole = json::to_pretty_string(records::to_value(files));
    if (whole.size() <= kToolOutputCap) return whole;
  }
  // Escapes and the fields around each patch take room too: every patch
  // byte dropped shortens the JSON by at least one byte.
  const std::size_t cap = kToolOutputCap - kDiffTruncatedNote.size();
  std::size_t budget = cap;
  for (;;) {
    auto text = diff_reply_within(files, budget);
    if (text.size() <= cap || budget == 0) return text + std::string(kDiffTruncatedNote);
    budget -= std::min(budget, text.size() - cap);
  }
}

}  // namespace

JsonRpcResponse workspace_diff(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session || session->repository) return call.no_session();
  // A file, or a folder and everything below it, relative to the folder
  // ("docs/" names the folder "docs").
  auto path = call.string_arg("path");
  while (path && path->size() > 1 && path->back() == '/') path->pop_back();
  if (!has_git_entry(session->directory)) return timeline_managed_diff(call, *session, path);
  auto repo = environment::open_repository(session->directory);
  if (!repo) return call.failure("Failed to open repository: " + repo.error().display());
  if (!work_tree_is(repo->get(), session->directory)) return call.no_session();
  auto diff = working_tree_diff_for_reply(repo->get(), path);
  if (!diff) return call.failure("Failed to get diff: " + diff.error().display());
  return call.text(bounded_diff_reply(*diff));
}

JsonRpcResponse workspace_semantic_summary(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session || session->repository) return call.no_session();
  auto summary = environment::summarize_workspace_semantics({.worktree_path = session->directory,
                                                             .path_filter = call.string_arg("path"),
                                                             .file_size_limit = kSummaryFileBytes,
                                                             .read_limit = kSummaryReadBytes,
                                                             .text_limit = kSummaryTextBytes});
  if (summary.failed) return call.failure(std::move(summary.text));
  return call.text(summary_reply_within_cap(std::move(summary), kWorktreeSummaryWording));
}

JsonRpcResponse workspace_status(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session || session->repository) return call.no_session();
  if (has_git_entry(session->directory)) return git_checkout_status(call, session->directory);
  return timeline_managed_status(call, session->directory, session->session_id);
}

}  // namespace quaverlin::mcp

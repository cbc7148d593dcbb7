#include "session_workspace/workspace_changes.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "environment/binary_content.hpp"
#include "environment/repository.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "semantic_diff/text_diff.hpp"
#include "session_workspace/patch_measure.hpp"
#include "session_workspace/workspace_files.hpp"
#include "text/exact_path.hpp"

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

namespace {

// A file past this size on either side is listed without its patch: the
// whole tree's answer is asked for whenever the Changes pane opens, and one
// large file (an unignored build output, a log) would hold up every other;
// the file's own diff gives it when the user opens that file.
constexpr std::uintmax_t kLargestPatchedFile = 4 * 1024 * 1024;

// What is left of one answer's patch budget, taken by the threads as they
// go: a file takes its measure before either side is read, or is listed
// without its patch.
class PatchBudget {
 public:
  explicit PatchBudget(std::uint64_t bytes) : left_(bytes) {}
  bool take(std::uint64_t bytes) {
    std::uint64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (bytes > left) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }

 private:
  std::atomic<std::uint64_t> left_;
};

// One file's patch, read through `repo` (each thread its own handle).
void fill_patch(WorkspaceFileChange& change, git_repository* repo, git_tree* head, const fs::path& root,
                PatchBudget& budget) {
  const std::string relative = change.exact_path.value_or(change.path);
  // What the attributes have git show as binary is read no further.
  if (diff_attribute_unset(repo, relative)) {
    change.is_binary = true;
    change.diff = std::string();
    return;
  }
  // A moved file's old name in the form `relative` has: its readable form
  // may not name the file.
  const std::optional<std::string> old_relative =
      change.old_path ? std::optional(change.exact_old_path.value_or(*change.old_path)) : std::nullopt;
  // Measured before either side is read: HEAD's from its blob's header (a
  // moved file's from its old path), a link's by its target text. A file
  // that cannot be read is listed without its patch: its own diff says why.
  const std::string exact = text::unescape_path_bytes(relative);
  const std::optional<std::string> old_exact =
      old_relative ? std::optional(text::unescape_path_bytes(*old_relative)) : std::nullopt;
  auto sizes = measure_patch_sides(repo, head, root, exact, old_exact);
  if (!sizes) return;
  if (sizes->head > kLargestPatchedFile || sizes->disk > kLargestPatchedFile) {
    // The first bytes of a file on disk still tell a binary one (a link's
    // side is its target text, not what it leads to).
    std::error_code ec;
    const bool regular = fs::is_regular_file(fs::symlink_status(root / exact, ec));
    auto info = regular ? workspace_file_info(root, relative) : Result<WorkspaceFileInfo>(WorkspaceFileInfo{});
    change.is_binary = info && info->is_binary;
    if (change.is_binary) change.diff = std::string();
    return;
  }
  // Once the answer's budget is spent a file is listed as it stands, unread.
  if (!budget.take(patch_bytes_bound(*sizes, change.path))) return;
  // A moved file is compared with what its old path held.
  auto sides = read_file_sides(repo, head, root, relative, old_relative);
  if (!sides) return;
  change.is_binary = environment::looks_binary(sides->head) || environment::looks_binary(sides->disk);
  if (change.is_binary) {
    change.diff = std::string();
    return;
  }
  semantic_diff::LineCounts counts;
  change.diff = semantic_diff::render_unified_diff(sides->head, sides->disk, 3,
                                                   fmt::format("a/{}", change.old_path.value_or(change.path)),
                                                   fmt::format("b/{}", change.path),
                                                   &counts);
  if (auto modes = sides->mode_change()) change.diff->insert(0, semantic_diff::mode_change_lines(*modes));
  change.additions = counts.additions;
  change.deletions = counts.deletions;
}

// Reading and diffing the files one after the other costs as much again as
// the status: a few threads, each with its own repository handle, take the
// next file in turn. Below this many files a thread is not worth it.
constexpr std::size_t kFilesPerThread = 32;
constexpr std::size_t kMostThreads = 4;

}  // namespace

Result<WorkspaceChanges> compute_workspace_changes(const fs::path& root,
                                                   substrate::workspace::WorkspaceChangeSummary summary) {
  WorkspaceChanges out;
  out.change_count = summary.change_count;
  out.has_publishable_work = summary.has_publishable_work;
  if (summary.changed_files.empty()) return out;
  auto repo = environment::open_repository(root);
  if (!repo) return fail(AppError::internal("substrate worktree open failed: " + repo.error().text()));
  out.changed_files.reserve(summary.changed_files.size());
  for (auto& file : summary.changed_files) {
    WorkspaceFileChange change;
    change.path = std::move(file.path);
    change.status = std::move(file.status);
    change.exact_path = std::move(file.exact_path);
    change.old_path = std::move(file.old_path);
    change.exact_old_path = std::move(file.exact_old_path);
    out.changed_files.push_back(std::move(change));
  }
  std::atomic<std::size_t> next{0};
  PatchBudget budget(kChangesPatchBudget);
  auto work = [&](git_repository* handle) {
    const auto head = head_tree_of(handle);
    for (std::size_t i = next++; i < out.changed_files.size(); i = next++)
      fill_patch(out.changed_files[i], handle, head.get(), root, budget);
  };
  std::mutex failed_lock;
  std::exception_ptr failed;
  std::vector<std::thread> others;
  const std::size_t helpers = std::min(kMostThreads, out.changed_files.size() / kFilesPerThread);
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      others.emplace_back([&] {
        try {
          // A handle that cannot be had leaves its share to the others.
          if (auto own = environment::open_repository(root)) work(own->get());
        } catch (...) {
          std::lock_guard hold(failed_lock);
          failed = std::current_exception();
        }
      });
    } catch (...) {
      break;  // no more threads to be had: fewer do it
    }
  }
  {
    // Joined however this thread's share ends, a throw in it too.
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (auto& t : threads) t.join();
      }
    } join_all{others};
    work(repo->get());
  }
  if (failed) std::rethrow_exception(failed);
  return out;
}

}  // namespace quaverlin::session_workspace

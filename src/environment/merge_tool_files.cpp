/*
 * Hands one conflicted file to an external merge tool and later ends the tool and clears its
 * scratch files. A launch writes the index's three versions into a private temporary folder,
 * builds the command, spawns it and puts the child in a list shared by the whole process under a
 * mutex. Ending tools works from that list by work tree, while cleanup works from folder names
 * alone, so it also finds folders left by an earlier run. The folder of a tool that started stays
 * until that cleanup.
 */
#include "environment/merge_tool_files.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "environment/conflicts.hpp"
#include "environment/merge_tools.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_paths.hpp"
#include "logging/logger.hpp"
#include "paths/path_inside.hpp"
#include "platform/child_process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

// "quaverlin-merge-<hash of the repository's git folder>-", the prefix of
// every scratch folder of one repository.
std::string folder_prefix(git_repository* repo) {
  // Hashing the git folder's path gives the same name on every call, so cleanup can recognise this
  // repository's folders without any record of them. The arithmetic is unsigned and wraps by
  // design. Changing it would orphan folders already on disk.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : std::string_view(git_repository_path(repo))) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return fmt::format("quaverlin-merge-{:016x}-", hash);
}

Result<fs::path> make_private_folder(git_repository* repo) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to create temp dir: {}", ec.message())));
  // mkdtemp overwrites the six X's in place, so the string must be writable and holds the real
  // name afterwards. It creates the folder open to its owner alone.
  std::string pattern = (tmp / (folder_prefix(repo) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::git(fmt::format("Failed to create temp dir: {}", std::strerror(errno))));
  }
  return fs::path(pattern);
}

// Removes a scratch folder that will never be used (preparing failed, or the
// tool did not start).
void discard_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) logging::logger(kGitLogTarget)->debug("Failed to clean up merge temp dir: {}", ec.message());
}

struct ConflictContents {
  std::string base, ours, theirs;
};

std::string blob_text(git_repository* repo, const git_index_entry* entry) {
  // A side is absent when, say, both branches added the file and there is no ancestor. That and an
  // unreadable blob both give an empty text.
  if (!entry) return {};
  return read_blob(repo, entry->id).value_or(std::string());
}

Result<ConflictContents> conflict_contents(git_repository* repo, git_index* index, const std::string& path) {
  ConflictContents contents;
  auto find_path = [&](const IndexConflict& conflict) {
    // Index paths are raw bytes while the caller's path is text, so the lossy form is what gets
    // compared. Any one side may match, since a file deleted on one side has no entry there. When
    // no conflict matches, the contents stay empty and no error is raised.
    auto matches = [&](const git_index_entry* e) { return e && text::lossy_utf8(e->path) == path; };
    if (!matches(conflict.ours) && !matches(conflict.theirs) && !matches(conflict.ancestor)) return true;
    contents = {blob_text(repo, conflict.ancestor), blob_text(repo, conflict.ours), blob_text(repo, conflict.theirs)};
    return false;
  };
  if (auto walked = for_each_conflict(index, "Failed to read conflict", find_path); !walked) return fail(walked.error());
  return contents;
}

Result<void> write_side(const fs::path& file, const std::string& content, std::string_view what) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so a full disk shows in the stream's state before it
  // is tested.
  out.close();
  if (!out) return fail(AppError::git(fmt::format("Failed to write {} file: {}", what, std::strerror(errno))));
  return {};
}

// A started tool and the work tree (resolved) whose file it merges.
struct RunningTool {
  platform::ChildProcess child;
  fs::path worktree;
};

// Started tools stay owned here until they end, so they are reaped and die
// with the application like every other child, or with their session.
struct RunningTools {
  std::mutex mutex;
  std::vector<RunningTool> tools;
};

RunningTools& running_tools() {
  static RunningTools running;
  return running;
}

void keep_running_tool(platform::ChildProcess child, fs::path worktree) {
  auto& running = running_tools();
  std::lock_guard lock(running.mutex);
  // Each launch first drops tools that have ended, which reaps them. One whose status cannot be
  // read stays in the list.
  std::erase_if(running.tools, [](RunningTool& tool) {
    auto status = tool.child.try_wait();
    return status && status->has_value();
  });
  running.tools.push_back({std::move(child), std::move(worktree)});
}

// The resolved form of `path`; empty when it cannot be resolved.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  if (ec) return {};
  return out;
}

// Shared by all the tools ended in one call, between SIGTERM and SIGKILL.
constexpr auto kToolGrace = std::chrono::milliseconds(1000);

// Waits until `until` at most for the tool's leader to end, leaving it
// unreaped: its group's id then stays the tool's for the signal after.
void wait_unreaped(const platform::ChildProcess& child, std::chrono::steady_clock::time_point until) {
  while (!child.has_exited()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The cast above drops the fraction of a millisecond, so one is added back to keep the poll
    // from waking just short of the deadline. Without a descriptor to watch, the loop looks again
    // every 10 ms at most.
    if (pollfd watch{child.exit_fd(), POLLIN, 0}; watch.fd >= 0) {
      ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

Result<MergeToolFiles> prepare_merge_tool_files(git_repository* repo, const std::string& path) {
  auto merged = resolve_repository_path(repo, path);
  if (!merged) return fail(merged.error());
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  auto contents = conflict_contents(repo, index->get(), path);
  if (!contents) return fail(contents.error());
  // Made only after the path, index and contents were read, so those failures leave no folder
  // behind. From here on, a failure has to discard it.
  auto folder = make_private_folder(repo);
  if (!folder) return fail(folder.error());
  std::string stem = path;
  // Separators would name subfolders that do not exist: "src/a.cpp" becomes "src_a.cpp", giving
  // "src_a.cpp.BASE" and its siblings. The merged path is no copy but the work tree's own file.
  std::ranges::replace(stem, '/', '_');
  std::ranges::replace(stem, '\\', '_');

  MergeToolFiles files{(*folder / (stem + ".BASE")).string(), (*folder / (stem + ".OURS")).string(),
                       (*folder / (stem + ".THEIRS")).string(), merged->string()};
  for (auto [file, content, what] : {std::tuple{&files.base_path, &contents->base, "base"},
                                     std::tuple{&files.ours_path, &contents->ours, "ours"},
                                     std::tuple{&files.theirs_path, &contents->theirs, "theirs"}}) {
    if (auto written = write_side(*file, *content, what); !written) {
      discard_folder(*folder);
      return fail(written.error());
    }
  }
  return files;
}

Result<void> launch_merge_tool_for_file(git_repository* repo, const std::string& path, const std::string& tool_id,
                                        std::string_view configured_terminal) {
  auto files = prepare_merge_tool_files(repo, path);
  if (!files) return fail(files.error());
  auto command = merge_tool_command_to_run(tool_id, files->base_path, files->ours_path, files->theirs_path,
                                           files->merged_path, configured_terminal);
  if (!command) {
    discard_folder(fs::path(files->base_path).parent_path());
    return fail(command.error());
  }
  platform::ProcessSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  platform::ChildStdio stdio{platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()};
  auto child = platform::ChildProcess::spawn(spec, stdio);
  if (!child) {
    discard_folder(fs::path(files->base_path).parent_path());
    return fail(
        AppError::git(fmt::format("Failed to launch merge tool '{}': {}", command->program, child.error().text())));
  }
  const char* workdir = git_repository_workdir(repo);
  // Without a work tree, or with one that cannot be resolved, the path is empty and ending tools
  // by work tree passes this one over.
  keep_running_tool(std::move(*child), workdir ? resolved_path(workdir) : fs::path());
  return {};
}

void end_merge_tools_in(const std::filesystem::path& worktree) { end_merge_tools_in(std::span(&worktree, 1)); }

void end_merge_tools_in(std::span<const std::filesystem::path> worktrees) {
  std::vector<fs::path> roots;
  // Resolved as the tools' own paths were at launch, so a symlinked spelling of the same folder
  // still matches.
  for (const auto& worktree : worktrees) {
    if (auto root = resolved_path(worktree); !root.empty()) roots.push_back(std::move(root));
  }
  if (roots.empty()) return;
  const auto in_roots = [&roots](const fs::path& tool_worktree) {
    return std::ranges::any_of(roots, [&](const fs::path& root) { return paths::is_within(tool_worktree, root); });
  };
  // Matches are moved out under the lock and waited for after it is released, so a launch
  // elsewhere is not held up for the grace.
  std::vector<RunningTool> ending;
  {
    auto& running = running_tools();
    std::lock_guard lock(running.mutex);
    for (auto it = running.tools.begin(); it != running.tools.end();) {
      if (!it->worktree.empty() && in_roots(it->worktree)) {
        ending.push_back(std::move(*it));
        it = running.tools.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every group is asked at once, so the grace runs once for all of them.
  // Each is killed while its leader is unreaped: what the tool started in
  // it ends too, even once the leader itself has gone.
  for (auto& tool : ending) tool.child.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kToolGrace;
  for (auto& tool : ending) {
    // If the first tool takes 700 ms to end, the second has 300 ms left; once the deadline passes,
    // the rest are killed without waiting. The wait after SIGKILL reaps the leader, so it must
    // come last.
    wait_unreaped(tool.child, deadline);
    tool.child.signal(SIGKILL);
    [[maybe_unused]] auto ended = tool.child.wait();
  }
}

void cleanup_merge_tool_folder(git_repository* repo) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::string prefix = folder_prefix(repo);
  // If the temporary folder cannot be opened, the iterator equals the end and nothing is removed.
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    // Only real folders this user made: never follow a link planted in the
    // shared temporary folder.
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // A separate error code keeps one folder's failure from stopping the others; it is only
    // logged.
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
    if (remove_ec) {
      logging::logger(kGitLogTarget)->debug("Failed to clean up merge temp dir: {}", remove_ec.message());
    }
  }
}

}  // namespace quaverlin::environment

#include "environment/merge_tool_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "environment/conflicts.hpp"
#include "environment/merge_tools.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_paths.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

// "quaverlin-merge-<hash of the repository's git folder>-", the prefix of
// every scratch folder of one repository.
std::string folder_prefix(git_repository* repo) {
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
  if (!entry) return {};
  return read_blob(repo, entry->id).value_or(std::string());
}

Result<ConflictContents> conflict_contents(git_repository* repo, git_index* index, const std::string& path) {
  ConflictContents contents;
  auto find_path = [&](const IndexConflict& conflict) {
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
  out.close();
  if (!out) return fail(AppError::git(fmt::format("Failed to write {} file: {}", what, std::strerror(errno))));
  return {};
}

// Started tools stay owned here until they end, so they are reaped and die
// with the application like every other child.
void keep_running_tool(platform::ChildProcess child) {
  static std::mutex mutex;
  static std::vector<platform::ChildProcess> running;
  std::lock_guard lock(mutex);
  std::erase_if(running, [](platform::ChildProcess& c) {
    auto status = c.try_wait();
    return status && status->has_value();
  });
  running.push_back(std::move(child));
}

}  // namespace

Result<MergeToolFiles> prepare_merge_tool_files(git_repository* repo, const std::string& path) {
  auto merged = resolve_repository_path(repo, path);
  if (!merged) return fail(merged.error());
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  auto contents = conflict_contents(repo, index->get(), path);
  if (!contents) return fail(contents.error());
  auto folder = make_private_folder(repo);
  if (!folder) return fail(folder.error());
  std::string stem = path;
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

Result<void> launch_merge_tool_for_file(git_repository* repo, const std::string& path, const std::string& tool_id) {
  auto files = prepare_merge_tool_files(repo, path);
  if (!files) return fail(files.error());
  auto command =
      build_merge_tool_command(tool_id, files->base_path, files->ours_path, files->theirs_path, files->merged_path);
  platform::ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  platform::ChildStdio stdio{platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()};
  auto child = platform::ChildProcess::spawn(spec, stdio);
  if (!child) {
    discard_folder(fs::path(files->base_path).parent_path());
    return fail(
        AppError::git(fmt::format("Failed to launch merge tool '{}': {}", command.program, child.error().text())));
  }
  keep_running_tool(std::move(*child));
  return {};
}

void cleanup_merge_tool_folder(git_repository* repo) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::string prefix = folder_prefix(repo);
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    // Only real folders this user made: never follow a link planted in the
    // shared temporary folder.
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
    if (remove_ec) {
      logging::logger(kGitLogTarget)->debug("Failed to clean up merge temp dir: {}", remove_ec.message());
    }
  }
}

}  // namespace quaverlin::environment

#pragma once
// Real git repositories for tests, built with the git command line so that
// the code under test is checked against git itself. Commits get a fixed
// author and committer and dates that advance by one minute per commit, so
// repositories built the same way have the same ids.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::testing {

inline constexpr std::string_view kTestAuthorName = "Test Author";
inline constexpr std::string_view kTestAuthorEmail = "author@example.test";

// Points git (the command line and libgit2's global, XDG and system
// configuration) at an empty home folder of this test program, so the
// developer's own configuration never leaks into a test. Called by every
// builder; safe to call again.
void isolate_git_configuration();

// Removes that home folder now: for a child process that ends with
// `_Exit`, which runs no exit handler.
void remove_isolated_git_home();

// Runs git with `args` in `cwd` and returns its standard output; throws
// std::runtime_error with git's standard error when it fails.
std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt);

class RepoBuilder {
 public:
  // `git init` of a work tree (or a bare repository) at `dir`, on `branch`.
  static RepoBuilder init(const std::filesystem::path& dir, std::string_view branch = "main");
  static RepoBuilder init_bare(const std::filesystem::path& dir, std::string_view branch = "main");
  // `git clone` of `url` into `dir`.
  static RepoBuilder clone(const std::string& url, const std::filesystem::path& dir);
  // A builder for an existing repository.
  static RepoBuilder open(const std::filesystem::path& dir);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes (creating folders) or removes a work-tree file.
  RepoBuilder& write(std::string_view relative, std::string_view content);
  RepoBuilder& remove(std::string_view relative);
  // Stages everything and commits; returns the new commit's id.
  std::string commit(std::string_view message);
  // write + commit.
  std::string commit_file(std::string_view relative, std::string_view content, std::string_view message);

  void branch(std::string_view name, std::string_view start = "HEAD");
  void checkout(std::string_view name);
  void tag(std::string_view name, std::string_view target = "HEAD");
  void annotated_tag(std::string_view name, std::string_view message, std::string_view target = "HEAD");
  void set_config(std::string_view key, std::string_view value);
  void add_remote(std::string_view name, std::string_view url);

  // git in this repository, with the fixed identity and the next commit date.
  std::string git(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt);
  // The full id a revision names.
  std::string rev(std::string_view revision);

 private:
  explicit RepoBuilder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Appends a history of `commits` commits to branch `branch` of the
// repository at `repo` through `git fast-import`, in seconds even for tens of
// thousands: each commit changes one of `files` files spread over folders,
// some commits add a binary file, and every `merge_every` commits a side
// branch of two commits is merged back. Returns the tip's id.
std::string fast_import_history(const std::filesystem::path& repo, std::string_view branch, std::size_t commits,
                                std::size_t files = 400, std::size_t merge_every = 500);

// Makes the bare repository at `bare` refuse every push with a pre-receive
// hook that prints `message`.
void reject_pushes(const std::filesystem::path& bare, std::string_view message = "pushes are closed");

}  // namespace quaverlin::testing

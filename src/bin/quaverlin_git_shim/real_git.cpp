#include "quaverlin_git_shim/real_git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "git_shim_mark/git_shim_mark.hpp"

extern char** environ;

namespace quaverlin::git_shim {
namespace {

// Lexically equal folders: separators collapsed, a trailing one and "."
// parts ignored. Nothing is resolved on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  };
  return normal(a) == normal(b);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::filesystem::path> find_real_git(std::string_view path_list,
                                                   std::span<const std::filesystem::path> skip_folders) {
  struct stat self {};
  const bool know_self = ::stat("/proc/self/exe", &self) == 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = path_list.find(':', start);
    const std::string_view entry =
        path_list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::filesystem::path folder{std::string{entry}};
    bool skip = false;
    for (const auto& skipped : skip_folders) skip = skip || same_folder(folder, skipped);
    if (!skip) {
      const std::filesystem::path candidate = (entry.empty() ? std::filesystem::path{"."} : folder) / "git";
      struct stat info {};
      // Another shim (a copy, another home's, an older install's) would look
      // for the real git from the front of PATH again and find this one.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0 &&
          !(know_self && same_file(info, self)) && !is_git_shim(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

int run_real_git(const char* argv0, std::span<const std::string> args) {
  std::vector<std::filesystem::path> skip;
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && own.has_parent_path()) skip.push_back(own.parent_path());
  if (argv0 != nullptr && *argv0 != '\0') {
    const std::filesystem::path invoked{argv0};
    // A bare name has the empty folder: empty PATH entries are then skipped.
    skip.push_back(invoked.parent_path());
  }
  const char* path = std::getenv("PATH");
  const auto git = path == nullptr ? std::nullopt : find_real_git(path, skip);
  if (!git) {
    // These words are what tells a shim from a real git (git_shim_mark.hpp).
    std::fputs(
        "quaverlin-git-shim: could not locate the real `git` binary on PATH (after excluding the shim's own "
        "directory). Is git installed?\n",
        stderr);
    return 127;
  }
  ::setenv("QUAVERLIN_GIT_SHIM_INVOKED", "1", 1);
  std::vector<char*> argv;
  std::string program = git->string();
  argv.push_back(program.data());
  std::vector<std::string> copies(args.begin(), args.end());
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  const int error = errno;
  std::fprintf(stderr, "quaverlin-git-shim: failed to invoke %s: %s (os error %d)\n", program.c_str(),
               std::strerror(error), error);
  return 127;
}

}  // namespace quaverlin::git_shim

#include "environment/git_cli.hpp"

#include <cstdlib>

#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "paths/paths.hpp"
#include "platform/executables.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

fs::path shim_dir() {
  const char* dir = std::getenv("QUAVERLIN_GIT_SHIM_DIR");
  if (dir && *dir) return dir;
  return paths::quaverlin_home_dir() / "shims";
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// PATH without the shim folder.
std::string path_without_shims() {
  const char* raw = std::getenv("PATH");
  std::string_view rest = raw ? raw : "/bin:/usr/bin";
  fs::path shims = shim_dir();
  std::string kept;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!same_folder(folder.empty() ? fs::path(".") : fs::path(folder), shims)) {
      if (!kept.empty()) kept += ':';
      kept += folder;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept;
}

}  // namespace

std::optional<fs::path> find_real_git() { return platform::find_executable_in("git", path_without_shims()); }

Result<platform::ProcessOutput> run_git(const GitRun& run) {
  std::string path = path_without_shims();
  auto git = platform::find_executable_in("git", path);
  if (!git) return fail(AppError::io("git was not found on PATH"));
  platform::ProcessSpec spec;
  spec.program = git->string();
  spec.args = run.args;
  spec.cwd = run.cwd;
  spec.env = run.env;
  // git works on the repository of its folder, never one the application's
  // own environment happens to name.
  spec.env_remove = {"GIT_DIR",         "GIT_WORK_TREE",      "GIT_INDEX_FILE",
                     "GIT_COMMON_DIR",  "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                     "GIT_NAMESPACE",   "GIT_PREFIX"};
  spec.env.insert_or_assign("PATH", std::move(path));
  spec.env.insert_or_assign("QUAVERLIN_GIT_SHIM_INVOKED", std::string("1"));
  spec.stdin_text = run.stdin_text;
  spec.timeout = run.timeout;
  return platform::run_process(spec);
}

std::string git_output_text(std::string_view bytes) {
  return std::string(text::trim_white_space(text::lossy_utf8(bytes)));
}

}  // namespace quaverlin::environment

#include "agents/git_shim_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "files/atomic_write.hpp"
#include "paths/paths.hpp"
#include "platform/program_path.hpp"
#include "text/shell_quote.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Copies through a temporary file and a rename, so that agents running the
// installed shim keep their copy and never see a half-written one.
bool install_copy(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path temporary = target.parent_path() / (".git-install-" + std::to_string(::getpid()));
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, ec);
  const auto written = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(temporary, written, ec);
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

// The shim program `dir` offers, by the names it is tried under; none when
// it offers none.
std::optional<fs::path> shim_source_in(const fs::path& dir) {
  for (const char* name : {"quaverlin-git-shim", "quaverlin_git_shim"}) {
    if (is_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Installs the shim `source` as `git` in the home folder's "shims".
std::optional<fs::path> install_shim(const fs::path& source) {
  const fs::path shims = paths::quaverlin_home_dir() / "shims";
  std::error_code ec;
  fs::create_directories(shims, ec);
  if (ec) return std::nullopt;
  const fs::path target = shims / "git";
  bool copy = true;
  struct stat installed {};
  if (::stat(target.c_str(), &installed) == 0) {
    struct stat offered {};
    if (::stat(source.c_str(), &offered) != 0) return std::nullopt;
    copy = installed.st_size != offered.st_size || offered.st_mtim.tv_sec > installed.st_mtim.tv_sec ||
           (offered.st_mtim.tv_sec == installed.st_mtim.tv_sec && offered.st_mtim.tv_nsec > installed.st_mtim.tv_nsec);
  }
  if (copy && !install_copy(source, target) && !is_file(target)) return std::nullopt;
  return shims;
}

}  // namespace

std::optional<fs::path> prepare_git_shim_dir(const fs::path& dir) {
  if (is_file(dir / "git")) return dir;
  const auto source = shim_source_in(dir);
  if (!source) return std::nullopt;
  return install_shim(*source);
}

std::optional<fs::path> prepare_own_git_shim_dir(const fs::path& own) {
  const auto source = shim_source_in(own);
  if (!source) return std::nullopt;
  if (same_file(own / "git", *source)) return own;
  return install_shim(*source);
}

std::optional<fs::path> git_shim_dir() {
  if (const char* named = std::getenv("QUAVERLIN_GIT_SHIM_DIR"); named != nullptr && text::is_valid_utf8(named)) {
    if (auto prepared = prepare_git_shim_dir(named)) return prepared;
  }
  const auto self = platform::program_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  if (auto beside = prepare_own_git_shim_dir(self->parent_path())) return beside;
  // A build tree keeps each program in a folder of its own.
  return prepare_git_shim_dir(self->parent_path().parent_path() / "quaverlin_git_shim");
}

std::optional<std::string> to_bash_path(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  return path.string();
}

std::optional<ShellStartFiles> write_git_shim_rc_files(const fs::path& shim_dir) {
  const fs::path shims = paths::quaverlin_home_dir() / "shims";
  std::error_code ec;
  fs::create_directories(shims, ec);
  if (ec) return std::nullopt;
  const auto dir_form = to_bash_path(shim_dir);
  const auto env_form = to_bash_path(shims / "quaverlin-bash-env.sh");
  const auto rc_form = to_bash_path(shims / "quaverlin-bash-rc.sh");
  if (!dir_form || !env_form || !rc_form) return std::nullopt;
  const std::string env_text = "_quaverlin_git_shim_dir=" + text::shell_quote(*dir_form) +
                               "\n"
                               "case \":$PATH:\" in\n"
                               "*:\"$_quaverlin_git_shim_dir\":*) ;;\n"
                               "*) export PATH=\"$_quaverlin_git_shim_dir:$PATH\" ;;\n"
                               "esac\n";
  const std::string rc_text = "if [ -r \"$HOME/.bashrc\" ]; then\n. \"$HOME/.bashrc\"\nfi\n" + env_text;
  if (!files::write_file_atomic(shims / "quaverlin-bash-env.sh", env_text)) return std::nullopt;
  if (!files::write_file_atomic(shims / "quaverlin-bash-rc.sh", rc_text)) return std::nullopt;
  return ShellStartFiles{*env_form, *rc_form};
}

}  // namespace quaverlin::agents

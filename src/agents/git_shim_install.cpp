#include "agents/git_shim_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "environment/git_shim_folder.hpp"
#include "files/atomic_write.hpp"
#include "text/shell_quote.hpp"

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

// Installs the shim `source` as `git` in `shims`.
std::optional<fs::path> install_shim(const fs::path& shims, const fs::path& source) {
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

std::optional<fs::path> prepare(const std::optional<environment::GitShimPlace>& place) {
  if (!place) return std::nullopt;
  if (!place->install_from) return place->folder;
  return install_shim(place->folder, *place->install_from);
}

}  // namespace

std::optional<fs::path> prepare_git_shim_dir(const fs::path& dir) {
  return prepare(environment::git_shim_place_in(dir));
}

std::optional<fs::path> prepare_own_git_shim_dir(const fs::path& own) {
  return prepare(environment::own_git_shim_place_in(own));
}

std::optional<fs::path> git_shim_dir() { return prepare(environment::git_shim_place()); }

std::optional<std::string> to_bash_path(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  return path.string();
}

std::optional<ShellStartFiles> write_git_shim_rc_files(const fs::path& shim_dir) {
  const fs::path shims = environment::git_shim_install_folder();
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
  // An interactive shell reads the user's ~/.bashrc, which may put another
  // folder holding git in front of the shim's (already on PATH from the
  // terminal's environment): after it the shim is put first again unless it
  // is first already.
  const std::string rc_text = "if [ -r \"$HOME/.bashrc\" ]; then\n. \"$HOME/.bashrc\"\nfi\n"
                              "_quaverlin_git_shim_dir=" +
                              text::shell_quote(*dir_form) +
                              "\n"
                              "case \"$PATH:\" in\n"
                              "\"$_quaverlin_git_shim_dir\":*) ;;\n"
                              "*) export PATH=\"$_quaverlin_git_shim_dir:$PATH\" ;;\n"
                              "esac\n";
  if (!files::write_file_atomic(shims / "quaverlin-bash-env.sh", env_text)) return std::nullopt;
  if (!files::write_file_atomic(shims / "quaverlin-bash-rc.sh", rc_text)) return std::nullopt;
  return ShellStartFiles{*env_form, *rc_form};
}

}  // namespace quaverlin::agents

/*
 * Works out folder locations from environment variables and the platform's per-user folders, and
 * looks up one subfolder by name whatever its case. Where an environment override exists, it is
 * consulted before the platform. A missing platform folder ends in an error for the data and
 * settings folders, but in a relative path for the home folder.
 */
#include "paths/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::paths {
namespace {

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied, since a later change to the environment may overwrite what getenv points to.
  return std::string(value);
}

}  // namespace

std::filesystem::path quaverlin_home_dir() {
  if (auto home = unicode_env("QUAVERLIN_HOME"); home && !home->empty()) return *home;
  if (auto user_home = platform::home_dir()) return *user_home / ".quaverlin";
  return ".quaverlin";
}

Result<std::filesystem::path> app_data_dir() {
  auto data = platform::data_dir();
  if (!data) return fail(AppError::environmental("APPDATA not set"));
  return *data / "com.quaverlin.desktop";
}

Result<std::filesystem::path> resolve_data_dir() {
  if (auto data = unicode_env("QUAVERLIN_DATA_DIR")) return std::filesystem::path(*data);
  return app_data_dir();
}

Result<std::filesystem::path> settings_dir() {
  if (auto config = platform::config_dir()) return *config / "quaverlin";
  // A folder relative to wherever the program was started would scatter
  // settings about; without a configuration folder there is none to use.
  return fail(AppError::config("Could not determine config directory"));
}

std::optional<std::string> find_child_dir_ignoring_case(const std::filesystem::path& parent,
                                                        std::string_view name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) return std::nullopt;
  const std::string wanted = text::lowercase_unicode(name);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string entry_name = it->path().filename().string();
    if (text::lowercase_unicode(entry_name) != wanted) continue;
    std::error_code status_ec;
    // is_directory follows links, so a link to a folder needs the second test to be turned away. A
    // matching file or link does not end the search: where names are case-sensitive, "Foo" may be
    // a file and "foo" the folder.
    if (it->is_directory(status_ec) && !it->is_symlink(status_ec)) return entry_name;
  }
  return std::nullopt;
}

}  // namespace quaverlin::paths

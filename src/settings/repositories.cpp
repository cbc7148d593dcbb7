/*
 * Turns the text of a clone folder setting into a path, asking for the home folder again at each
 * call.
 */
#include "settings/repositories.hpp"

#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::settings {

std::string default_clone_directory() {
  const auto home = platform::home_dir();
  const std::filesystem::path base = home ? *home : std::filesystem::path("~");
  // The folder travels as settings text (YAML, JSON), which must be UTF-8.
  return text::lossy_utf8((base / ".quaverlin" / "repos").string());
}

std::filesystem::path clone_directory_path(std::string_view setting) {
  if (setting.empty()) return default_clone_directory();
  const auto home = platform::home_dir();
  // With no home folder the text is returned as it stands, so `~/x` keeps its tilde.
  if (!home) return std::filesystem::path(setting);
  if (setting == "~") return *home;
  // `~/work` loses two characters and becomes `work` below the home folder.
  if (setting.starts_with("~/")) return *home / std::filesystem::path(setting.substr(2));
  const std::filesystem::path path(setting);
  return path.is_absolute() ? path : *home / path;
}

}  // namespace quaverlin::settings

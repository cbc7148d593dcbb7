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

}  // namespace quaverlin::settings

#include "settings/repositories.hpp"

#include "platform/known_folders.hpp"

namespace quaverlin::settings {

std::string default_clone_directory() {
  const auto home = platform::home_dir();
  const std::filesystem::path base = home ? *home : std::filesystem::path("~");
  return (base / ".quaverlin" / "repos").string();
}

}  // namespace quaverlin::settings

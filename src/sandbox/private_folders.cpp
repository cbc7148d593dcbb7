#include "sandbox/private_folders.hpp"

#include <system_error>

#include "paths/paths.hpp"
#include "platform/known_folders.hpp"

namespace quaverlin::sandbox {

namespace fs = std::filesystem;

fs::path sandbox_home_dir() { return platform::home_dir().value_or(fs::path("/tmp")); }

void hide_private_folders(SandboxLaunch& launch, const std::vector<fs::path>& also) {
  std::vector<fs::path> hidden{paths::quaverlin_home_dir()};
  if (auto data_dir = paths::resolve_data_dir(); data_dir && !data_dir->empty()) hidden.push_back(*data_dir);
  if (auto settings = paths::settings_dir()) hidden.push_back(*settings);
  hidden.insert(hidden.end(), also.begin(), also.end());
  launch.private_home = sandbox_home_dir();
  launch.hidden.clear();
  for (const auto& folder : hidden) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (!ec) launch.hidden.push_back(absolute.lexically_normal());
  }
}

}  // namespace quaverlin::sandbox

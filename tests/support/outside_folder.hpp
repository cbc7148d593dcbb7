#pragma once
// A folder outside /tmp (which the sandbox hides whatever it holds) and
// outside the user's home, for tests of folders that lie elsewhere; removed
// with what it holds when it goes.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace quaverlin::testing {

class OutsideFolder {
 public:
  // Under /var/tmp, named after `label`; none when it cannot be made there.
  explicit OutsideFolder(std::string_view label) {
    std::random_device random;
    const std::filesystem::path folder = std::filesystem::path("/var/tmp") /
                                         ("quaverlin-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec) && !ec) path_ = folder;
  }
  OutsideFolder(const OutsideFolder&) = delete;
  OutsideFolder& operator=(const OutsideFolder&) = delete;
  ~OutsideFolder() {
    std::error_code ec;
    if (path_) std::filesystem::remove_all(*path_, ec);
  }

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace quaverlin::testing

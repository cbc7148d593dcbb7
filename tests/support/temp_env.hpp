#pragma once
// Per-test folders: a temporary root with the home folder (QUAVERLIN_HOME),
// the data folder (QUAVERLIN_DATA_DIR) and the XDG configuration, data and
// cache folders pointed into it. All exist when the constructor returns; the
// variables get their earlier values back and the root is removed when the
// object goes away.

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::testing {

class TempEnv {
 public:
  TempEnv();

  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  // QUAVERLIN_HOME.
  [[nodiscard]] std::filesystem::path home_dir() const { return root() / "home"; }
  // QUAVERLIN_DATA_DIR.
  [[nodiscard]] std::filesystem::path data_dir() const { return root() / "data"; }
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME.
  [[nodiscard]] std::filesystem::path config_home() const { return root() / "xdg-config"; }
  [[nodiscard]] std::filesystem::path xdg_data_home() const { return root() / "xdg-data"; }
  [[nodiscard]] std::filesystem::path cache_home() const { return root() / "xdg-cache"; }
  // The settings folder that the code resolves: XDG_CONFIG_HOME/quaverlin.
  [[nodiscard]] std::filesystem::path settings_dir() const { return config_home() / "quaverlin"; }

  // Sets further variables for the life of the fixture.
  ScopedEnv& env() { return env_; }

 private:
  TempDir root_;
  ScopedEnv env_;
};

}  // namespace quaverlin::testing

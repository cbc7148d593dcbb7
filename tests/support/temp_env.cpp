/*
 * Creates the folders under the temporary root, then points the variables at them.
 */
#include "support/temp_env.hpp"

namespace quaverlin::testing {

TempEnv::TempEnv() {
  // settings_dir gets no variable of its own because it lies inside config_home.
  for (const auto& dir : {home_dir(), data_dir(), config_home(), xdg_data_home(), cache_home(), settings_dir()}) {
    std::filesystem::create_directories(dir);
  }
  env_.set("QUAVERLIN_HOME", home_dir().string());
  env_.set("QUAVERLIN_DATA_DIR", data_dir().string());
  env_.set("XDG_CONFIG_HOME", config_home().string());
  env_.set("XDG_DATA_HOME", xdg_data_home().string());
  env_.set("XDG_CACHE_HOME", cache_home().string());
}

}  // namespace quaverlin::testing

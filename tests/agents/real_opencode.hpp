#pragma once
// The pinned OpenCode CLI from npm/agent_clis, run offline: first on PATH, with
// home and XDG folders of its own under a scratch folder (its session store
// among them) and none of the user's OpenCode settings.

#include <filesystem>

#include "support/scoped_env.hpp"

namespace quaverlin::agents {

// False when the agent CLIs are not installed (the test is then skipped).
inline bool use_real_opencode(const std::filesystem::path& scratch, quaverlin::testing::ScopedEnv& env) {
  namespace fs = std::filesystem;
  const fs::path real = fs::path(AGENT_CLIS_DIR) / "node_modules" / "opencode-linux-x64" / "bin" / "opencode";
  if (!fs::exists(real)) return false;
  fs::create_directories(scratch / "bin");
  fs::create_symlink(real, scratch / "bin" / "opencode");
  env.set("PATH", (scratch / "bin").string() + ":/usr/bin:/bin");
  env.set("HOME", (scratch / "home").string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    env.set(name, (scratch / name).string());
  }
  for (const char* name : {"OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG_CONTENT",
                           "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_PURE"}) {
    env.set(name, std::nullopt);
  }
  return true;
}

}  // namespace quaverlin::agents

#pragma once
// The environment a folder's version managers set up (tool folders on the
// PATH, tool versions, the managers' own variables), for the processes the
// application starts there, and the trust of a folder's mise and direnv
// configurations. mise, fnm and direnv are run (with a time limit) and their
// JSON read; the others are read from their install folders.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "environments/consent.hpp"
#include "environments/version_manager_detection.hpp"
#include "environments/version_manager_tools.hpp"

namespace quaverlin::environments {

struct VersionManagerEnv {
  // The managers that gave at least one variable, in detection order.
  std::vector<VersionManager> managers;
  // "PATH", when present, is the whole merged search path: the managers'
  // folders first, then this process's own.
  EnvVars vars;
};

// Standard output of `program args...` run in `cwd`, or why it failed:
// "Failed to spawn ...", "... timed out after Ns", "... exited with exit
// code: N: <stderr>", "Invalid UTF-8 from ...".
std::expected<std::string, std::string> run_version_manager_command(std::chrono::milliseconds limit,
                                                                    const std::string& program,
                                                                    const std::vector<std::string>& args,
                                                                    const std::filesystem::path& cwd);

// Whose consent lets a folder's mise and direnv be asked for their
// variables. Asking them evaluates their configuration files, code of the
// repository as much as trusting them is: each file must be content the
// project's consent approved (see check_worktree_trust), asked every time,
// so that a changed file or a withdrawn consent stops them.
struct ConfigConsent {
  // None: mise and direnv are never asked.
  std::shared_ptr<const ProjectConsent> consent;
  std::string project_id;
};

// Results per canonical folder, for five minutes and only while none of the
// configuration files they came from changed and the consent answers as it
// did for mise and direnv.
class VersionManagerEnvCache {
 public:
  static constexpr std::chrono::seconds kLifetime{300};

  struct Entry {
    VersionManagerEnv env;
    std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> config_stamps;
    std::chrono::steady_clock::time_point created_at;
    // The managers whose files needed the consent, and whether it covered them.
    std::vector<std::pair<DetectedManager, bool>> consents;
  };

  [[nodiscard]] std::optional<Entry> lookup(const std::string& key) const;
  void store(const std::string& key, Entry entry);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The application's one cache (agent starts and environment commands share it).
VersionManagerEnvCache& shared_version_manager_cache();

// Never fails: a manager that cannot be resolved, or whose files the
// consent does not cover, is logged and left out.
VersionManagerEnv resolve_version_manager_env(VersionManagerEnvCache& cache, const std::filesystem::path& folder,
                                              const ConfigConsent& consent);

// "mise trust" and "direnv allow" for each of the folder's mise and direnv
// configuration files. These run code of the repository: callers run this
// only with the project's consent. Outcomes are logged.
void trust_version_manager_configs(const std::filesystem::path& folder);

// The same for one detected manager: "mise trust <file>" or "direnv allow
// <file>" per configuration file, run in `folder`; nothing for the others.
void trust_detected_manager(const DetectedManager& manager, const std::filesystem::path& folder);

}  // namespace quaverlin::environments

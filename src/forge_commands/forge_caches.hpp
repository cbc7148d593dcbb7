#pragma once
// What the forge commands keep between calls, in memory only:
// forge_resolution_cache, each project's forge decision (its identity and
// the account chosen, for five minutes), and forge_username_cache, each
// account's user name on its forge. Neither is trusted blindly: a
// resolution is served only while the project's origin, its configured
// forge, its recorded account and that account's row still read as when it
// was kept, so a changed origin or forge type or a deleted or replaced
// account is never served; a user
// name only for the token it was read with. Any change of the accounts
// ("forge:tokens_changed" from the account commands) drops both.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "config_records/forge_type.hpp"
#include "forge/remote_url.hpp"

namespace quaverlin::forge_commands {

class ForgeCaches {
 public:
  static constexpr std::chrono::seconds kResolutionLife{300};

  struct Resolution {
    forge::ForgeInfo info;
    std::string account_id;
    // What the entry was decided from, compared on every use.
    std::string origin;
    std::string configured_origin;
    std::optional<std::string> project_account_id;
    // The forge the project's configuration named (git.forge_type).
    std::optional<config_records::ForgeType> configured_forge;
    std::chrono::steady_clock::time_point kept_at;
  };

  [[nodiscard]] std::optional<Resolution> resolution(const std::string& project_id) const;
  void keep_resolution(const std::string& project_id, Resolution resolution);
  void forget_resolution(const std::string& project_id);

  [[nodiscard]] std::optional<std::string> username(const std::string& account_id, std::string_view token) const;
  void keep_username(const std::string& account_id, std::string_view token, std::string name);

  void forget_all();

 private:
  struct Name {
    std::size_t token_fingerprint = 0;
    std::string name;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Resolution> resolutions_;
  std::map<std::string, Name> usernames_;
};

// The application's caches, made on first use.
std::shared_ptr<ForgeCaches> forge_caches(app::AppState& state);

}  // namespace quaverlin::forge_commands

/*
 * Keeps forge decisions per project and user names per account in two maps behind one mutex, so
 * concurrent commands can share an instance. Lookups hand out copies, which stay valid after
 * another thread replaces or clears an entry. Of a kept decision only the age is checked here;
 * comparing it with the project's present state is the caller's part.
 */
#include "forge_commands/forge_caches.hpp"

#include <functional>

namespace quaverlin::forge_commands {

std::optional<ForgeCaches::Resolution> ForgeCaches::resolution(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  const auto found = resolutions_.find(project_id);
  if (found == resolutions_.end()) return std::nullopt;
  // An entry kept at second 0 is served at 299 but not at 300; it stays in the map until replaced
  // or erased.
  if (std::chrono::steady_clock::now() - found->second.kept_at >= kResolutionLife) return std::nullopt;
  return found->second;
}

void ForgeCaches::keep_resolution(const std::string& project_id, Resolution resolution) {
  // Overwrites whatever time the caller passed, so callers may leave it empty.
  resolution.kept_at = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  resolutions_.insert_or_assign(project_id, std::move(resolution));
}

void ForgeCaches::forget_resolution(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  resolutions_.erase(project_id);
}

std::optional<std::string> ForgeCaches::username(const std::string& account_id, std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto found = usernames_.find(account_id);
  if (found == usernames_.end() || found->second.token_fingerprint != std::hash<std::string_view>{}(token)) {
    return std::nullopt;
  }
  return found->second.name;
}

void ForgeCaches::keep_username(const std::string& account_id, std::string_view token, std::string name) {
  std::lock_guard lock(mutex_);
  usernames_.insert_or_assign(account_id, Name{std::hash<std::string_view>{}(token), std::move(name)});
}

void ForgeCaches::forget_all() {
  std::lock_guard lock(mutex_);
  resolutions_.clear();
  usernames_.clear();
}

std::shared_ptr<ForgeCaches> forge_caches(app::AppState& state) {
  if (auto caches = state.forge_caches()) return caches;
  return state.publish_forge_caches(std::make_shared<ForgeCaches>());
}

}  // namespace quaverlin::forge_commands

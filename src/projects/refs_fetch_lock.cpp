/*
 * Finds or creates a project's lock in a map and takes shares of it; the map's mutex is held only
 * for the lookup, never while waiting for a project's lock.
 */
#include "projects/refs_fetch_lock.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/logger.hpp"

namespace quaverlin::projects {

std::shared_ptr<runtime::WriterPreferringSharedMutex> project_refs_fetch_lock(std::string_view project_id) {
  // Process-wide, as the folders they guard are.
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<runtime::WriterPreferringSharedMutex>> registry;
  std::lock_guard lock(registry_mutex);
  // An unknown id gets an empty slot, filled below under the same mutex, so two first callers
  // cannot make different locks.
  auto& slot = registry[std::string(project_id)];
  if (!slot) slot = std::make_shared<runtime::WriterPreferringSharedMutex>();
  return slot;
}

ProjectRefsFetchShare::ProjectRefsFetchShare(std::string_view project_id, std::string_view label)
    : mutex_(project_refs_fetch_lock(project_id)), lock_(*mutex_, std::try_to_lock) {
  // The constructor's try only decides whether a wait is logged.
  if (lock_.owns_lock()) return;
  logging::logger("quaverlin_lib::domain::substrate_picker")
      ->info("{}: waiting for the deletion of project {} before fetching its substrate refs", label, project_id);
  lock_.lock();
}

}  // namespace quaverlin::projects

#include "projects/folder_registration.hpp"

#include <chrono>

#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"
#include "projects/project_at_folder.hpp"

namespace quaverlin::projects {

namespace {

runtime::KeyedMutex<std::string>& registrations() {
  // Process-wide, as the folders are.
  static runtime::KeyedMutex<std::string> locks;
  return locks;
}

// The folder as the look for its project compares it, so that two spellings
// of one folder wait for the same turn.
std::string folder_key(const std::filesystem::path& folder) {
  const auto resolved = resolve_project_folder(folder);
  return (resolved.empty() ? folder.lexically_normal() : resolved).string();
}

}  // namespace

std::optional<FolderRegistrationTurn> wait_for_folder_registration(const std::filesystem::path& folder,
                                                                   std::stop_token stop) {
  const std::string key = folder_key(folder);
  if (auto turn = registrations().try_lock(key)) return std::move(*turn);
  logging::logger(kProjectLogTarget)
      ->info("Waiting for another clone or import of {} to register it", key);
  // The other may be a whole transfer: a Cancel or the program's stop ends
  // this wait within the tenth of a second each try waits.
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    if (auto turn = registrations().try_lock_for(key, 100ms)) return std::move(*turn);
  }
  return std::nullopt;
}

}  // namespace quaverlin::projects

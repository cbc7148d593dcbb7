#include "projects/folder_registration.hpp"

#include <chrono>
#include <system_error>

#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {

namespace {

runtime::KeyedMutex<std::string>& registrations() {
  // Process-wide, as the folders are.
  static runtime::KeyedMutex<std::string> locks;
  return locks;
}

std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(folder, ec);
  return (ec ? folder.lexically_normal() : resolved).string();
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

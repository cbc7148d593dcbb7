#include "library_sources/fetch.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"
#include "library_sources/cache.hpp"
#include "library_sources/ecosystems.hpp"
#include "logging/logger.hpp"

namespace quaverlin::library_sources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::library_sources";

}  // namespace

std::expected<LibrarySource, std::string> fetch_library_source(const fs::path& data_dir, const fs::path& project_root,
                                                               std::string_view library, std::string_view version,
                                                               const RegistryEndpoints& endpoints,
                                                               std::stop_token stop) {
  const fs::path cache = data_dir / "library-sources";
  const fs::path checkout = cache_path(cache, library, version);
  auto log = logging::logger(kLogTarget);
  const VersionFolderLock lock(checkout);
  if (is_cached(cache, library, version)) {
    log->info("Library source cache hit: {}@{} → {}", library, version, checkout.string());
    return LibrarySource{checkout, false};
  }
  // What an earlier fetch of this version, ended with the program, left.
  remove_version_leftovers(checkout);
  std::vector<PackageEcosystem> order = detect_ecosystems(project_root);
  for (auto ecosystem : kAllEcosystems) {
    if (std::ranges::find(order, ecosystem) == order.end()) order.push_back(ecosystem);
  }
  std::optional<std::string> url;
  PackageEcosystem via = PackageEcosystem::Npm;
  endpoints.answered = 0;
  for (auto ecosystem : order) {
    if ((url = lookup_repository(ecosystem, endpoints, library))) {
      via = ecosystem;
      break;
    }
  }
  if (!url && endpoints.answered == 0) {
    return std::unexpected(fmt::format(
        "Could not find source repository for '{}': no package registry could be reached. Is this machine "
        "offline?",
        library));
  }
  if (!url) {
    return std::unexpected(fmt::format(
        "Could not find source repository for '{}'. The package registry does not contain a repository URL for "
        "this library.",
        library));
  }
  log->info("Resolved {}@{} → {} (via {})", library, version, *url, ecosystem_name(via));
  std::error_code ec;
  fs::create_directories(checkout.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create cache directory: " + ec.message());
  // Not a finished checkout (one an older version cut short in place).
  if (fs::exists(fs::symlink_status(checkout, ec))) {
    std::error_code ignored;
    fs::remove_all(checkout, ignored);
  }
  const std::vector<std::string> refs{fmt::format("v{}", version), std::string(version),
                                      fmt::format("{}@{}", library, version)};
  // The clone has its own total limit: the guard brings the silence
  // limit and the stop.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  auto cloned = clone_shallow(refs, *url, checkout);
  if (!cloned) return std::unexpected(std::move(cloned.error()));
  return LibrarySource{checkout, true};
}

}  // namespace quaverlin::library_sources

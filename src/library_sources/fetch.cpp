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
  auto log = logging::logger(kLogTarget);
  std::vector<PackageEcosystem> order = detect_ecosystems(project_root);
  for (auto ecosystem : kAllEcosystems) {
    if (std::ranges::find(order, ecosystem) == order.end()) order.push_back(ecosystem);
  }
  // A name may be another library in each ecosystem: the cache answers for
  // one only where a lookup would reach it, once the registries before it
  // in the order have no repository for the name.
  auto cached = [&](PackageEcosystem ecosystem, const fs::path& checkout) {
    if (!is_cached(cache, ecosystem, library, version)) return false;
    log->info("Library source cache hit: {}@{} ({}) → {}", library, version, ecosystem_name(ecosystem),
              checkout.string());
    return true;
  };
  endpoints.answered = 0;
  for (auto ecosystem : order) {
    const fs::path checkout = cache_path(cache, ecosystem, library, version);
    {
      const VersionFolderLock lock(checkout);
      if (cached(ecosystem, checkout)) return LibrarySource{checkout, false};
      // What an earlier fetch of this version, ended with the program, left.
      remove_version_leftovers(checkout);
    }
    auto url = lookup_repository(ecosystem, endpoints, library);
    if (!url) continue;
    log->info("Resolved {}@{} → {} (via {})", library, version, *url, ecosystem_name(ecosystem));
    const VersionFolderLock lock(checkout);
    // Another fetch of this version may have cloned it meanwhile.
    if (cached(ecosystem, checkout)) return LibrarySource{checkout, false};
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
  if (endpoints.answered == 0) {
    return std::unexpected(fmt::format(
        "Could not find source repository for '{}': no package registry could be reached. Is this machine "
        "offline?",
        library));
  }
  return std::unexpected(fmt::format(
      "Could not find source repository for '{}'. The package registry does not contain a repository URL for "
      "this library.",
      library));
}

}  // namespace quaverlin::library_sources

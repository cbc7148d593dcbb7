#include "library_sources/fetch.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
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

// One lock per checkout folder, dropped from the map once nobody holds it.
class CheckoutLocks {
 public:
  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }
  void release(const std::string& key) {
    std::lock_guard guard(mutex_);
    if (auto it = locks_.find(key); it != locks_.end() && it->second.expired()) locks_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

CheckoutLocks& checkout_locks() {
  static CheckoutLocks locks;
  return locks;
}

}  // namespace

std::expected<LibrarySource, std::string> fetch_library_source(const fs::path& data_dir, const fs::path& project_root,
                                                               std::string_view library, std::string_view version,
                                                               const RegistryEndpoints& endpoints,
                                                               std::stop_token stop) {
  const fs::path cache = data_dir / "library-sources";
  const fs::path checkout = cache_path(cache, library, version);
  auto log = logging::logger(kLogTarget);
  const std::string key = checkout.string();
  std::expected<LibrarySource, std::string> outcome;
  {
    auto lock = checkout_locks().acquire(key);
    std::lock_guard held(*lock);
    outcome = [&]() -> std::expected<LibrarySource, std::string> {
      if (is_cached(cache, library, version)) {
        log->info("Library source cache hit: {}@{} → {}", library, version, checkout.string());
        return LibrarySource{checkout, false};
      }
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
    }();
  }
  checkout_locks().release(key);
  return outcome;
}

}  // namespace quaverlin::library_sources

/*
 * Chooses the API base address for an account's host and lets a test origin replace the real one.
 * GitHub and GitLab bases go through served, which swaps the origin and keeps the path.
 * Bitbucket's own test origin is used only while the general one is empty. Both origins are shared
 * by the whole process and guarded by one mutex.
 */
#include "forge/api_base.hpp"

#include <mutex>

#include <fmt/format.h>

#include "forge/account_site.hpp"

namespace quaverlin::forge {
namespace {

std::mutex origin_mutex;
std::string test_origin;
std::string bitbucket_test_origin;

std::string served(std::string real_origin, std::string_view path) {
  std::lock_guard lock(origin_mutex);
  return (test_origin.empty() ? std::move(real_origin) : test_origin) + std::string(path);
}

}  // namespace

bool is_ghe_cloud_host(std::string_view host) {
  constexpr std::string_view kSuffix = ".ghe.com";
  // Without a colon rfind gives npos and the host stays whole. A bracketed address is left alone,
  // as its last colon may belong to the address.
  if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
  // The strict comparison refuses a bare ".ghe.com" and keeps the subtraction from wrapping on a
  // shorter host.
  return host.size() > kSuffix.size() && same_host(host.substr(host.size() - kSuffix.size()), kSuffix);
}

std::string github_api_base(std::string_view host) {
  const AccountSite site = site_of(host);
  if (same_host(site.host, kPublicGitHubHost)) return served("https://api.github.com", "");
  if (is_ghe_cloud_host(site.host)) return served(fmt::format("https://api.{}", site.host), "");
  return served(fmt::format("https://{}", site.host), fmt::format("{}/api/v3", site.prefix));
}

std::string gitlab_api_base(std::string_view host) {
  const AccountSite site = site_of(host);
  return served(fmt::format("https://{}", site.host), fmt::format("{}/api/v4", site.prefix));
}

bool is_bitbucket_cloud_host(std::string_view host) {
  if (same_host(host, kBitbucketCloudHost)) return true;
  // A test's stand-in for the Cloud answers its API on "api.<host>".
  std::lock_guard lock(origin_mutex);
  if (bitbucket_test_origin.empty()) return false;
  std::string_view authority = std::string_view(bitbucket_test_origin).substr(std::string_view("https://api.").size());
  authority = authority.substr(0, authority.rfind(':'));
  const auto colon = host.rfind(':');
  return same_host(colon == std::string_view::npos ? host : host.substr(0, colon), authority);
}

Result<std::string> bitbucket_api_base(std::string_view host) {
  if (!is_bitbucket_cloud_host(host)) {
    return std::unexpected(AppError::forge(fmt::format(
        "{} is a self-hosted Bitbucket (Server or Data Center), which is not supported: only Bitbucket Cloud "
        "(bitbucket.org) accounts can be used, and this account's token is sent nowhere but {}.",
        host, host)));
  }
  return bitbucket_cloud_api_base();
}

std::string bitbucket_cloud_api_base() {
  {
    // The inner scope frees the mutex before served locks it again; std::mutex is not recursive,
    // so the lock must not be held across that call.
    std::lock_guard lock(origin_mutex);
    if (test_origin.empty() && !bitbucket_test_origin.empty()) return bitbucket_test_origin;
  }
  return served("https://api.bitbucket.org", "");
}

bool set_api_origin_for_testing(std::string_view origin) {
  if (!origin.empty()) {
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    // A refused origin returns before the assignment, so the one set earlier stays in force.
    if (!origin.starts_with(kLoopback) || origin.size() == kLoopback.size()) return false;
    for (const char c : origin.substr(kLoopback.size())) {
      if (c < '0' || c > '9') return false;
    }
  }
  std::lock_guard lock(origin_mutex);
  test_origin = std::string(origin);
  return true;
}

bool set_bitbucket_api_origin_for_testing(std::string_view origin) {
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "https://";
    if (!origin.starts_with(kScheme)) return false;
    const auto authority = origin.substr(kScheme.size());
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || !authority.substr(0, colon).ends_with(".zorv") ||
        !authority.starts_with("api.")) {
      return false;
    }
    const auto port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
    // Slashes, "@" and further colons all fail here, so nothing but a plain lower-case name can
    // stand before the port.
    for (const char c : authority.substr(0, colon)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!ok) return false;
    }
  }
  std::lock_guard lock(origin_mutex);
  bitbucket_test_origin = std::string(origin);
  return true;
}

}  // namespace quaverlin::forge

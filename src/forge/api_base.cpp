#include "forge/api_base.hpp"

#include <mutex>

#include <fmt/format.h>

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

std::string github_api_base(std::string_view host) {
  if (host == kPublicGitHubHost) return served("https://api.github.com", "");
  return served(fmt::format("https://{}", host), "/api/v3");
}

std::string gitlab_api_base(std::string_view host) { return served(fmt::format("https://{}", host), "/api/v4"); }

std::string bitbucket_api_base() {
  {
    std::lock_guard lock(origin_mutex);
    if (test_origin.empty() && !bitbucket_test_origin.empty()) return bitbucket_test_origin;
  }
  return served("https://api.bitbucket.org", "");
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  if (text == "." || text == "..") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode(text);
}

bool set_api_origin_for_testing(std::string_view origin) {
  if (!origin.empty()) {
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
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
    if (colon == std::string_view::npos || !authority.substr(0, colon).ends_with(".zorv")) return false;
    const auto port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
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

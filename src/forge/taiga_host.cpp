/*
 * Builds a Taiga server's base and API addresses; only input that already has a scheme loses
 * trailing slashes, so "/api/v1" joins without doubling them.
 */
#include "forge/taiga_host.hpp"

namespace quaverlin::forge {

std::string taiga_site(std::string_view hostname) {
  if (hostname.starts_with("https://") || hostname.starts_with("http://")) {
    while (hostname.ends_with('/')) hostname.remove_suffix(1);
    return std::string(hostname);
  }
  return "https://" + std::string(hostname);
}

std::string taiga_api_root(std::string_view hostname) { return taiga_site(hostname) + "/api/v1"; }

}  // namespace quaverlin::forge

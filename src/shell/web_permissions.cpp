/*
 * Allows notifications for pages under the asset origin and refuses every other permission or
 * page.
 */
#include "shell/web_permissions.hpp"

#include <string>

#include "shell/app_context.hpp"

namespace quaverlin::shell {

bool is_front_end_uri(std::string_view uri) {
  // The slash ends the origin, so a longer one that merely begins alike does not match.
  return uri.starts_with(std::string(kAssetOrigin) + "/");
}

bool allows_web_permission(WebPermission permission, std::string_view page_uri) {
  return permission == WebPermission::notification && is_front_end_uri(page_uri);
}

}  // namespace quaverlin::shell

#pragma once
// What the main window's page may be granted when it asks WebKit for a
// permission: desktop notifications, for the front end's own page only;
// everything else (camera, location, pointer lock, ...) is denied.

#include <string_view>

namespace quaverlin::shell {

enum class WebPermission { notification, other };

// Whether `uri` is a page of the front end (served from the asset origin).
bool is_front_end_uri(std::string_view uri);

// Whether the page now at `page_uri` is granted `permission`.
bool allows_web_permission(WebPermission permission, std::string_view page_uri);

}  // namespace quaverlin::shell

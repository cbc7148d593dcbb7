/*
 * Checks against a table that a page is granted a permission only when it asks for notifications
 * and its address lies under the front end's own origin.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/web_permissions.hpp"

namespace quaverlin::shell {
namespace {

TEST(WebPermissions, OnlyTheFrontEndsPageMayShowNotifications) {
  struct Case {
    WebPermission permission;
    std::string page;
    bool allowed;
  };
  const Case cases[] = {
      {WebPermission::notification, "quaverlin-app://localhost/index.html", true},
      {WebPermission::notification, "quaverlin-app://localhost/", true},
      {WebPermission::other, "quaverlin-app://localhost/index.html", false},
      {WebPermission::notification, "https://example.com/", false},
      {WebPermission::notification, "quaverlin-app://localhost.example.com/", false},
      {WebPermission::notification, "quaverlin-app://localhost", false},
      {WebPermission::notification, "about:blank", false},
      {WebPermission::notification, "", false},
      {WebPermission::other, "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows_web_permission(c.permission, c.page), c.allowed) << c.page;
  }
}

}  // namespace
}  // namespace quaverlin::shell

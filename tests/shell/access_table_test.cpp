#include <gtest/gtest.h>

#include <set>

#include "shell/access_table.hpp"
#include "shell/access_table_data.hpp"

namespace quaverlin::shell {
namespace {

Caller main_window() { return Caller{"main", "main", Origin::local}; }

std::size_t grant_count(const AccessTable& table) {
  std::size_t count = 0;
  for (const auto& [key, grants] : table.allowed_grants) count += grants.size();
  return count;
}

TEST(AccessTable, HoldsTheResolvedGrantsOfTheMainWindow) {
  const AccessTable& table = access_table();
  EXPECT_EQ(table.allowed_grants.size(), 131u);
  EXPECT_EQ(grant_count(table), 132u);
  EXPECT_TRUE(table.denied_grants.empty());
  EXPECT_FALSE(table.checks_app_commands);
  EXPECT_EQ(table.allowed_grants.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(table.allowed_grants.rbegin()->first, "plugin:window|unmaximize");
  EXPECT_EQ(table.allowed_grants.at("plugin:window|is_maximized").size(), 2u);

  ASSERT_EQ(table.scopes_by_id.size(), 5u);
  for (const auto& [id, scope] : table.scopes_by_id) {
    ASSERT_EQ(scope.allowed.size(), 1u) << id;
    EXPECT_EQ(scope.allowed[0].find("url")->as_string(), "https://*");
    EXPECT_TRUE(scope.denied.empty());
  }
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const auto& opener = table.global_scopes.at("opener");
  std::vector<std::string> urls;
  for (const auto& value : opener.allowed) urls.push_back(value.find("url")->as_string());
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  // The five HTTP commands, in byte order, with the scope ids of their group's order.
  std::vector<std::pair<std::string, std::uint64_t>> http;
  for (const auto& [key, grants] : table.allowed_grants) {
    if (key.starts_with("plugin:http|")) http.emplace_back(key, grants.front().scope_id.value_or(0));
  }
  EXPECT_EQ(http, (std::vector<std::pair<std::string, std::uint64_t>>{{"plugin:http|fetch", 1},
                                                                     {"plugin:http|fetch_cancel", 2},
                                                                     {"plugin:http|fetch_cancel_body", 5},
                                                                     {"plugin:http|fetch_read_body", 4},
                                                                     {"plugin:http|fetch_send", 3}}));
}

struct AccessCase {
  const char* name;
  const char* command;
  Caller caller;
  bool admitted;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

class AccessCheck : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessCheck, AdmitsOrRefuses) {
  const auto& c = GetParam();
  auto result = check_command(access_table(), c.command, c.caller);
  EXPECT_EQ(result.has_value(), c.admitted);
  if (!c.admitted) {
    EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessCheck,
    ::testing::Values(
        AccessCase{"WindowClose", "plugin:window|close", main_window(), true},
        AccessCase{"WindowStartDragging", "plugin:window|start_dragging", main_window(), true},
        AccessCase{"WindowSetDecorations", "plugin:window|set_decorations", main_window(), true},
        AccessCase{"WindowIsMaximized", "plugin:window|is_maximized", main_window(), true},
        AccessCase{"WindowMinimize", "plugin:window|minimize", main_window(), false},
        AccessCase{"WindowToggleMaximize", "plugin:window|toggle_maximize", main_window(), false},
        AccessCase{"WindowSetSize", "plugin:window|set_size", main_window(), false},
        AccessCase{"OpenerOpenUrl", "plugin:opener|open_url", main_window(), true},
        AccessCase{"OpenerOpenPath", "plugin:opener|open_path", main_window(), false},
        AccessCase{"StoreGet", "plugin:store|get", main_window(), false},
        AccessCase{"LogLog", "plugin:log|log", main_window(), false},
        AccessCase{"DeepLinkRegister", "plugin:deep-link|register", main_window(), false},
        AccessCase{"ClerkInitialize", "plugin:clerk|initialize", main_window(), true},
        AccessCase{"UpdaterInstall", "plugin:updater|install", main_window(), true},
        AccessCase{"OtherWindow", "plugin:window|close", Caller{"settings", "settings", Origin::local}, false},
        AccessCase{"LabelOnlyBeginsWithMain", "plugin:window|close", Caller{"main2", "main2", Origin::local}, false},
        AccessCase{"RemotePage", "plugin:window|close", Caller{"main", "main", Origin::remote}, false},
        AccessCase{"OtherLetterCase", "plugin:Window|close", main_window(), false},
        AccessCase{"TrailingSpace", "plugin:window|close ", main_window(), false},
        AccessCase{"NoPrefix", "window|close", main_window(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessTable, AdmittedCallsReceiveTheirScopes) {
  const AccessTable& table = access_table();
  auto fetch = check_command(table, "plugin:http|fetch", main_window());
  ASSERT_TRUE(fetch);
  ASSERT_NE(fetch->command_scope, nullptr);
  EXPECT_EQ(fetch->command_scope, &table.scopes_by_id.at(1));
  EXPECT_EQ(fetch->global_scope, nullptr);
  auto cancel_body = check_command(table, "plugin:http|fetch_cancel_body", main_window());
  ASSERT_TRUE(cancel_body);
  EXPECT_EQ(cancel_body->command_scope, &table.scopes_by_id.at(5));

  auto open_url = check_command(table, "plugin:opener|open_url", main_window());
  ASSERT_TRUE(open_url);
  EXPECT_EQ(open_url->command_scope, nullptr);
  EXPECT_EQ(open_url->global_scope, &table.global_scopes.at("opener"));

  auto close = check_command(table, "plugin:window|close", main_window());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->command_scope, nullptr);
  EXPECT_EQ(close->global_scope, nullptr);
}

TEST(PermissionManifests, AreGeneratedFromTheOneSource) {
  std::vector<std::string> keys;
  for (const auto& manifest : generated::manifests()) keys.emplace_back(manifest.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clerk", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "deep-link", "dialog", "http", "log", "notification", "opener",
                                            "process", "store", "updater"}));
  std::size_t plugin_entries = 0;
  for (const auto& manifest : generated::manifests()) {
    std::set<std::string_view> identifiers;
    std::string_view previous;
    for (const auto& entry : manifest.permissions) {
      EXPECT_LT(previous, entry.identifier) << manifest.key;  // byte order, unique
      previous = entry.identifier;
      identifiers.insert(entry.identifier);
    }
    for (auto member : manifest.default_members) {
      if (member.find(':') == std::string_view::npos) {
        EXPECT_TRUE(identifiers.contains(member)) << manifest.key << member;
      }
    }
    if (!manifest.key.starts_with("core")) plugin_entries += manifest.permissions.size();
    if (manifest.key == "core:window") {
      EXPECT_EQ(manifest.permissions.size(), 152u);
      EXPECT_EQ(manifest.permissions.front().identifier, "allow-available-monitors");
      EXPECT_EQ(manifest.permissions.back().identifier, "deny-unminimize");
      ASSERT_EQ(manifest.default_members.size(), 26u);
      EXPECT_EQ(manifest.default_members.back(), "allow-internal-toggle-maximize");
    }
    if (manifest.key == "opener") {
      EXPECT_EQ(manifest.permissions.front().identifier, "allow-default-urls");
      EXPECT_TRUE(manifest.permissions.front().allowed.empty());
      EXPECT_EQ(manifest.permissions.front().allowed_scope_json,
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    }
    if (manifest.key == "clerk") {
      EXPECT_EQ(manifest.permissions.front().identifier, "allow-client");
      EXPECT_EQ(manifest.permissions.front().allowed.size(), 3u);
    }
    if (manifest.key == "dialog") {
      EXPECT_EQ(std::vector<std::string_view>(manifest.default_members.begin(), manifest.default_members.end()),
                (std::vector<std::string_view>{"allow-ask", "allow-confirm", "allow-message", "allow-save",
                                               "allow-open"}));
    }
  }
  EXPECT_EQ(plugin_entries, 116u);
}

}  // namespace
}  // namespace quaverlin::shell

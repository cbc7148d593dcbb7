#include "mcp_catalogue/awesome_list.hpp"

#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "support/scoped_env.hpp"
#include "themes/static_http_server.hpp"

namespace quaverlin::mcp_catalogue {
namespace {

constexpr std::string_view kReadme =
    "# Awesome MCP Servers\r\n"
    "## Server Implementations\n"
    "### 🔗 <a name=\"aggregators\"></a>Aggregators\n"
    "- [acme/hub](https://github.com/acme/hub) 🐍 ☁️ 🏠 🍎 🪟 🐧 - Many servers in one. [Source](https://github.com/acme/hub-src)\n"
    "- [no link] broken\n"
    "### 🎨 Art & Culture\n"
    "- [a/b](https://example.invalid/b) 🎖️ 📇 🏎️ - Official. [source](http://github.com/x)\n"
    "  - [c/d](https://example.invalid/d) #️⃣\n"
    "### Empty\n"
    "#### Not a heading\n";

TEST(AwesomeList, ParsesCategoriesEntriesAndBadges) {
  const auto categories = parse_awesome_readme(kReadme);
  ASSERT_EQ(categories.size(), 2U);
  EXPECT_EQ(categories[0].id, "aggregators");
  EXPECT_EQ(categories[0].name, "Aggregators");
  EXPECT_EQ(categories[0].emoji, "🔗");
  ASSERT_EQ(categories[0].servers.size(), 1U);
  const auto& hub = categories[0].servers[0];
  EXPECT_EQ(hub.name, "acme/hub");
  EXPECT_EQ(hub.language, "Python");
  EXPECT_EQ(hub.scope, (std::vector<std::string>{"cloud", "local"}));
  EXPECT_EQ(hub.platforms, (std::vector<std::string>{"macos", "windows", "linux"}));
  EXPECT_EQ(hub.source_url, "https://github.com/acme/hub-src");
  EXPECT_EQ(categories[1].id, "art-culture");
  EXPECT_EQ(categories[1].name, "Art & Culture");
  ASSERT_EQ(categories[1].servers.size(), 2U);
  EXPECT_TRUE(categories[1].servers[0].official);
  EXPECT_EQ(categories[1].servers[0].language, "Go");
  EXPECT_EQ(categories[1].servers[0].source_url, std::nullopt);
  EXPECT_EQ(categories[1].servers[1].language, "C#");
}

TEST(AwesomeList, FetchedFromTheConfiguredAddressAndKeptForADay) {
  testing::AgentFixture fx;
  testing::StaticHttpServer server;
  server.set("/README.md", std::string(kReadme));
  testing::ScopedEnv url("QUAVERLIN_MCP_CATALOGUE_URL", server.url("/README.md"));
  clear_awesome_mcp_cache();
  auto first = get_awesome_mcp_list(fx.state());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->size(), 2U);
  EXPECT_EQ(get_awesome_mcp_list(fx.state())->size(), 2U);
  EXPECT_EQ(server.requests().size(), 1U);
  clear_awesome_mcp_cache();
  testing::ScopedEnv gone("QUAVERLIN_MCP_CATALOGUE_URL", server.url("/gone"));
  EXPECT_EQ(get_awesome_mcp_list(fx.state()).error().text(), "awesome-mcp-servers returned status 404 Not Found");
  clear_awesome_mcp_cache();
}

}  // namespace
}  // namespace quaverlin::mcp_catalogue

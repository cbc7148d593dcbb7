/*
 * Runs the catalogue's list parser, install detection, server detail lookup and HTML conversion on
 * small fixed samples. The fetching tests point an environment variable at a local HTTP server and
 * count its requests to tell a cached answer from a fetched one. The list and detail caches
 * outlive a single call, so these tests clear them before the first lookup and again at the end.
 */
#include "mcp_catalogue/awesome_list.hpp"

#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "support/scoped_env.hpp"
#include "themes/static_http_server.hpp"

namespace quaverlin::mcp_catalogue {
namespace {

// Mixes CRLF and LF line ends. The entry without a link, the category without servers and the
// level-four heading leave nothing in the parsed result, which is why two categories are expected.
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
  // No anchor is given here, so the id comes from the heading: lower-cased, with " & " reduced to
  // one hyphen.
  EXPECT_EQ(categories[1].id, "art-culture");
  EXPECT_EQ(categories[1].name, "Art & Culture");
  ASSERT_EQ(categories[1].servers.size(), 2U);
  EXPECT_TRUE(categories[1].servers[0].official);
  // Another badge stands before the racing car, so the first badge on the line does not settle the
  // language.
  EXPECT_EQ(categories[1].servers[0].language, "Go");
  // Unlike the hub's link, this one has a lower-case label, plain http and no repository segment,
  // and is not taken as the source.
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
  // Without this the kept list would answer the next call and the missing page would never be
  // asked for.
  clear_awesome_mcp_cache();
  testing::ScopedEnv gone("QUAVERLIN_MCP_CATALOGUE_URL", server.url("/gone"));
  EXPECT_EQ(get_awesome_mcp_list(fx.state()).error().text(), "awesome-mcp-servers returned status 404 Not Found");
  clear_awesome_mcp_cache();
}

}  // namespace
}  // namespace quaverlin::mcp_catalogue

#include "mcp_catalogue/install_detection.hpp"
#include "mcp_catalogue/server_detail.hpp"

namespace quaverlin::mcp_catalogue {
namespace {

constexpr std::string_view kServerReadme = R"(# Weather
Run npx weather-mcp in running text: not a proposal.
```JSONC
{
  // the client configuration
  "mcpServers": {"weather": {"command": "npx", "args": ["-y", "weather-mcp", 3], "env": {"API_KEY": "", "REGION": ""}}},
  "other": [{"command": "ignored"}]
}
```
```bash
$ uvx weather-mcp API_KEY=x lower=y
npx second-proposal
pipx
```
```
npx third
```
)";

TEST(InstallDetection, JsonSnippetsAndRunnerLinesOncePerLabel) {
  const auto configs = detect_install_configs(kServerReadme);
  // The JSON snippet takes the "npx command" label first, so both later npx lines are dropped as
  // repeats. The bare pipx, the npx in running text and the command outside mcpServers propose
  // nothing.
  ASSERT_EQ(configs.size(), 2U);
  EXPECT_EQ(configs[0].label, "npx command");
  // The number 3 in the snippet's args is left out, as it is not a string.
  EXPECT_EQ(configs[0].args, (std::vector<std::string>{"-y", "weather-mcp"}));
  EXPECT_EQ(configs[0].env_hints, (std::vector<std::string>{"API_KEY", "REGION"}));
  EXPECT_EQ(configs[1].label, "uvx command");
  // From `API_KEY=x lower=y` the upper-case name alone becomes a hint.
  EXPECT_EQ(configs[1].env_hints, (std::vector<std::string>{"API_KEY"}));
}

TEST(ServerDetail, GithubReadmeFoundOnTheFallbackBranchAndCachedAnHour) {
  testing::AgentFixture fx;
  testing::StaticHttpServer raw;
  testing::ScopedEnv origin("QUAVERLIN_GITHUB_RAW_URL", raw.url());
  clear_awesome_mcp_detail_cache();
  // The one path served at this point, so the other three of the four requests counted below find
  // no readme.
  raw.set("/acme/weather/master/readme.md", std::string(kServerReadme));
  auto detail = get_awesome_mcp_server_detail(fx.state(), "https://github.com/acme/weather/tree/x", "ignored");
  EXPECT_EQ(detail.name, "weather");
  EXPECT_EQ(detail.readme_markdown, kServerReadme);
  EXPECT_EQ(detail.detected_configs.size(), 2U);
  EXPECT_EQ(raw.requests().size(), 4U);
  (void)get_awesome_mcp_server_detail(fx.state(), "https://github.com/acme/weather/tree/x", std::nullopt);
  // The count stays at four although the source argument changed from "ignored" to none: the kept
  // detail answers for the same page address.
  EXPECT_EQ(raw.requests().size(), 4U);

  // A page elsewhere on a refused host is never asked for; its GitHub source still proposes.
  raw.set("/acme/src/main/README.md", "```\nbunx src-server\n```\n");
  auto local = get_awesome_mcp_server_detail(fx.state(), "https://user@127.0.0.1:8443/page", "https://github.com/acme/src");
  // The name comes from the source repository, since the page itself was refused.
  EXPECT_EQ(local.name, "src");
  EXPECT_EQ(local.readme_markdown, "");
  ASSERT_EQ(local.detected_configs.size(), 1U);
  EXPECT_EQ(local.detected_configs[0].label, "bunx command");
  // The owner and the repository are one segment each: ".." climbs nowhere.
  raw.set("/src/main/README.md", "not the repository's\n");
  // With ".." resolved, the path would become /src/main/README.md, which the server now holds, so
  // an empty result cannot be put down to a missing file.
  EXPECT_FALSE(fetch_github_readme("https://github.com/../src"));
  clear_awesome_mcp_detail_cache();
}

TEST(ServerDetail, PageConversion) {
  // The script's opening and closing tags differ in case, yet its content is still dropped whole.
  EXPECT_EQ(html_page_to_markdown("<html><SCRIPT>alert(1)</script><style>p{}</style><h2>Install</h2>"
                                  "<p>Run <code>npx tool</code> &amp; see <a href=\"https://x.dev\">docs</a></p>"
                                  "<ul><li>one</li></ul></html>"),
            "## Install\n\nRun `npx tool` & see [docs](https://x.dev)\n\n- one");
}

}  // namespace
}  // namespace quaverlin::mcp_catalogue

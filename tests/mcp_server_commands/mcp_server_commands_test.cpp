#include "mcp_server_commands/mcp_server_commands.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_config_commands.hpp"
#include "agent_config_commands/agent_fixture.hpp"
#include "agent_configs/agent_cli.hpp"
#include "agent_configs/agent_paths.hpp"
#include "db/mcp_servers.hpp"
#include "db/projects.hpp"
#include "json/parse.hpp"
#include "mcp_auth/server_address.hpp"
#include "mcp_servers/agent_sync.hpp"
#include "mcp_servers/env_values.hpp"
#include "records/record.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

using testing::AgentFixture;
using testing::read_text;
using testing::write_text;

// The pinned Codex CLI behind a script that logs each call as the fake CLIs
// do: its `mcp add` really writes config.toml, where the server's values go.
std::string pinned_codex(AgentFixture& fx) {
  const auto cli = std::filesystem::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "codex";
  if (!std::filesystem::exists(cli)) return fx.fake_cli("codex");
  const auto file = fx.bin_dir() / "codex";
  write_text(file, "#!/bin/sh\nhere=$(dirname \"$0\")\n"
                   "for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> \"$here/codex.log\"; printf '\\n' >> \"$here/codex.log\"\n"
                   "exec '" + cli.string() + "' \"$@\"\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file.string();
}

void add_agents(AgentFixture& fx) {
  for (const auto& [type, program] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code", "claude"}, {"codex", "codex"}, {"gemini-cli", "gemini"}, {"opencode", "opencode"}}) {
    db::CreateAgentConfig config;
    config.name = type;
    config.agent_type = type;
    config.executable_path = type == "codex" ? pinned_codex(fx) : fx.fake_cli(program);
    ASSERT_TRUE(agent_config_commands::create_agent_config(fx.state(), config));
  }
  agent_configs::wait_for_follow_ups();
}

json::Value json_of(const std::filesystem::path& file) {
  auto value = json::parse(read_text(file));
  EXPECT_TRUE(value) << file;
  return value ? *value : json::Value();
}

// Claude Code's user file. The first git run of the test program moves HOME
// (once), so it is asked for rather than taken from the fixture.
std::filesystem::path claude_user_file() { return agent_configs::claude_user_config_path().value(); }

// The servers Claude Code's user file lists for the folder (by its resolved
// path); an empty list when there is none.
json::Value claude_folder_servers(const std::filesystem::path& folder) {
  const auto document = json_of(claude_user_file());
  const auto* projects = document.find("projects");
  const auto* config = projects ? projects->find(std::filesystem::weakly_canonical(folder).string()) : nullptr;
  const auto* servers = config ? config->find("mcpServers") : nullptr;
  return servers ? *servers : json::Value(json::Object{});
}

// The server's entry in that list; null when there is none.
json::Value claude_folder_entry(const std::filesystem::path& folder, std::string_view name) {
  const auto servers = claude_folder_servers(folder);
  const auto* entry = servers.find(name);
  return entry ? *entry : json::Value();
}

// A project on a repository of one commit, in the folder "app" of the home.
struct AppProject {
  testing::RepoBuilder repo;
  db::Project project;
};

// The "Vault" server, run by "vault-mcp" with the secret TOKEN "s3cret",
// for every project or for `project_id` alone.
Result<InstalledMcpServer> add_vault(AgentFixture& fx, std::optional<std::string> project_id = std::nullopt) {
  return add_custom_mcp_server(fx.state(), "Vault", "stdio", "vault-mcp", std::nullopt, std::nullopt,
                               {{"TOKEN", "s3cret", true}}, std::move(project_id));
}

std::optional<AppProject> add_app_project(AgentFixture& fx) {
  auto repo = testing::RepoBuilder::init(fx.home() / "app");
  repo.commit_file("README.md", "app\n", "first");
  auto project = db::insert_project_row(*fx.state().db().get(), db::CreateProject{"app", repo.path().string()});
  EXPECT_TRUE(project) << project.error().display();
  if (!project) return std::nullopt;
  return AppProject{std::move(repo), std::move(*project)};
}

TEST(McpServerCommands, ACustomServerWithAnEnvironmentValueReachesAllFourAgentsAndIsRemovedCleanly) {
  AgentFixture fx;
  const auto claude_json = fx.home() / ".claude.json";
  const std::string claude_before = "{\n  \"numStartups\": 3,\n  \"mcpServers\": {}\n}\n";
  write_text(claude_json, claude_before);
  add_agents(fx);
  const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
  const auto gemini_json = fx.home() / ".gemini" / "settings.json";
  const std::string opencode_before = read_text(opencode_json);
  const std::size_t codex_calls = fx.calls("codex").size();

  auto added = add_custom_mcp_server(fx.state(), "My Tools", "stdio", "node", std::vector<std::string>{"server.js", "--port"},
                                     std::nullopt, {{"API_KEY", "s3cret", true}}, std::nullopt);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->registry_name, "quaverlin-custom/my-tools");
  EXPECT_EQ(added->package_identifier, "node\nserver.js\n--port");
  EXPECT_EQ(added->synced_agents, (std::vector<std::string>{"claude-code", "codex", "gemini-cli", "opencode"}));

  const auto claude_doc = json_of(claude_json);
  const auto* claude = claude_doc.find("mcpServers")->find("quaverlin-custom-my-tools");
  ASSERT_NE(claude, nullptr) << read_text(claude_json);
  EXPECT_EQ(*claude, json::parse(R"({"type":"stdio","command":"node","args":["server.js","--port"],)"
                                 R"("env":{"API_KEY":"s3cret"}})").value());
  EXPECT_EQ(*json_of(gemini_json).find("mcpServers")->find("quaverlin-custom-my-tools"),
            json::parse(R"({"command":"node","args":["server.js","--port"],"env":{"API_KEY":"s3cret"}})").value());
  EXPECT_EQ(*json_of(opencode_json).find("mcp")->find("quaverlin-custom-my-tools"),
            json::parse(R"({"type":"local","command":["node","server.js","--port"],)"
                        R"("environment":{"API_KEY":"s3cret"},"enabled":true})").value());
  // Codex gets the server, values and all, in its own file, found there once
  // it is written; nothing of it but its name goes on a command line.
  const auto codex_calls_now = fx.calls("codex");
  ASSERT_EQ(codex_calls_now.size(), codex_calls + 1);
  EXPECT_EQ(codex_calls_now.back(), "mcp\tget\tquaverlin-custom-my-tools");
  const auto codex_toml = fx.home() / ".codex" / "config.toml";
  EXPECT_NE(read_text(codex_toml).find("[mcp_servers.quaverlin-custom-my-tools]\ncommand = \"node\"\n"
                                       "args = [\"server.js\", \"--port\"]\n\n"
                                       "[mcp_servers.quaverlin-custom-my-tools.env]\nAPI_KEY = \"s3cret\""),
            std::string::npos)
      << read_text(codex_toml);
  EXPECT_EQ(std::filesystem::status(codex_toml).permissions() &
                (std::filesystem::perms::group_read | std::filesystem::perms::others_read),
            std::filesystem::perms::none);
  for (const auto& program : {"claude", "codex", "gemini"}) {
    for (const auto& call : fx.calls(program)) EXPECT_EQ(call.find("s3cret"), std::string::npos) << call;
  }

  // Stored sealed; answered masked, so no client of the commands (the web
  // remote's) ever holds the key.
  auto rows = db::fetch_mcp_servers(*fx.state().db().get()->pool);
  ASSERT_EQ(rows->size(), 1U);
  ASSERT_TRUE(rows->front().encrypted_env_vars);
  EXPECT_EQ(rows->front().encrypted_env_vars->find("s3cret"), std::string::npos);
  EXPECT_EQ(records::to_json(*added).find("s3cret"), std::string::npos);
  auto listed = list_installed_mcp_servers(fx.state(), std::nullopt);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(records::to_json(*listed).find("s3cret"), std::string::npos);
  EXPECT_EQ(listed->front().env_vars.at(0).name, "API_KEY");
  EXPECT_TRUE(listed->front().env_vars.at(0).is_secret);
  // Sent back as shown, the secret keeps its value; the agents keep theirs.
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, listed->front().env_vars));
  EXPECT_EQ(json_of(claude_json).find("mcpServers")->find("quaverlin-custom-my-tools")->find("env")->find("API_KEY")->as_string(),
            "s3cret");
  // Sent back as shown but marked no secret, it stays one: no answer shows it.
  auto unmarked = listed->front().env_vars;
  unmarked.at(0).is_secret = false;
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, unmarked));
  auto again = list_installed_mcp_servers(fx.state(), std::nullopt);
  EXPECT_EQ(records::to_json(*again).find("s3cret"), std::string::npos) << records::to_json(*again);
  EXPECT_TRUE(again->front().env_vars.at(0).is_secret);

  ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
  EXPECT_EQ(read_text(claude_json), claude_before);
  EXPECT_EQ(read_text(opencode_json), opencode_before);
  // Only our own server's entry is left in Gemini's settings.
  const auto gemini_servers = json_of(gemini_json).find("mcpServers")->as_object();
  EXPECT_EQ(gemini_servers.size(), 1U);
  EXPECT_TRUE(gemini_servers.contains("quaverlin"));
  EXPECT_EQ(fx.calls("codex").back(), "mcp\tremove\tquaverlin-custom-my-tools");
  EXPECT_EQ(read_text(codex_toml).find("quaverlin-custom-my-tools"), std::string::npos) << read_text(codex_toml);
  EXPECT_EQ(fx.calls("codex").size(), codex_calls + 4);  // found once added and each of two updates, removed
  EXPECT_TRUE(list_installed_mcp_servers(fx.state(), std::nullopt)->empty());
  EXPECT_EQ(remove_mcp_server(fx.state(), added->id).error().text(), "MCP server '" + added->id + "' not found");
}

// Credentials in a server's arguments or address are answered masked; sent
// back as shown (the same name added again), the stored ones stay, and so do
// the agents' entries. One typed anew replaces the stored one.
TEST(McpServerCommands, CredentialsOfTheCommandLineAndAddressAreAnsweredMaskedAndKeptWhenSentBack) {
  struct Case {
    const char* transport;
    std::vector<std::string> line;  // the command and its arguments, or the address
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"stdio",
       {"vault-mcp", "--api-key", "s3cr3t", "--token=t0ken-of-vault", "--db", "postgres://u:pw-1@db/x", "-v"},
       {"s3cr3t", "t0ken-of-vault", "pw-1"}},
      // Headers and variables handed on by a launcher, a token in a query.
      {"stdio",
       {"docker", "run", "-e", "GITHUB_TOKEN=ghp-of-the-user-1", "--env=DB_PASSWORD=db-pass-of-user-2", "-e", "LOG=1",
        "-H", "Authorization: Bearer bearer-of-user-3", "--header=X-Api-Key: api-key-of-user-4", "-H", "Accept: a/b",
        "--endpoint", "https://mcp.example.test/v1?access_token=query-token-5&lang=en", "image"},
       {"ghp-of-the-user-1", "db-pass-of-user-2", "bearer-of-user-3", "api-key-of-user-4", "query-token-5"}},
      {"streamable-http",
       {"https://bot:pa55word-9@mcp.example.test/v1"},
       {"pa55word-9"}},
      {"streamable-http",
       {"https://bot:pa55word-9@mcp.example.test/v1?apiKey=key-in-the-query-6&x=1&token=second-query-token#top"},
       {"pa55word-9", "key-in-the-query-6", "second-query-token"}},
      // Names of a hosted server's own: a prefix before the word, a plain key.
      {"streamable-http",
       {"https://mcp.example.test/mcp/?tavilyApiKey=tvly-7&accessToken=at-8&key=plain-key-9&auth=a-10&page=2"},
       {"tvly-7", "at-8", "plain-key-9", "a-10"}},
      {"stdio", {"search-mcp", "--githubToken=gh-token-11", "--clientSecret", "client-secret-12", "--sort-by", "name"},
       {"gh-token-11", "client-secret-12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    AgentFixture fx;
    add_agents(fx);
    const bool stdio = std::string_view(c.transport) == "stdio";
    const auto add = [&](const std::vector<std::string>& line) {
      return stdio ? add_custom_mcp_server(fx.state(), "Vault", c.transport, line.front(),
                                           std::vector<std::string>(line.begin() + 1, line.end()), std::nullopt, {},
                                           std::nullopt)
                   : add_custom_mcp_server(fx.state(), "Vault", c.transport, std::nullopt, std::nullopt, line.front(),
                                           {}, std::nullopt);
    };
    const auto stored = [&] {
      auto rows = db::fetch_mcp_servers(*fx.state().db().get()->pool);
      EXPECT_EQ(rows->size(), 1U);
      return stdio ? rows->front().package_identifier.value() : rows->front().remote_url.value();
    };
    // What the agents run, as the line it came from.
    const auto claude_line = [&] {
      const auto doc = json_of(fx.home() / ".claude.json");
      const auto* entry = doc.find("mcpServers")->find("quaverlin-custom-vault");
      if (!stdio) return std::vector<std::string>{entry->find("url")->as_string()};
      std::vector<std::string> line{entry->find("command")->as_string()};
      for (const auto& arg : entry->find("args")->as_array()) line.push_back(arg.as_string());
      return line;
    };
    const auto expect_masked = [&](const std::string& answer) {
      for (const auto& secret : c.secrets) EXPECT_EQ(answer.find(secret), std::string::npos) << secret << ": " << answer;
    };

    auto added = add(c.line);
    ASSERT_TRUE(added) << added.error().display();
    expect_masked(records::to_json(*added));
    auto listed = list_installed_mcp_servers(fx.state(), std::nullopt, true);
    ASSERT_EQ(listed->size(), 1U);
    expect_masked(records::to_json(*listed));
    const auto shown = stdio ? listed->front().package_identifier.value() : listed->front().remote_url.value();
    EXPECT_NE(shown.find("******"), std::string::npos) << shown;

    ASSERT_TRUE(add(mcp_servers::command_line_pieces(shown)));
    EXPECT_EQ(mcp_servers::command_line_pieces(stored()), c.line);
    EXPECT_EQ(claude_line(), c.line);
    expect_masked(records::to_json(*list_installed_mcp_servers(fx.state(), std::nullopt, true)));

    // A credential typed anew is no mask: it is taken as given.
    std::vector<std::string> changed = c.line;
    for (auto& piece : changed) {
      for (const auto& secret : c.secrets) {
        if (const auto at = piece.find(secret); at != std::string::npos) piece.replace(at, secret.size(), "new-one");
      }
    }
    ASSERT_TRUE(add(changed));
    EXPECT_EQ(mcp_servers::command_line_pieces(stored()), changed);
    EXPECT_EQ(claude_line(), changed);
  }
}

// An agent that still has the server (its secrets with it) fails the
// removal by name and keeps the server listed, for the removal to be tried
// again once the agent is fixed. A Codex that never had it refuses its
// removal too, and that is no failure.
TEST(McpServerCommands, ARemovalAnAgentRefusedKeepsTheServerAndNamesTheAgent) {
  struct Case {
    const char* name;
    const char* failing_agent;  // none: the removal succeeds
    std::function<void(AgentFixture&)> change;
  };
  const auto codex = [](const char* on_get) {
    return [on_get](AgentFixture& fx) {
      write_text(fx.bin_dir() / "codex",
                 std::string("#!/bin/sh\n[ \"$2\" = get ] && exit ") + on_get + "\necho 'refused' >&2; exit 1\n");
    };
  };
  const Case cases[] = {
      {"codex refuses `mcp remove` and still lists the server", "codex", codex("0")},
      {"Gemini's settings do not parse", "gemini-cli",
       [](AgentFixture& fx) { write_text(fx.home() / ".gemini" / "settings.json", "{ not json"); }},
      {"codex refuses `mcp remove` of a server it does not have", nullptr, codex("1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture fx;
    add_agents(fx);
    auto added = add_vault(fx);
    ASSERT_TRUE(added) << added.error().display();
    c.change(fx);
    auto removed = remove_mcp_server(fx.state(), added->id);
    EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->size(), c.failing_agent ? 1U : 0U);
    if (!c.failing_agent) {
      EXPECT_TRUE(removed) << removed.error().display();
      continue;
    }
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text().find(std::string("still configured for ") + c.failing_agent), std::string::npos)
        << removed.error().text();
  }
}

TEST(McpServerCommands, RemoteServersAndReplacedValues) {
  AgentFixture fx;
  add_agents(fx);
  auto added = add_custom_mcp_server(fx.state(), "Docs", "sse", std::nullopt, std::nullopt, "https://docs.example/sse",
                                     {}, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*json_of(fx.home() / ".claude.json").find("mcpServers")->find("quaverlin-custom-docs"),
            json::parse(R"({"type":"sse","url":"https://docs.example/sse"})").value());
  // Codex speaks streamable HTTP alone: it is not given the server, and the
  // answer says so.
  for (const auto& call : fx.calls("codex")) EXPECT_EQ(call.find("quaverlin-custom-docs"), std::string::npos) << call;
  EXPECT_EQ(added->synced_agents, (std::vector<std::string>{"claude-code", "gemini-cli", "opencode"}));
  EXPECT_TRUE(std::ranges::any_of(added->warnings, [](const std::string& warning) {
    return warning.find("Codex") != std::string::npos && warning.find("server-sent events") != std::string::npos;
  })) << records::to_json(*added);
  // Installing the same name again replaces the row.
  auto replaced = add_custom_mcp_server(fx.state(), "docs", "streamable-http", std::nullopt, std::nullopt,
                                        "https://docs.example/mcp", {}, std::nullopt);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(fx.calls("codex").back(), "mcp\tget\tquaverlin-custom-docs");
  EXPECT_NE(read_text(fx.home() / ".codex" / "config.toml")
                .find("[mcp_servers.quaverlin-custom-docs]\nurl = \"https://docs.example/mcp\"\n"),
            std::string::npos)
      << read_text(fx.home() / ".codex" / "config.toml");
  EXPECT_EQ(replaced->synced_agents, (std::vector<std::string>{"claude-code", "codex", "gemini-cli", "opencode"}));
  EXPECT_TRUE(replaced->warnings.empty()) << records::to_json(*replaced);
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->size(), 1U);
  const auto id = list_installed_mcp_servers(fx.state(), std::nullopt)->front().id;
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), id, {{"TOKEN", "t", true}}));
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().env_vars.size(), 1U);
}

// A token in a server's address or arguments never goes on a command line,
// which every local user can read while the CLI runs: Codex gets the
// server's table in its config.toml, in the keys `codex mcp add` wrote,
// beside the user's own lines, and reads it from there. Installed again, the
// server's table is replaced whole.
TEST(McpServerCommands, CodexGetsTheAddressAndArgumentsInItsFileAndNeverOnACommandLine) {
  AgentFixture fx;
  add_agents(fx);
  const auto codex_toml = fx.home() / ".codex" / "config.toml";
  const std::string own =
      read_text(codex_toml) + "\n# the user's own server\n[mcp_servers.mine]\ncommand = \"mine-mcp\"\n";
  write_text(codex_toml, own);
  const std::vector<std::string> all{"claude-code", "codex", "gemini-cli", "opencode"};
  const std::string url = "https://search.example/mcp?api_key=abc";
  auto search = add_custom_mcp_server(fx.state(), "Search", "streamable-http", std::nullopt, std::nullopt, url, {},
                                      std::nullopt);
  ASSERT_TRUE(search) << search.error().display();
  EXPECT_EQ(search->synced_agents, all);
  auto vault = add_custom_mcp_server(fx.state(), "Vault", "stdio", "vault-mcp",
                                     std::vector<std::string>{"--token=t0ken-of-vault", "two \"words\""}, std::nullopt,
                                     {{"TOKEN", "s3cret", true}}, std::nullopt);
  ASSERT_TRUE(vault) << vault.error().display();
  EXPECT_EQ(vault->synced_agents, all);
  for (const auto& program : {"claude", "codex", "gemini"}) {
    for (const auto& call : fx.calls(program)) {
      for (const auto& secret : {"abc", "t0ken-of-vault", "s3cret"}) {
        EXPECT_EQ(call.find(secret), std::string::npos) << call;
      }
    }
  }
  EXPECT_EQ(read_text(codex_toml),
            own + "\n[mcp_servers.quaverlin-custom-search]\nurl = \"" + url + "\"\n" +
                "\n[mcp_servers.quaverlin-custom-vault]\ncommand = \"vault-mcp\"\n"
                "args = [\"--token=t0ken-of-vault\", \"two \\\"words\\\"\"]\n"
                "\n[mcp_servers.quaverlin-custom-vault.env]\nTOKEN = \"s3cret\"\n");

  const std::string moved = "https://search.example/v2/mcp?api_key=def";
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Search", "streamable-http", std::nullopt, std::nullopt, moved, {},
                                    std::nullopt));
  const std::string toml = read_text(codex_toml);
  EXPECT_EQ(toml.find(url), std::string::npos) << toml;
  EXPECT_EQ(toml.find("[mcp_servers.quaverlin-custom-search]"), toml.rfind("[mcp_servers.quaverlin-custom-search]"));
  EXPECT_NE(toml.find("[mcp_servers.quaverlin-custom-search]\nurl = \"" + moved + "\"\n"), std::string::npos) << toml;
  for (const auto& call : fx.calls("codex")) EXPECT_EQ(call.find("def"), std::string::npos) << call;

  // What the Codex CLI itself lists.
  const auto pinned = std::filesystem::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "codex";
  if (!std::filesystem::exists(pinned)) {
    std::cout << "not read back: the pinned Codex CLI is not installed (scripts/install-deps.sh)\n";
    return;
  }
  auto listed = agent_configs::run_agent_cli(pinned.string(), {"mcp", "list", "--json"});
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_TRUE(listed->success()) << listed->stderr_text;
  auto servers = json::parse(listed->stdout_text);
  ASSERT_TRUE(servers && servers->is_array()) << listed->stdout_text;
  std::map<std::string, json::Value> transports;
  for (const auto& server : servers->as_array()) {
    transports[server.find("name")->as_string()] = *server.find("transport");
  }
  ASSERT_TRUE(transports.contains("quaverlin-custom-search")) << listed->stdout_text;
  EXPECT_EQ(transports["quaverlin-custom-search"].find("type")->as_string(), "streamable_http");
  EXPECT_EQ(transports["quaverlin-custom-search"].find("url")->as_string(), moved);
  ASSERT_TRUE(transports.contains("quaverlin-custom-vault")) << listed->stdout_text;
  EXPECT_EQ(transports["quaverlin-custom-vault"].find("type")->as_string(), "stdio");
  EXPECT_EQ(transports["quaverlin-custom-vault"].find("command")->as_string(), "vault-mcp");
  EXPECT_EQ(*transports["quaverlin-custom-vault"].find("args"),
            json::parse(R"(["--token=t0ken-of-vault", "two \"words\""])").value());
  EXPECT_TRUE(transports.contains("mine")) << listed->stdout_text;
}

TEST(McpServerCommands, RefusesIncompleteDefinitions) {
  AgentFixture fx;
  auto call = [&](std::string name, std::string transport, std::optional<std::string> command,
                  std::optional<std::string> url) {
    return add_custom_mcp_server(fx.state(), name, transport, command, std::nullopt, url, {}, std::nullopt)
        .error()
        .text();
  };
  EXPECT_EQ(call("", "stdio", "x", std::nullopt), "Server name is required");
  EXPECT_EQ(call("   ", "stdio", "x", std::nullopt), "Server name is required");
  EXPECT_EQ(call("!!!", "stdio", "x", std::nullopt), "The server's name needs a letter or a digit");
  EXPECT_EQ(call("a", "stdio", std::nullopt, std::nullopt), "Command is required for stdio transport");
  EXPECT_EQ(call("a", "stdio", " ", std::nullopt), "Command is required for stdio transport");
  EXPECT_EQ(call("a", "sse", std::nullopt, std::nullopt), "URL is required for remote transport");
  EXPECT_EQ(call("a", "streamable-http", std::nullopt, ""), "URL is required for remote transport");
  // Stored one piece per line: a line break would split a piece in two.
  const std::pair<std::string, std::vector<std::string>> broken[] = {
      {"node", {"--header", "X: a\nb"}}, {"node\rx", {}}, {"node\n", {}}};
  for (const auto& [command, args] : broken) {
    auto added = add_custom_mcp_server(fx.state(), "a", "stdio", command, args, std::nullopt, {}, std::nullopt);
    ASSERT_FALSE(added) << command;
    EXPECT_EQ(added.error().text(), "The command and its arguments cannot hold a line break") << command;
  }
  // Another name that comes to the same short name does not take the first
  // server's place; the same name again replaces it.
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Prod DB", "stdio", "db-server", std::nullopt, std::nullopt, {},
                                    std::nullopt));
  EXPECT_EQ(call("prod-db", "stdio", "other", std::nullopt),
            "The MCP server 'Prod DB' already has the short name 'prod-db': pick another name, or remove that server "
            "first.");
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Prod DB", "stdio", "db-server-2", std::nullopt, std::nullopt, {},
                                    std::nullopt));
  auto db = fx.state().db().get();
  auto titles = db->pool->fetch_all("SELECT title FROM mcp_servers", {}, [](db::Row& r) { return r.text("title"); });
  ASSERT_TRUE(titles);
  EXPECT_EQ(*titles, std::vector<std::string>{"Prod DB"});
  EXPECT_EQ(call("a", "ws", std::nullopt, "u"), "Unsupported transport type: ws");
  EXPECT_EQ(add_custom_mcp_server(fx.state(), "a", "stdio", "x", std::nullopt, std::nullopt, {}, "nope").error().code(),
            error::ErrorCode::not_found);
}

TEST(McpServerRows, ShownWithOpenedValuesAndEmptyListsWhereTheStoredTextFails) {
  AgentFixture fx;
  const std::vector<config_records::McpEnvVarValue> values{{"TOKEN", "s3cret", true}};
  const std::string sealed = mcp_servers::encrypt_env_vars(values, fx.data_dir()).value();
  std::string tampered = sealed;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::optional<std::string> encrypted;
    std::optional<std::string> synced;
    std::vector<config_records::McpEnvVarValue> env_vars;
    std::vector<std::string> agents;
  };
  const std::vector<Case> cases{
      // A secret value is shown masked: no answer carries the key itself.
      {"both stored", sealed, R"(["codex","opencode"])", {{"TOKEN", "******", true}}, {"codex", "opencode"}},
      {"nothing stored", std::nullopt, std::nullopt, {}, {}},
      {"tampered values", tampered, R"([])", {}, {}},
      {"not JSON", "not base64!", "codex,opencode", {}, {}},
      {"not a list of names", std::nullopt, R"(["codex",3])", {}, {}},
  };
  for (const auto& c : cases) {
    db::McpServerRow row;
    row.id = "m1";
    row.title = "Tools";
    row.project_id = "p1";
    row.installed_at = "2026-01-01T00:00:00Z";
    row.encrypted_env_vars = c.encrypted;
    row.synced_agents = c.synced;
    const InstalledMcpServer shown = map_installed_mcp_server(std::move(row), fx.data_dir());
    EXPECT_EQ(shown.env_vars, c.env_vars) << c.name;
    EXPECT_EQ(shown.synced_agents, c.agents) << c.name;
    EXPECT_EQ(shown.id, "m1") << c.name;
    EXPECT_EQ(shown.project_id, std::optional<std::string>("p1")) << c.name;
    EXPECT_EQ(shown.installed_at, "2026-01-01T00:00:00Z") << c.name;
  }
}

TEST(McpServerEnvValues, SealedFormsOpenOnlyWithTheirKeyAndPlaceholdersExpand) {
  AgentFixture fx;
  const std::vector<config_records::McpEnvVarValue> values{{"A", "1", false}, {"B", "two", true}};
  auto first = mcp_servers::encrypt_env_vars(values, fx.data_dir());
  auto second = mcp_servers::encrypt_env_vars(values, fx.data_dir());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(mcp_servers::decrypt_env_vars(*second, fx.data_dir()).value(), values);
  std::string tampered = *first;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(mcp_servers::decrypt_env_vars(tampered, fx.data_dir()).error(),
            "Decryption failed (wrong machine or tampered data)");
  EXPECT_TRUE(mcp_servers::decrypt_env_vars("not base64!", fx.data_dir()).error().starts_with("Failed to decode base64"));

  const std::map<std::string, std::string> env{{"DIR", "data"}};
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"${DIR}/cache", "data/cache"}, {"${NOPE}x", "x"}, {"$DIR", "$DIR"}, {"a$", "a$"},
           {"${DIR", "data"}, {"${}", ""}, {"$${DIR}", "$data"}}) {
    EXPECT_EQ(mcp_servers::substitute_env_placeholders(in, env), out) << in;
  }
  EXPECT_EQ(mcp_servers::mcp_server_slug("My Server/Tools_Beta"), "my-server-tools-beta");
  EXPECT_EQ(mcp_servers::mcp_server_slug("!!"), "");
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

#include "db/project_tables.hpp"
#include "mcp_server_commands/project_env.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

TEST(ProjectMcpServers, ValuesExpandAgainstTheProjectsEnvFilesAndTheServerIsRecommended) {
  AgentFixture fx;
  add_agents(fx);
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  auto db = fx.state().db().get();
  const std::string env =
      "# comment\nexport API_HOST=h1\nAPI_HOST=\"h2\"\nOTHER=o # note\nQUOTED=\"say \\\"hi\\\"\" # c\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(*db, project.id, ".env",
                                           db::Bytes(env.begin(), env.end())));
  auto added = add_custom_mcp_server(fx.state(), "Api", "stdio", "api-server", std::nullopt, std::nullopt,
                                     {{"URL", "https://${API_HOST}/v1", false}}, project.id);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->env_vars.at(0).value, "https://${API_HOST}/v1");  // stored unexpanded
  const auto servers = claude_folder_servers(repo.path());
  const auto* entry = servers.find("quaverlin-custom-api");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->find("env")->find("URL")->as_string(), "https://h2/v1");
  EXPECT_EQ(entry->find("env")->find("OTHER")->as_string(), "o");
  // Read as the project's env files are read everywhere.
  EXPECT_EQ(entry->find("env")->find("QUOTED")->as_string(), "say \"hi\"");
  auto recommended = list_mcp_recommendations(fx.state(), project.id);
  ASSERT_TRUE(recommended) << recommended.error().display();
  ASSERT_EQ(recommended->size(), 1U);
  EXPECT_EQ(recommended->at(0).registry_name, "quaverlin-custom/api");
  EXPECT_EQ(recommended->at(0).env_mappings.at(0).value, "https://${API_HOST}/v1");
  EXPECT_EQ(*list_project_env_var_names(fx.state(), project.id), (std::vector<std::string>{"API_HOST", "OTHER", "QUOTED"}));

  const std::string changed = "API_HOST=h3\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(*db, project.id, ".env", db::Bytes(changed.begin(), changed.end())));
  ASSERT_TRUE(resync_project_mcp_servers(fx.state(), project.id));
  EXPECT_EQ(claude_folder_servers(repo.path()).find("quaverlin-custom-api")->find("env")->find("URL")->as_string(),
            "https://h3/v1");

  ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
  EXPECT_TRUE(list_mcp_recommendations(fx.state(), project.id)->empty());
  EXPECT_EQ(claude_folder_servers(repo.path()).as_object().size(), 0U);
}

// The settings list asks for every scope; the other callers still get the
// global servers without a project, and a project's with one.
TEST(ProjectMcpServers, EveryScopeListsTheGlobalServersAndThoseOfEachProject) {
  AgentFixture fx;
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Zeta", "stdio", "zeta", std::nullopt, std::nullopt, {}, std::nullopt));
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Alpha", "stdio", "alpha", std::nullopt, std::nullopt, {}, project.id));
  const auto titles = [&](std::optional<std::string> project_id, std::optional<bool> all_scopes) {
    auto listed = list_installed_mcp_servers(fx.state(), std::move(project_id), all_scopes);
    std::vector<std::string> out;
    for (const auto& server : listed.value()) out.push_back(server.title + (server.project_id ? "@project" : ""));
    return out;
  };
  EXPECT_EQ(titles(std::nullopt, std::nullopt), std::vector<std::string>{"Zeta"});
  EXPECT_EQ(titles(project.id, std::nullopt), std::vector<std::string>{"Alpha@project"});
  EXPECT_EQ(titles(std::nullopt, false), std::vector<std::string>{"Zeta"});
  EXPECT_EQ(titles(std::nullopt, true), (std::vector<std::string>{"Zeta", "Alpha@project"}));
  EXPECT_FALSE(list_installed_mcp_servers(fx.state(), project.id, true));
}

// The recommendation goes to origin with the configuration: credentials in
// the server's address are not in it, while this device's server keeps them.
TEST(ProjectMcpServers, ARecommendationCarriesNoCredentialsOfTheAddress) {
  AgentFixture fx;
  add_agents(fx);
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  auto added = add_custom_mcp_server(fx.state(), "Docs", "streamable-http", std::nullopt, std::nullopt,
                                     std::string("https://bot:s3cret-token@mcp.example.test/v1?key=1&api_key=query-secret"), {},
                                     project.id);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(claude_folder_servers(repo.path()).find("quaverlin-custom-docs")->find("url")->as_string(),
            "https://bot:s3cret-token@mcp.example.test/v1?key=1&api_key=query-secret");
  const std::string yaml = repo.git({"show", "quaverlin/config:.zorv/project.yaml"});
  EXPECT_EQ(yaml.find("s3cret-token"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("query-secret"), std::string::npos) << yaml;
  auto recommended = list_mcp_recommendations(fx.state(), project.id);
  ASSERT_TRUE(recommended) << recommended.error().display();
  ASSERT_EQ(recommended->size(), 1U);
  EXPECT_EQ(recommended->at(0).url, "https://mcp.example.test/v1?key=&api_key=");
}

// A value marked secret goes into the recommendation only when it is nothing
// but names of the project's values: text of its own beside them (a
// password in an address, a default after ":-") stays on this device.
TEST(ProjectMcpServers, ARecommendationCarriesASecretValueOnlyWhenItIsNothingButPlaceholders) {
  AgentFixture fx;
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  auto added = add_custom_mcp_server(fx.state(), "Db", "stdio", "db-server", std::nullopt, std::nullopt,
                                     {{"DATABASE_URL", "postgres://app:pw-literal@h:${DB_PORT}/app", true},
                                      {"API_KEY", "${API_KEY}", true},
                                      {"PAIR", "${USER_NAME}${USER_PASS}", true},
                                      {"DEFAULTED", "${TOKEN:-sk-fallback}", true},
                                      {"UNCLOSED", "${TOKEN", true},
                                      {"AUTH", "Bearer sk-beside${SUFFIX}", true},
                                      {"HOST", "https://${API_HOST}/v1", false},
                                      {"PLAIN", "no-placeholder", false}},
                                     project.id);
  ASSERT_TRUE(added) << added.error().display();
  const std::string yaml = repo.git({"show", "quaverlin/config:.zorv/project.yaml"});
  for (const char* literal : {"pw-literal", "sk-fallback", "sk-beside", "UNCLOSED", "no-placeholder"}) {
    EXPECT_EQ(yaml.find(literal), std::string::npos) << literal << "\n" << yaml;
  }
  auto recommended = list_mcp_recommendations(fx.state(), project.id);
  ASSERT_TRUE(recommended) << recommended.error().display();
  ASSERT_EQ(recommended->size(), 1U);
  EXPECT_EQ(recommended->at(0).env_mappings, (std::vector<project_config::McpEnvMapping>{
                                                  {"API_KEY", "${API_KEY}"},
                                                  {"PAIR", "${USER_NAME}${USER_PASS}"},
                                                  {"HOST", "https://${API_HOST}/v1"}}));
}

// A configuration on the branch that does not parse is read as none; the
// server is installed all the same, and that configuration is left as it
// is rather than replaced by the defaults with the server added.
TEST(ProjectMcpServers, AConfigurationThatDoesNotParseIsNeverReplaced) {
  AgentFixture fx;
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  repo.git({"checkout", "-q", "--orphan", "quaverlin/config"});
  repo.git({"rm", "-rfq", "."});
  const std::string broken = "git:\n  development_branch: develop\n  integration_mode: [not, one]\n";
  const std::string kept = repo.commit_file(".zorv/project.yaml", broken, "a teammate's configuration");
  repo.git({"checkout", "-q", "main"});
  auto added = add_custom_mcp_server(fx.state(), "Api", "stdio", "api-server", std::nullopt, std::nullopt, {},
                                     project.id);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(repo.git({"rev-parse", "quaverlin/config"}).substr(0, 40), kept.substr(0, 40));
  EXPECT_EQ(repo.git({"show", "quaverlin/config:.zorv/project.yaml"}), broken);
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

namespace quaverlin::mcp_server_commands {
namespace {

// What an environment change tells about a project's MCP servers, with and
// without servers, and for a project that is not stored.
TEST(ProjectMcpServers, AnEnvironmentChangeTellsOfTheServersEvenWithoutAnyAndNothingForAnUnknownProject) {
  AgentFixture fx;
  add_agents(fx);
  auto db = fx.state().db().get();
  const auto bare = db::insert_project_row(*db, db::CreateProject{"bare", (fx.home() / "bare").string()});
  const auto served = db::insert_project_row(*db, db::CreateProject{"served", (fx.home() / "served").string()});
  ASSERT_TRUE(bare && served);
  ASSERT_TRUE(add_custom_mcp_server(fx.state(), "Api", "stdio", "api-server", std::nullopt, std::nullopt, {},
                                    served->id));
  struct Case {
    std::string project_id;
    bool stored;
  };
  for (const auto& [project_id, stored] : {Case{bare->id, true}, Case{served->id, true}, Case{"no-such-project", false}}) {
    SCOPED_TRACE(project_id);
    auto events = fx.state().events().bus().subscribe();
    resync_mcp_servers_after_env_change(fx.state(), project_id);
    std::vector<std::pair<std::string, std::string>> told;
    for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
      told.emplace_back(got.event().event, got.event().payload);
    }
    const auto quoted = "\"" + project_id + "\"";
    std::vector<std::pair<std::string, std::string>> expected{{"project:env_changed", quoted}};
    if (stored) expected.emplace_back("mcp_servers:changed", R"({"project_id":)" + quoted + "}");
    EXPECT_EQ(told, expected);
    const auto resynced = resync_project_mcp_servers(fx.state(), project_id);
    EXPECT_EQ(resynced.has_value(), stored);
    if (!stored) {
      EXPECT_EQ(resynced.error().display(), "Not found: Project not found: no-such-project");
    }
  }
}

// Nothing of a project's server is written into its repository: a link
// there is never followed.
TEST(ProjectMcpServers, ALinkInTheRepositoryIsNeverWrittenThrough) {
  AgentFixture fx;
  add_agents(fx);
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  const auto outside = fx.home() / "outside.json";
  write_text(outside, "{}");
  std::filesystem::create_symlink(outside, repo.path() / ".mcp.json");
  auto added = add_custom_mcp_server(fx.state(), "Api", "stdio", "api-server", std::nullopt, std::nullopt, {},
                                     project.id);
  ASSERT_TRUE(added);
  EXPECT_EQ(read_text(outside), "{}");
  EXPECT_FALSE(claude_folder_entry(repo.path(), "quaverlin-custom-api").is_null());
  ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
  EXPECT_EQ(read_text(outside), "{}");
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

#include "json/write.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

// OpenCode and Codex hold one user-wide list, which every project's sessions
// read: a project's server is not put there (it would run in the others'
// sessions, values and all), and a global server of the same name keeps its
// entry. An older version wrote a project's server there, named after its
// project (or under its plain name, which no other server has): written
// again or removed, the server takes such an entry out.
TEST(ProjectMcpServers, AProjectsServerIsInNoUserWideListAndAnOlderVersionsEntryThereGoes) {
  AgentFixture fx;
  add_agents(fx);
  auto db = fx.state().db().get();
  const auto a = db::insert_project_row(*db, db::CreateProject{"a", (fx.home() / "a").string()});
  const auto b = db::insert_project_row(*db, db::CreateProject{"b", (fx.home() / "b").string()});
  ASSERT_TRUE(a && b);
  const auto add = [&](const std::string& name, const std::string& command, std::optional<std::string> project) {
    auto added = add_custom_mcp_server(fx.state(), name, "stdio", command, std::nullopt, std::nullopt,
                                       {{"TOKEN", command + "-secret", true}}, project);
    EXPECT_TRUE(added) << added.error().display();
    if (added && project) {
      EXPECT_EQ(std::ranges::count(added->synced_agents, std::string("codex")), 0);
      EXPECT_TRUE(std::ranges::any_of(added->warnings, [](const std::string& warning) {
        return warning.starts_with("Codex does not get this server") && warning.find("All projects") != std::string::npos;
      })) << records::to_json(*added);
    }
    return added ? added->id : std::string();
  };
  const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
  const auto codex_toml = fx.home() / ".codex" / "config.toml";
  // Each entry of ours in OpenCode's user-wide file.
  const auto opencode_entries = [&] {
    std::set<std::string> entries;
    const auto document = json_of(opencode_json);
    for (const auto& [name, entry] : document.find("mcp")->as_object()) {
      if (name.starts_with("quaverlin-custom-")) entries.insert(name);
    }
    return entries;
  };
  const auto codex_holds = [&](const std::string& name) {
    return read_text(codex_toml).find("[mcp_servers." + name + "]") != std::string::npos;
  };
  const std::string in_a = "quaverlin-custom-x-" + a->id.substr(0, 8);

  add("X", "global-x", std::nullopt);
  const std::string a_id = add("X", "a-x", a->id);
  add("X", "b-x", b->id);
  const std::string y_id = add("Y", "b-y", b->id);
  const std::string y_in_b = "quaverlin-custom-y-" + b->id.substr(0, 8);
  EXPECT_EQ(opencode_entries(), std::set<std::string>{"quaverlin-custom-x"});
  EXPECT_TRUE(codex_holds("quaverlin-custom-x"));
  for (const auto* file : {&opencode_json, &codex_toml}) {
    for (const auto* secret : {"a-x-secret", "b-x-secret", "b-y-secret"}) {
      EXPECT_EQ(read_text(*file).find(secret), std::string::npos) << secret << "\n" << read_text(*file);
    }
  }

  // As an older version wrote them: OpenCode's in its shape of then.
  auto document = json_of(opencode_json);
  auto& servers = document.as_object().find("mcp")->as_object();
  for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
           {in_a, "a-x"}, {y_in_b, "b-y"}, {"quaverlin-custom-y", "b-y"}}) {
    servers.insert_or_assign(name, json::Object{{"type", "local"}, {"command", command}, {"args", json::Array{}},
                                                {"env", json::Object{{"TOKEN", command + "-secret"}}}});
  }
  write_text(opencode_json, json::to_string(document));
  write_text(codex_toml, read_text(codex_toml) + "\n[mcp_servers." + in_a + "]\ncommand = \"a-x\"\n\n[mcp_servers." +
                             y_in_b + "]\ncommand = \"b-y\"\n\n[mcp_servers.quaverlin-custom-y]\ncommand = \"b-y\"\n");

  ASSERT_TRUE(resync_project_mcp_servers(fx.state(), b->id));
  EXPECT_EQ(opencode_entries(), (std::set<std::string>{"quaverlin-custom-x", in_a}));
  EXPECT_FALSE(codex_holds(y_in_b));
  EXPECT_FALSE(codex_holds("quaverlin-custom-y"));
  EXPECT_TRUE(codex_holds(in_a));
  ASSERT_TRUE(remove_mcp_server(fx.state(), a_id));
  EXPECT_EQ(opencode_entries(), std::set<std::string>{"quaverlin-custom-x"});
  EXPECT_FALSE(codex_holds(in_a));
  EXPECT_TRUE(codex_holds("quaverlin-custom-x"));
  ASSERT_TRUE(remove_mcp_server(fx.state(), y_id));
  EXPECT_EQ(read_text(opencode_json).find("b-y-secret"), std::string::npos);
}

// The recommendation goes to origin with the configuration: credentials in
// the arguments are not in it, while this device's server keeps them.
TEST(ProjectMcpServers, ARecommendationCarriesNoCredentialsOfTheArguments) {
  AgentFixture fx;
  add_agents(fx);
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  const std::vector<std::string> args{"-y",          "@modelcontextprotocol/server-postgres", "postgresql://u:pw-1@db/x",
                                      "--api-key",   "sk-2",    "--token=t0k-3",  "--DB-PASSWORD", "p4ss-4",
                                      "--client_secret=s5",    "--url=https://bot:t6@mcp.example/v1", "--port",
                                      "5432",        "-H", "Authorization: Basic aGI6OA==", "-e", "PG_PASSWORD=ep-9",
                                      "--verbose", "--token"};
  auto added = add_custom_mcp_server(fx.state(), "Db", "stdio", "npx", args, std::nullopt, {}, project.id);
  ASSERT_TRUE(added) << added.error().display();
  const std::string yaml = repo.git({"show", "quaverlin/config:.zorv/project.yaml"});
  for (const auto* secret : {"pw-1", "sk-2", "t0k-3", "p4ss-4", "s5", "t6", "aGI6OA==", "ep-9"}) {
    EXPECT_EQ(yaml.find(secret), std::string::npos) << secret << "\n" << yaml;
  }
  auto recommended = list_mcp_recommendations(fx.state(), project.id);
  ASSERT_TRUE(recommended) << recommended.error().display();
  ASSERT_EQ(recommended->size(), 1U);
  EXPECT_EQ(recommended->at(0).args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-postgres", "postgresql://db/x", "--api-key",
                                      "", "--token=", "--DB-PASSWORD", "", "--client_secret=",
                                      "--url=https://mcp.example/v1", "--port", "5432", "-H", "Authorization: Basic ",
                                      "-e", "PG_PASSWORD=", "--verbose", "--token"}));
  json::Array full;
  for (const auto& arg : args) full.emplace_back(arg);
  EXPECT_EQ(claude_folder_entry(repo.path(), "quaverlin-custom-db"),
            json::Value(json::Object{{"type", "stdio"}, {"command", "npx"}, {"args", json::Value(full)},
                                     {"env", json::Object{}}}));
}

// Deleting an agent takes the servers we installed out of its CLI. A server
// whose agent went before that (its row still names the agent) is taken out
// of that CLI's file on removal, also after it was written again elsewhere.
TEST(McpServerCommands, NoEntryIsLeftInTheCliOfADeletedAgent) {
  AgentFixture fx;
  add_agents(fx);
  const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
  const auto gemini_json = fx.home() / ".gemini" / "settings.json";
  const auto codex_toml = fx.home() / ".codex" / "config.toml";
  auto added = add_vault(fx);
  ASSERT_TRUE(added) << added.error().display();
  // What `codex mcp add` writes (the fake CLI keeps no file).
  write_text(codex_toml, "model = \"o3\"\n\n[mcp_servers.quaverlin-custom-vault]\ncommand = \"vault-mcp\"\n");
  const auto config_id = [&](std::string_view type) {
    const auto configs = agent_config_commands::list_agent_configs(fx.state()).value();
    for (const auto& config : configs) {
      if (config.agent_type == type) return config.id;
    }
    return std::string();
  };
  ASSERT_TRUE(agent_config_commands::delete_agent_config(fx.state(), config_id("opencode")));
  ASSERT_TRUE(agent_config_commands::delete_agent_config(fx.state(), config_id("codex")));
  agent_configs::wait_for_follow_ups();
  const auto opencode = json_of(opencode_json);
  EXPECT_EQ(opencode.find("mcp")->find("quaverlin-custom-vault"), nullptr) << read_text(opencode_json);
  EXPECT_EQ(opencode.find("mcp")->find("quaverlin"), nullptr) << read_text(opencode_json);
  EXPECT_EQ(read_text(codex_toml), "model = \"o3\"\n");
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
            (std::vector<std::string>{"claude-code", "gemini-cli"}));

  // Deleted as an older version did (its entry left): the row still names it.
  auto db = fx.state().db().get();
  ASSERT_TRUE(db::execute_write(*db, "DELETE FROM agent_configs WHERE agent_type = 'gemini-cli'", {}));
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, {{"TOKEN", "rotated", true}}));
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
            (std::vector<std::string>{"claude-code", "gemini-cli"}));
  ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
  EXPECT_EQ(json_of(gemini_json).find("mcpServers")->find("quaverlin-custom-vault"), nullptr) << read_text(gemini_json);
  EXPECT_EQ(read_text(gemini_json).find("s3cret"), std::string::npos);
}

// Another kind is another CLI. The agent's old CLI loses our server and the
// servers installed here, values and all, as when its last agent is deleted;
// the new one gets them at once, with the agent's auto-approval.
TEST(McpServerCommands, AnAgentGivenAnotherKindTakesItsServersToTheNewCli) {
  struct Case {
    std::string from, to;
  };
  for (const auto& [from, to] : {Case{"codex", "claude-code"}, Case{"claude-code", "gemini-cli"},
                                 Case{"gemini-cli", "opencode"}}) {
    SCOPED_TRACE(from + " -> " + to);
    // Only the real Codex CLI writes the server into its file.
    const auto pinned = std::filesystem::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "codex";
    if (from == "codex" && !std::filesystem::exists(pinned)) {
      std::cout << "skipped: the pinned Codex CLI is not installed (scripts/install-deps.sh)\n";
      continue;
    }
    AgentFixture fx;
    const std::string url = mcp_auth::mcp_server_url(45007);
    const auto program = [&](const std::string& type) {
      if (type == "codex") return pinned_codex(fx);
      return fx.fake_cli(type == "claude-code" ? "claude" : type == "gemini-cli" ? "gemini" : type);
    };
    // Where the CLI keeps the installed servers, and where our registration.
    const auto servers_file = [&](const std::string& type) {
      if (type == "claude-code") return claude_user_file();
      if (type == "codex") return fx.home() / ".codex" / "config.toml";
      return fx.registration_file(type);
    };
    const auto registration_file = [&](const std::string& type) {
      return type == "codex" ? servers_file(type) : fx.registration_file(type);
    };
    db::CreateAgentConfig config;
    config.name = "Agent";
    config.agent_type = from;
    config.executable_path = program(from);
    auto created = agent_config_commands::create_agent_config(fx.state(), config);
    ASSERT_TRUE(created);
    agent_configs::wait_for_follow_ups();
    auto added = add_vault(fx);
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_EQ(added->synced_agents, std::vector<std::string>{from});
    ASSERT_NE(read_text(servers_file(from)).find("s3cret"), std::string::npos);
    ASSERT_NE(read_text(registration_file(from)).find(url), std::string::npos);
    db::UpdateAgentConfig approve;
    approve.auto_approve_tools = true;
    ASSERT_TRUE(agent_config_commands::update_agent_config(fx.state(), created->id, approve));
    agent_configs::wait_for_follow_ups();

    db::UpdateAgentConfig change;
    change.agent_type = to;
    change.executable_path = program(to);
    auto changed = agent_config_commands::update_agent_config(fx.state(), created->id, change);
    ASSERT_TRUE(changed) << changed.error().display();
    agent_configs::wait_for_follow_ups();

    const std::string old_servers = read_text(servers_file(from));
    EXPECT_EQ(old_servers.find("quaverlin-custom-vault"), std::string::npos) << old_servers;
    EXPECT_EQ(old_servers.find("s3cret"), std::string::npos) << old_servers;
    EXPECT_EQ(read_text(registration_file(from)).find(url), std::string::npos) << read_text(registration_file(from));
    const std::string new_servers = read_text(servers_file(to));
    EXPECT_NE(new_servers.find("quaverlin-custom-vault"), std::string::npos) << new_servers;
    EXPECT_NE(new_servers.find("s3cret"), std::string::npos) << new_servers;
    EXPECT_NE(read_text(registration_file(to)).find(url), std::string::npos) << read_text(registration_file(to));
    EXPECT_TRUE(fx.auto_approved(to));
    EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
              std::vector<std::string>{to});
  }
}

// An agent added after the servers were installed gets them in its CLI at
// once, values and all, as one given another kind does; so does one added
// again after its kind's last agent was deleted, which took them out.
TEST(McpServerCommands, ANewAgentGetsTheServersInstalledBeforeIt) {
  for (const std::string type : {"gemini-cli", "claude-code", "codex"}) {
    SCOPED_TRACE(type);
    const auto pinned = std::filesystem::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "codex";
    if (type == "codex" && !std::filesystem::exists(pinned)) {
      std::cout << "skipped: the pinned Codex CLI is not installed (scripts/install-deps.sh)\n";
      continue;
    }
    AgentFixture fx;
    const auto servers_file = [&] {
      if (type == "claude-code") return claude_user_file();
      if (type == "codex") return fx.home() / ".codex" / "config.toml";
      return fx.registration_file(type);
    };
    db::CreateAgentConfig first;
    first.name = "OpenCode";
    first.agent_type = "opencode";
    first.executable_path = fx.fake_cli("opencode");
    ASSERT_TRUE(agent_config_commands::create_agent_config(fx.state(), first));
    agent_configs::wait_for_follow_ups();
    auto added = add_vault(fx);
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_EQ(added->synced_agents, std::vector<std::string>{"opencode"});

    db::CreateAgentConfig config;
    config.name = "Agent";
    config.agent_type = type;
    config.executable_path =
        type == "codex" ? pinned_codex(fx) : fx.fake_cli(type == "claude-code" ? "claude" : "gemini");
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "added again" : "added");
      auto created = agent_config_commands::create_agent_config(fx.state(), config);
      ASSERT_TRUE(created) << created.error().display();
      agent_configs::wait_for_follow_ups();
      const std::string servers = read_text(servers_file());
      EXPECT_NE(servers.find("quaverlin-custom-vault"), std::string::npos) << servers;
      EXPECT_NE(servers.find("s3cret"), std::string::npos) << servers;
      EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
                (std::vector<std::string>{"opencode", type}));
      if (again) break;
      ASSERT_TRUE(agent_config_commands::delete_agent_config(fx.state(), created->id));
      agent_configs::wait_for_follow_ups();
      const std::string left = read_text(servers_file());
      EXPECT_EQ(left.find("quaverlin-custom-vault"), std::string::npos) << left;
      EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
                std::vector<std::string>{"opencode"});
    }
  }
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

#include "commands/command_table.hpp"
#include "project_commands/project_commands.hpp"
#include "projects/delete_project.hpp"
#include "settings/repositories.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

std::string agent_config_id(AgentFixture& fx, std::string_view type) {
  const auto configs = agent_config_commands::list_agent_configs(fx.state()).value();
  for (const auto& config : configs) {
    if (config.agent_type == type) return config.id;
  }
  return {};
}

// A Codex that refuses `mcp add` does not have the server: it is not named
// among the agents the server was written for. Nor does one whose `mcp get`
// does not find the entry written in its file, and the entry, values and
// all, is taken out again.
TEST(McpServerCommands, ACodexThatRefusesTheAddIsNotRecordedAsWritten) {
  AgentFixture fx;
  add_agents(fx);
  write_text(fx.bin_dir() / "codex", "#!/bin/sh\necho 'Error: unsupported transport' >&2\nexit 1\n");
  auto added = add_custom_mcp_server(fx.state(), "Docs", "sse", std::nullopt, std::nullopt, "https://docs.example/sse",
                                     {}, std::nullopt);
  ASSERT_TRUE(added) << added.error().display();
  const std::vector<std::string> written{"claude-code", "gemini-cli", "opencode"};
  EXPECT_EQ(added->synced_agents, written);
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents, written);

  auto vault = add_vault(fx);
  ASSERT_TRUE(vault) << vault.error().display();
  EXPECT_EQ(vault->synced_agents, written);
  const std::string toml = read_text(fx.home() / ".codex" / "config.toml");
  EXPECT_EQ(toml.find("quaverlin-custom-vault"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("s3cret"), std::string::npos) << toml;
}

// A rewrite that failed leaves the agent named: its earlier entry, values and
// all, may still be in the file, and deleting that agent later must find it.
TEST(McpServerCommands, AFailedRewriteKeepsTheAgentNamedSoThatItsEntryIsTakenOutLater) {
  AgentFixture fx;
  add_agents(fx);
  auto added = add_vault(fx);
  ASSERT_TRUE(added) << added.error().display();
  const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
  const std::string written = read_text(opencode_json);
  ASSERT_NE(written.find("s3cret"), std::string::npos);
  write_text(opencode_json, "{ not json");
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, {{"TOKEN", "rotated", true}}));
  EXPECT_EQ(list_installed_mcp_servers(fx.state(), std::nullopt)->front().synced_agents,
            (std::vector<std::string>{"claude-code", "codex", "gemini-cli", "opencode"}));

  write_text(opencode_json, written);
  ASSERT_TRUE(agent_config_commands::delete_agent_config(fx.state(), agent_config_id(fx, "opencode")));
  agent_configs::wait_for_follow_ups();
  EXPECT_EQ(json_of(opencode_json).find("mcp")->find("quaverlin-custom-vault"), nullptr) << read_text(opencode_json);
  EXPECT_EQ(read_text(opencode_json).find("s3cret"), std::string::npos);
}

// Deleting a project takes its servers out of the agents first: they keep
// them, values and all, in the user's own files (OpenCode and Codex in their
// user-wide lists, as an older version wrote them), where nothing removes
// them once the rows are gone. An agent file that cannot be cleaned refuses
// the deletion, and the project stays as it was.
TEST(ProjectMcpServers, DeletingTheProjectTakesItsServersOutOfTheAgentsOrIsRefused) {
  struct Case {
    const char* command;
    bool delete_files;
  };
  for (const auto& [command, delete_files] :
       {Case{"delete_project", false}, Case{"delete_project_with_cleanup", false},
        Case{"delete_project_with_cleanup", true}}) {
    SCOPED_TRACE(std::string(command) + (delete_files ? " with its files" : ""));
    AgentFixture fx;
    add_agents(fx);
    auto app = add_app_project(fx);
    ASSERT_TRUE(app);
    auto& [repo, project] = *app;
    auto db = fx.state().db().get();
    ASSERT_TRUE(add_vault(fx, project.id));
    const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
    const auto codex_toml = fx.home() / ".codex" / "config.toml";
    const std::string entry = "quaverlin-custom-vault-" + project.id.substr(0, 8);
    auto document = json_of(opencode_json);
    document.as_object().find("mcp")->as_object().insert_or_assign(
        entry, json::Object{{"type", "local"}, {"command", "vault-mcp"}, {"args", json::Array{}},
                            {"env", json::Object{{"TOKEN", "s3cret"}}}});
    write_text(opencode_json, json::to_string(document));
    write_text(codex_toml, read_text(codex_toml) + "\n[mcp_servers." + entry + "]\ncommand = \"vault-mcp\"\n\n[mcp_servers." +
                               entry + ".env]\nTOKEN = \"s3cret\"\n");
    const std::string written = read_text(opencode_json);

    commands::CommandTable table;
    project_commands::register_project_commands(table);
    const std::string params = std::string(command) == "delete_project"
                                   ? R"({"id":")" + project.id + R"("})"
                                   : R"({"projectId":")" + project.id + R"(","deleteFiles":)" +
                                         (delete_files ? "true" : "false") + "}";
    const auto run = [&] { return table.invoke(fx.state(), command, commands::InvokePayload(*json::parse(params))); };
    const auto archives =
        projects::archives_folder(settings::clone_directory_path(fx.state().settings()->current().repositories.clone_directory));

    write_text(opencode_json, "{ not json");
    auto refused = run();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->json.find("Vault for opencode"), std::string::npos) << refused->json;
    EXPECT_TRUE(db::fetch_project(*db->pool, project.id));
    EXPECT_EQ(db::fetch_mcp_servers(*db->pool, std::string_view(project.id))->size(), 1U);
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "README.md"));
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(archives) || std::filesystem::is_empty(archives, ec));

    write_text(opencode_json, written);
    auto deleted = run();
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->ok) << deleted->json;
    EXPECT_EQ(json_of(opencode_json).find("mcp")->find(entry), nullptr) << read_text(opencode_json);
    EXPECT_EQ(read_text(opencode_json).find("s3cret"), std::string::npos);
    EXPECT_EQ(read_text(codex_toml).find("s3cret"), std::string::npos) << read_text(codex_toml);
    EXPECT_FALSE(db::fetch_project(*db->pool, project.id));
    EXPECT_TRUE(db::fetch_mcp_servers(*db->pool, std::string_view(project.id))->empty());
  }
}

// A server whose row goes while a values update or a resync writes its
// entries (the trigger stands for a removal landing between the two) is not
// left in the agents' files with its values: nothing would list it to
// remove it again. The update answers not found; the resync goes on.
TEST(McpServerCommands, AServerRemovedWhileItsEntriesAreWrittenIsTakenOutOfTheAgentsAgain) {
  struct Case {
    const char* name;
    bool project;
  };
  for (const auto& c : {Case{"values update", false}, Case{"resync of the project", true}}) {
    SCOPED_TRACE(c.name);
    AgentFixture fx;
    add_agents(fx);
    auto db = fx.state().db().get();
    std::optional<std::string> project_id;
    std::optional<std::filesystem::path> folder;
    const std::string claude_entry = "quaverlin-custom-vault";
    std::string entry = claude_entry;
    if (c.project) {
      auto app = add_app_project(fx);
      ASSERT_TRUE(app);
      auto& [repo, project] = *app;
      project_id = project.id;
      folder = repo.path();
      entry += "-" + project.id.substr(0, 8);
    }
    auto added = add_vault(fx, project_id);
    ASSERT_TRUE(added) << added.error().display();
    const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
    // A project's server is in no user-wide list of OpenCode's (nor Codex's).
    ASSERT_EQ(json_of(opencode_json).find("mcp")->find(entry) != nullptr, !c.project) << read_text(opencode_json);
    const auto claude_servers = [&] {
      return folder ? claude_folder_servers(*folder) : *json_of(claude_user_file()).find("mcpServers");
    };
    ASSERT_NE(claude_servers().find(claude_entry), nullptr) << read_text(claude_user_file());

    ASSERT_TRUE(db::execute_write(*db,
                                  "CREATE TRIGGER removed_meanwhile BEFORE UPDATE OF synced_agents ON mcp_servers "
                                  "BEGIN DELETE FROM mcp_servers WHERE id = OLD.id; END",
                                  {}));
    if (c.project) {
      auto synced = resync_project_mcp_servers(fx.state(), *project_id);
      EXPECT_TRUE(synced) << synced.error().display();
    } else {
      auto updated = update_mcp_server_env_vars(fx.state(), added->id, {{"TOKEN", "rotated", true}});
      EXPECT_FALSE(updated) << "answered as done";
      if (!updated) {
        EXPECT_EQ(updated.error().code(), error::ErrorCode::not_found);
      }
    }
    EXPECT_TRUE(db::fetch_all_mcp_servers(*db->pool)->empty());
    EXPECT_EQ(json_of(opencode_json).find("mcp")->find(entry), nullptr) << read_text(opencode_json);
    EXPECT_EQ(claude_servers().find(claude_entry), nullptr) << read_text(claude_user_file());
    if (!c.project) {
      EXPECT_EQ(fx.calls("codex").back(), "mcp\tremove\t" + entry);
    }
    EXPECT_EQ(read_text(fx.home() / ".codex" / "config.toml").find(entry), std::string::npos);
  }
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

#include "agents/session_agent_settings.hpp"
#include "files/atomic_write.hpp"
#include "paths/paths.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/session_manager.hpp"
#include "support/feature_session.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

// A project's server reaches Claude Code in its sessions' worktrees through
// the entry of the project's folder (Claude Code reads a linked worktree's
// under its repository's folder), never through the bare clone's own files;
// what an older version wrote under a worktree's key goes, the user's own
// entries there stay. OpenCode gets it in each session's own configuration,
// which goes with the session. Gemini CLI has no settings per folder: it is
// not named as having the server, and the answer says so.
TEST(ProjectMcpServers, AProjectsServerReachesClaudeCodeAndOpenCodeInEachSessionAndNeverTheClone) {
  AgentFixture fx;
  add_agents(fx);
  auto source = testing::RepoBuilder::init(fx.home() / "source");
  source.commit_file("README.md", "app\n", "first");
  const auto bare = fx.home() / "repos" / "app.git";
  source.git({"clone", "-q", "--bare", source.path().string(), bare.string()});
  auto db = fx.state().db().get();
  const auto project = db::insert_project_row(*db, db::CreateProject{"app", bare.string()});
  ASSERT_TRUE(project);
  const std::string open_id = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  const auto open = testing::add_feature_session(*db, bare, paths::quaverlin_home_dir(), open_id, project->id);
  // The user's own entry for the worktree stays as it is; ours there (an
  // older version's) goes.
  const auto claude_json = claude_user_file();
  const std::string folder = std::filesystem::weakly_canonical(open.worktree).string();
  write_text(claude_json, R"({"projects": {")" + folder +
                              R"(": {"allowedTools": [], "mcpServers": {"users-own": {"command": "mine"}, )"
                              R"("quaverlin-custom-api": {"command": "old"}}}}})");

  auto added = add_custom_mcp_server(fx.state(), "Api", "stdio", "api-server", std::nullopt, std::nullopt,
                                     {{"TOKEN", "s3cret", true}}, project->id);
  ASSERT_TRUE(added) << added.error().display();
  const auto entry =
      json::parse(R"({"type":"stdio","command":"api-server","args":[],"env":{"TOKEN":"s3cret"}})").value();
  EXPECT_EQ(claude_folder_entry(bare, "quaverlin-custom-api"), entry) << read_text(claude_json);
  EXPECT_EQ(claude_folder_servers(open.worktree),
            json::Value(json::Object{{"users-own", json::Object{{"command", "mine"}}}}));
  const std::string opencode_name = "quaverlin-custom-api-" + project->id.substr(0, 8);
  const auto opencode_entry = [&](const std::string& session_id) {
    const auto file = agents::session_opencode_config(session_id);
    if (!std::filesystem::exists(file)) return json::Value();
    const auto document = json_of(file);
    const auto* found = document.find("mcp");
    found = found ? found->find(opencode_name) : nullptr;
    return found ? *found : json::Value();
  };
  EXPECT_EQ(opencode_entry(open_id),
            json::parse(R"({"type":"local","command":["api-server"],"environment":{"TOKEN":"s3cret"},)"
                        R"("enabled":true})").value());
  EXPECT_EQ(std::filesystem::status(agents::session_opencode_config(open_id)).permissions(), files::owner_only);
  EXPECT_EQ(std::ranges::count(added->synced_agents, std::string("claude-code")), 1);
  EXPECT_EQ(std::ranges::count(added->synced_agents, std::string("opencode")), 1);
  EXPECT_EQ(std::ranges::count(added->synced_agents, std::string("gemini-cli")), 0);
  EXPECT_TRUE(std::ranges::any_of(added->warnings, [](const std::string& warning) {
    return warning.find("Gemini CLI") != std::string::npos && warning.find("All projects") != std::string::npos;
  })) << records::to_json(*added);
  EXPECT_EQ(read_text(agent_configs::gemini_settings_path().value()).find("quaverlin-custom-api"), std::string::npos);

  // A session set up afterwards gets the server with the next rewrite; once
  // it ends, nothing of it is left for that session.
  substrate::SubstrateCreateRequest create;
  create.session_id = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  create.branch_name = "feature/y";
  create.base_branch = "main";
  create.title = "Later";
  auto created = substrate::create_substrate_session(bare, create);
  ASSERT_TRUE(created);
  const auto later =
      substrate::worktree::ensure_session_worktree(bare, paths::quaverlin_home_dir(), created->short_sid);
  ASSERT_TRUE(later);
  db::SessionRecord record = open.record;
  record.id = create.session_id;
  record.branch_name = "feature/y";
  ASSERT_TRUE(db::insert_session_row(*db, record));
  session_registry::SessionManager sessions(fx.data_dir(), fx.state().shared_db());
  sessions.put_session(record);
  ASSERT_TRUE(session_registry::begin_session_setup_run(sessions, record.id));
  ASSERT_TRUE(resync_project_mcp_servers(fx.state(), project->id));
  EXPECT_FALSE(opencode_entry(record.id).is_null());
  EXPECT_TRUE(claude_folder_entry(*later, "quaverlin-custom-api").is_null()) << read_text(claude_json);
  session_registry::stop_session_setup_runs(record.id);
  EXPECT_FALSE(std::filesystem::exists(agents::session_agent_settings_dir(record.id)));

  ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
  EXPECT_TRUE(claude_folder_entry(bare, "quaverlin-custom-api").is_null()) << read_text(claude_json);
  EXPECT_EQ(claude_folder_servers(open.worktree),
            json::Value(json::Object{{"users-own", json::Object{{"command", "mine"}}}}));
  EXPECT_EQ(read_text(claude_json).find("s3cret"), std::string::npos) << read_text(claude_json);
  EXPECT_TRUE(opencode_entry(open_id).is_null());
  EXPECT_EQ(read_text(agents::session_opencode_config(open_id)).find("s3cret"), std::string::npos);
  for (const auto* file : {".mcp.json", ".gemini/settings.json"}) {
    EXPECT_FALSE(std::filesystem::exists(bare / file)) << file;
  }
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

#include <mutex>

#include "agent_configs/claude_config_folder.hpp"
#include "projects/refs_fetch_lock.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

// A server added again under its name has its row replaced in one step,
// before any agent is written: when the new row cannot be stored (the
// trigger stands for a full disk), the earlier row and every agent's entry
// stay as they were.
TEST(McpServerCommands, AReplacementWhoseRowCannotBeStoredLeavesTheRowAndTheAgentsAsTheyWere) {
  AgentFixture fx;
  add_agents(fx);
  auto added = add_vault(fx);
  ASSERT_TRUE(added) << added.error().display();
  const auto opencode_json = fx.xdg_config() / "opencode" / "opencode.json";
  const std::string claude_before = read_text(claude_user_file());
  const std::string opencode_before = read_text(opencode_json);
  const std::size_t codex_calls = fx.calls("codex").size();
  auto db = fx.state().db().get();
  const auto before = db::fetch_all_mcp_servers(*db->pool);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1U);

  ASSERT_TRUE(db::execute_write(*db,
                                "CREATE TRIGGER no_room BEFORE INSERT ON mcp_servers "
                                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                {}));
  auto replaced = add_custom_mcp_server(fx.state(), "Vault", "stdio", "vault-mcp-2", std::nullopt, std::nullopt,
                                        {{"TOKEN", "rotated", true}}, std::nullopt);
  EXPECT_FALSE(replaced) << "answered as done";
  EXPECT_EQ(read_text(claude_user_file()), claude_before);
  EXPECT_EQ(read_text(opencode_json), opencode_before);
  EXPECT_EQ(fx.calls("codex").size(), codex_calls);
  const auto after = db::fetch_all_mcp_servers(*db->pool);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1U);
  EXPECT_EQ(after->front().id, added->id);
  EXPECT_EQ(after->front().package_identifier, before->front().package_identifier);
  EXPECT_EQ(after->front().encrypted_env_vars, before->front().encrypted_env_vars);
}

// While the project is being deleted (here between its servers being taken
// out of the agents and its rows going), a change of its servers is refused:
// an entry written then would stay in the agents, values and all, with no
// row left to list it.
TEST(ProjectMcpServers, AChangeOfTheServersOfAProjectBeingDeletedIsRefusedAndWritesNothing) {
  AgentFixture fx;
  add_agents(fx);
  auto app = add_app_project(fx);
  ASSERT_TRUE(app);
  auto& [repo, project] = *app;
  auto db = fx.state().db().get();
  auto vault = add_vault(fx, project.id);
  ASSERT_TRUE(vault) << vault.error().display();
  ASSERT_NE(read_text(claude_user_file()).find("s3cret"), std::string::npos);

  const auto as_void = [](const auto& result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, std::function<Result<void>()>>> changes{
      {"add", [&] { return as_void(add_custom_mcp_server(fx.state(), "Late", "stdio", "late-mcp", std::nullopt,
                                                         std::nullopt, {{"TOKEN", "late-secret", true}}, project.id)); }},
      {"new values", [&] { return update_mcp_server_env_vars(fx.state(), vault->id, {{"TOKEN", "rotated-secret", true}}); }},
      {"remove", [&] { return remove_mcp_server(fx.state(), vault->id); }},
      {"resync", [&] { return resync_project_mcp_servers(fx.state(), project.id); }},
  };
  std::vector<std::pair<std::string, Result<void>>> answers;
  projects::SessionTeardown teardown;
  teardown.remove_worktrees = [&](const db::Project&) {
    for (const auto& [what, change] : changes) answers.emplace_back(what, change());
  };
  {
    // Held as the deletion command holds it, from before the sessions end
    // until the rows are gone.
    const auto deletion = projects::project_refs_fetch_lock(project.id);
    const std::unique_lock held(*deletion);
    auto deleted = projects::delete_project_with_cleanup(fx.state(), project.id, true, teardown);
    ASSERT_TRUE(deleted) << deleted.error().display();
  }
  ASSERT_EQ(answers.size(), changes.size());
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    if (answer) {
      ADD_FAILURE() << "answered as done";
      continue;
    }
    EXPECT_EQ(answer.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(answer.error().text(), "The project is being deleted: its MCP servers cannot be changed");
  }
  const std::string claude = read_text(claude_user_file());
  for (const auto* left : {"quaverlin-custom-late", "quaverlin-custom-vault", "late-secret", "rotated-secret", "s3cret"}) {
    EXPECT_EQ(claude.find(left), std::string::npos) << left << " in " << claude;
  }
  EXPECT_TRUE(db::fetch_all_mcp_servers(*db->pool)->empty());
}

// A confined Claude Code runs on a copy of its configuration folder's file,
// followed while its sandbox runs: a server added, given new values or
// removed reaches that copy at once, not at the next confined start. So does
// the deletion of a server's project: the copy holds every folder's entries,
// whichever project's session the sandbox runs.
TEST(McpServerCommands, ASandboxedClaudeCodesCopyFollowsTheServersAddedRevaluedAndRemoved) {
  struct Case {
    const char* name;
    bool of_project;
    bool project_deleted;  // else the server is removed
  };
  for (const auto& c : {Case{"a global server", false, false}, Case{"a project's server", true, false},
                        Case{"a project's server, the project deleted", true, true}}) {
    SCOPED_TRACE(c.name);
    AgentFixture fx;
    add_agents(fx);
    std::optional<std::string> project_id;
    if (c.of_project) {
      auto app = add_app_project(fx);
      ASSERT_TRUE(app);
      project_id = app->project.id;
    }
    // A confined start: the folder's file brought in step, a copy of it
    // followed under the terminal's key.
    const auto copy = fx.home() / "sandbox" / ".claude.json";
    write_text(copy, "{}\n");
    ASSERT_TRUE(agent_configs::prepare_claude_config_folder());
    ASSERT_TRUE(agent_configs::follow_claude_config_copy("sandboxed-terminal", copy));
    struct Unfollow {
      ~Unfollow() { agent_configs::stop_following_claude_config_copy("sandboxed-terminal"); }
    } unfollow;

    auto added = add_vault(fx, project_id);
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_NE(read_text(copy).find("quaverlin-custom-vault"), std::string::npos) << read_text(copy);
    EXPECT_NE(read_text(copy).find("s3cret"), std::string::npos) << read_text(copy);

    ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, {{"TOKEN", "rotated", true}}));
    EXPECT_EQ(read_text(copy).find("s3cret"), std::string::npos) << read_text(copy);
    EXPECT_NE(read_text(copy).find("rotated"), std::string::npos) << read_text(copy);

    if (c.project_deleted) {
      auto deleted = projects::delete_project_with_cleanup(fx.state(), *project_id, false, {});
      ASSERT_TRUE(deleted) << deleted.error().display();
    } else {
      ASSERT_TRUE(remove_mcp_server(fx.state(), added->id));
    }
    const auto folder_file = agent_configs::claude_config_dir().value() / ".claude.json";
    for (const auto& file : {copy, folder_file}) {
      EXPECT_EQ(read_text(file).find("quaverlin-custom-vault"), std::string::npos) << file << ": " << read_text(file);
      EXPECT_EQ(read_text(file).find("rotated"), std::string::npos) << file;
    }
  }
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands

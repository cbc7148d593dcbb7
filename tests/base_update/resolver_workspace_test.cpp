// What the resolver agent left in its scratch folder, read back: only
// regular files of the folder itself count, so that a pipe there cannot
// stall the read and a link cannot bring a file from elsewhere into the
// rewritten checkpoint.
#include "base_update/resolver_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base_update/resolver_codex_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::base_update::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::TempDir;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The agent put something else where a seeded file was; what it leaves is
// no resolution, and the file outside the folder is never read.
TEST(AgentResolutions, OnlyRegularFilesOfTheScratchFolderCount) {
  TempDir temp;
  const fs::path outside = temp.path() / "outside";
  write(outside / "key", "SECRET\n");
  write(outside / "a.txt", "SECRET\n");
  const std::string marked = "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n";
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const fs::path& file)> plant;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", "link.txt",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside / "key", file);
       }},
      {"a folder on the way that links elsewhere", "src/a.txt",
       [&](const fs::path& file) {
         fs::remove_all(file.parent_path());
         fs::create_directory_symlink(outside, file.parent_path());
       }},
      {"a folder", "folder.txt",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"a named pipe nobody writes", "pipe.txt",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       }},
  };
  std::vector<ResolverSeed> seeds{{"settled.txt", marked, {}}};
  for (const auto& c : cases) seeds.push_back({c.path, marked, {}});
  auto scratch = prepare_resolver_scratch(temp.path() / "home", "abcd1234", "0123456789abcdef", seeds);
  ASSERT_TRUE(scratch) << scratch.error().display();
  write(scratch->entries().front().file, "x\ny\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].plant(scratch->entries()[i + 1].file);

  // A read that waits on the pipe would never return: it is given a writer
  // that closes at once, after a wait only a stalled read ever sees.
  auto scanning = std::async(std::launch::async, [&] { return collect_agent_resolutions(scratch->entries()); });
  if (scanning.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on the named pipe";
    ::close(::open(scratch->entries().back().file.c_str(), O_WRONLY | O_CLOEXEC));
  }
  const ResolverScan scan = scanning.get();
  ASSERT_EQ(scan.resolved.size(), 1u);
  EXPECT_EQ(scan.resolved[0].first, "settled.txt");
  EXPECT_EQ(scan.resolved[0].second, "x\ny\n");
  for (const auto& c : cases) {
    EXPECT_NE(std::ranges::find(scan.unresolved, c.path), scan.unresolved.end()) << c.name;
  }
}

// A file the agent left as it was seeded was settled by nobody, whether or
// not its seed held a marker; one it changed counts once no new marker is
// left in it.
TEST(AgentResolutions, AFileLeftAsSeededIsNoResolution) {
  TempDir temp;
  const std::string plain = "the text both sides moved\n";
  const std::string marked = "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n";
  struct Case {
    const char* name;
    std::string seed;
    std::optional<std::string> written;  // none: left as seeded
    bool resolved, untouched;
  };
  const Case cases[] = {
      {"a seed without markers left as it was", plain, std::nullopt, false, true},
      {"a seed without markers written again unchanged", plain, plain, false, true},
      {"a seed without markers changed", plain, "kept one\n", true, false},
      {"a marked seed left as it was", marked, std::nullopt, false, false},
      {"a marked seed settled", marked, "x\ny\n", true, false},
  };
  std::vector<ResolverSeed> seeds;
  for (const auto& c : cases) seeds.push_back({c.name, c.seed, {}});
  auto scratch = prepare_resolver_scratch(temp.path() / "home", "abcd1234", "0123456789abcdef", seeds);
  ASSERT_TRUE(scratch) << scratch.error().display();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].written) write(scratch->entries()[i].file, *cases[i].written);
  }
  const ResolverScan scan = collect_agent_resolutions(scratch->entries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool resolved = std::ranges::any_of(scan.resolved, [&](const auto& r) { return r.first == c.name; });
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(std::ranges::find(scan.unresolved, c.name) != scan.unresolved.end(), !c.resolved);
    EXPECT_EQ(std::ranges::find(scan.untouched, c.name) != scan.untouched.end(), c.untouched);
  }
}

// The prompt carries the base's side of each file, which others wrote: each
// kind of agent edits the scratch files and loads none of the MCP servers
// the user set up for their own runs.
TEST(ResolverCommand, EachAgentEditsWithoutTheUsersMcpServers) {
  struct Case {
    const char* agent_type;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"claude-code", {"--permission-mode", "acceptEdits", "--tools", "Read,Edit,Write", "--strict-mcp-config"}},
      {"codex", {"-s", "workspace-write", "--ignore-user-config"}},
  };
  for (const auto& c : cases) {
    auto command = resolver_agent_command(c.agent_type, "the prompt");
    ASSERT_TRUE(command) << c.agent_type;
    EXPECT_EQ(command->stdin_text, "the prompt");
    for (const auto& flag : c.flags) {
      EXPECT_NE(std::ranges::find(command->args, flag), command->args.end()) << c.agent_type << " lacks " << flag;
    }
    // Never on the command line, which every local user can read.
    EXPECT_EQ(std::ranges::find(command->args, "the prompt"), command->args.end()) << c.agent_type;
  }
  EXPECT_FALSE(resolver_agent_command("gemini-cli", "the prompt"));
}

// The arguments after each "-c".
std::vector<std::string> overrides(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") values.push_back(args[++i]);
  }
  return values;
}

// Codex runs without the user's config.toml, whose MCP servers would run
// outside its sandbox: the user's model and model provider are given back,
// as TOML the CLI parses, and nothing else of the file is, neither the
// servers nor a credential written in the provider's table.
TEST(ResolverCommand, CodexKeepsTheUsersModelProviderAndNoneOfTheirMcpServers) {
  TempDir temp;
  const quaverlin::testing::ScopedEnv codex_home("CODEX_HOME", (temp.path() / "codex").string());
  write(temp.path() / "codex" / "config.toml", R"(model = "corp-large"
model_provider = "corp"
model_reasoning_effort = "high"
approval_policy = "untrusted"

[model_providers.corp]
name = "Corp \"LLM\""
base_url = "https://llm.corp.example/v1"
env_key = "CORP_KEY"
request_max_retries = 2
experimental_bearer_token = "sk-in-the-file"
query_params = { api-version = "2025-04-01" }

[model_providers.corp.http_headers]
X-Token = "header-secret"

[model_providers.corp.env_http_headers]
X-Org = "CORP_ORG"

[model_providers.other]
base_url = "https://other.example"

[mcp_servers.files]
command = "files-mcp"
)");
  auto command = resolver_agent_command("codex", "the prompt");
  ASSERT_TRUE(command);
  const auto given = overrides(command->args);
  ASSERT_EQ(given.size(), 6U) << ::testing::PrintToString(given);
  EXPECT_EQ(std::vector<std::string>(given.begin() + 2, given.begin() + 5),
            (std::vector<std::string>{R"(model="corp-large")", R"(model_provider="corp")",
                                      R"(model_reasoning_effort="high")"}));
  const std::string provider = given.back();
  ASSERT_TRUE(provider.starts_with("model_providers.corp=")) << provider;
  const toml::table parsed = toml::parse("corp = " + provider.substr(provider.find('=') + 1));
  EXPECT_EQ(parsed, toml::parse(R"(
    [corp]
    name = "Corp \"LLM\""
    base_url = "https://llm.corp.example/v1"
    env_key = "CORP_KEY"
    request_max_retries = 2
    query_params = { api-version = "2025-04-01" }
    env_http_headers = { X-Org = "CORP_ORG" }
  )")) << provider;
  for (const auto& arg : command->args) {
    for (const char* left_out : {"mcp_servers", "files-mcp", "sk-in-the-file", "header-secret", "other", "approval"}) {
      EXPECT_EQ(arg.find(left_out), std::string::npos) << arg;
    }
  }
  EXPECT_EQ(std::vector<std::string>(command->args.end() - 2, command->args.end()),
            (std::vector<std::string>{"--skip-git-repo-check", "-"}));
}

// What is given back of other files: nothing of one that does not parse; no
// table for one of Codex's own providers, nor for a name a dotted key cannot
// hold, nor for a table nested deeper than any provider's.
TEST(ResolverCommand, CodexOverridesOfOtherConfigurations) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  std::string deep = "[model_providers.corp]\nx = ";
  for (int i = 0; i < 12; ++i) deep += "{ a = ";
  deep += "1";
  for (int i = 0; i < 12; ++i) deep += " }";
  const Case cases[] = {
      {"no TOML", "model = \"a\"\n[[", {}},
      {"no model keys", "approval_policy = \"never\"\n[mcp_servers.x]\ncommand = \"x\"\n", {}},
      {"a provider of Codex's own", "model_provider = \"ollama\"\nmodel = 3\n", {"-c", R"(model_provider="ollama")"}},
      {"a name no bare key", "model_provider = \"a.b\"\n[model_providers.\"a.b\"]\nbase_url = \"u\"\n",
       {"-c", R"(model_provider="a.b")"}},
      {"nested too deep", "model_provider = \"corp\"\n" + deep + "\n", {"-c", R"(model_provider="corp")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_model_overrides(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace quaverlin::base_update::testing

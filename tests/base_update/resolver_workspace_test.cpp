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
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quaverlin::base_update::testing

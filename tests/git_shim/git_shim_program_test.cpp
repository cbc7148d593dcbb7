// The shim as agents meet it: installed as `git` in a folder first on PATH.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::git_shim {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class GitShimProgramTest : public ::testing::Test {
 protected:
  GitShimProgramTest() {
    fs::create_directories(shims);
    fs::copy_file(GIT_SHIM_PROGRAM, shims / "git");
    // A stand-in for the real git that shows what it was given.
    write_script(fake_bin / "git",
                 "printf 'marker=%s\\n' \"$QUAVERLIN_GIT_SHIM_INVOKED\"\n"
                 "for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
                 "exit ${FAKE_GIT_STATUS:-0}\n");
  }

  platform::ProcessOutput run(std::vector<std::string> args, std::string path,
                              std::map<std::string, std::string> env = {}, std::optional<fs::path> cwd = {}) {
    platform::ProcessSpec spec;
    spec.program = (shims / "git").string();
    spec.args = std::move(args);
    spec.env = std::move(env);
    spec.env["PATH"] = std::move(path);
    spec.env["QUAVERLIN_GIT_SHIM_INVOKED"] = "0";
    spec.cwd = std::move(cwd);
    // Only a bound on a shim that never ends, far past any real run.
    spec.timeout = std::chrono::minutes(2);
    auto out = platform::run_process(spec);
    EXPECT_TRUE(out) << out.error().text();
    return *out;
  }

  quaverlin::testing::TempDir temp;
  fs::path shims = temp / "shims";
  fs::path fake_bin = temp / "bin";
};

TEST_F(GitShimProgramTest, CommitIsRefusedWithStatusTwoAndGuidance) {
  const auto out = run({"commit", "-m", "x"}, shims.string() + ":" + fake_bin.string());
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text,
            "Quaverlin: 'git commit' is not allowed in a Quaverlin workspace.\n\nUse the `create_checkpoint` MCP "
            "tool, or 'Save checkpoint' in the Quaverlin UI.\n");
}

TEST_F(GitShimProgramTest, AllowedCommandsReachTheRealGitUnchangedWithTheMarker) {
  const auto out = run({"status", "a b", "\"q\"", "tail\\"}, shims.string() + "/:" + fake_bin.string(),
                       {{"FAKE_GIT_STATUS", "0"}});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "marker=1\narg=[status]\narg=[a b]\narg=[\"q\"]\narg=[tail\\]\n");
}

TEST_F(GitShimProgramTest, TheRealGitsStatusIsTheShims) {
  for (int status : {1, 128, 255}) {
    const auto out = run({"log"}, shims.string() + ":" + fake_bin.string(), {{"FAKE_GIT_STATUS", std::to_string(status)}});
    EXPECT_EQ(out.exit_code, status);
  }
}

TEST_F(GitShimProgramTest, TheShimNeverRunsItself) {
  // Only the shim's folder (in two spellings, and a link to it) is on PATH.
  fs::create_symlink(shims, temp / "link");
  const auto out = run({"status"}, shims.string() + "//:" + (temp / "link").string());
  EXPECT_EQ(out.exit_code, 127);
  EXPECT_TRUE(out.stderr_text.starts_with("quaverlin-git-shim: could not locate the real `git` binary on PATH"))
      << out.stderr_text;
}

TEST_F(GitShimProgramTest, FoldersAndNonExecutablesNamedGitArePassedOver) {
  fs::create_directories(temp / "dir" / "git");
  std::ofstream(temp / "plain" / "git");
  fs::create_directories(temp / "plain");
  std::ofstream(temp / "plain" / "git") << "not a program";
  const auto out = run({"status"}, shims.string() + ":" + (temp / "dir").string() + ":" + (temp / "plain").string() +
                                       ":" + fake_bin.string());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.stdout_text.starts_with("marker=1")) << out.stdout_text;
}

// Another shim earlier or later on PATH (another home's, an older install's)
// would look from the front of PATH again: the two would run each other
// without end.
TEST_F(GitShimProgramTest, AnotherShimOnPathIsPassedOver) {
  for (const char* other : {"before", "after"}) {
    fs::create_directories(temp / other);
    fs::copy_file(GIT_SHIM_PROGRAM, temp / other / "git", fs::copy_options::overwrite_existing);
  }
  const auto out = run({"--version"}, (temp / "before").string() + ":" + shims.string() + ":" +
                                          (temp / "after").string() + ":/usr/bin:/bin");
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.starts_with("git version ")) << out.stdout_text;
}

// In a session's worktree the configuration git edits is the shared bare
// repository's, where the guard hook is set up.
TEST_F(GitShimProgramTest, ConfigEditInAWordOfShortOptionsIsRefused) {
  auto bare = quaverlin::testing::RepoBuilder::init_bare(temp / "bare.git");
  auto seed = quaverlin::testing::RepoBuilder::init(temp / "seed");
  seed.commit_file("a.txt", "a", "one");
  seed.git({"push", (temp / "bare.git").string(), "main"});
  bare.git({"worktree", "add", (temp / "wt").string(), "main"});
  const auto config_before = quaverlin::testing::read_file(temp / "bare.git" / "config");
  write_script(temp / "editor", "printf '[core]\\n\\thooksPath = /elsewhere\\n' >> \"$1\"\n");
  for (const char* word : {"-ze", "-ez"}) {
    const auto out = run({"config", word}, shims.string() + ":/usr/bin:/bin",
                         {{"GIT_EDITOR", (temp / "editor").string()}}, temp / "wt");
    EXPECT_EQ(out.exit_code, 2) << word << " " << out.stderr_text;
    EXPECT_EQ(quaverlin::testing::read_file(temp / "bare.git" / "config"), config_before) << word;
  }
}

TEST_F(GitShimProgramTest, RealGitRunsThroughTheShim) {
  const auto out = run({"--version"}, shims.string() + ":/usr/bin:/bin");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.stdout_text.starts_with("git version ")) << out.stdout_text;
}

}  // namespace
}  // namespace quaverlin::git_shim

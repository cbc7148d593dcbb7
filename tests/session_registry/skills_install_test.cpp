#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "environment/copied_files.hpp"
#include "session_fixture.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/session_creation.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "support/scoped_env.hpp"
#include "support/skills_tool_install.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::read_file;
using quaverlin::testing::ScopedEnv;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

constexpr std::string_view kLock = R"({"version":1,"skills":{"bar":{"source":"o/r","computedHash":"one"}}})";
constexpr std::string_view kBar = "---\nname: bar\n---\nas committed\n";
constexpr std::string_view kWork = "the agent was here\n";

// What the skills tool does in a worktree whose lock file names skills: it
// copies a skill committed for one agent only into the folder all agents
// read, copies committed ones again as their source holds them now, and
// rewrites the lock file with the new hash. The agent, running meanwhile,
// writes a file of its own.
constexpr std::string_view kTool = R"(#!/bin/sh
for skill in foo bar baz; do mkdir -p .agents/skills/$skill; done
printf 'foo, for every agent\n' > .agents/skills/foo/SKILL.md
printf 'bar as its source holds it now\n' > .agents/skills/bar/SKILL.md
printf 'baz as its source holds it now\n' > .agents/skills/baz/SKILL.md
printf '{"version":1,"skills":{"bar":{"source":"o/r","computedHash":"two"}}}' > skills-lock.json
printf 'the agent was here\n' > work.txt
)";

class SessionSkillsRestore : public SessionProject {
 protected:
  void SetUp() override {
    SessionProject::SetUp();
    auto seed = RepoBuilder::open(temp_ / "seed");
    seed.write("skills-lock.json", kLock);
    seed.write(".agents/skills/bar/SKILL.md", kBar);
    seed.write(".agents/skills/baz/SKILL.md", "---\nname: baz\n---\n");
    seed.write(".claude/skills/foo/SKILL.md", "---\nname: foo\n---\nfor Claude Code\n");
    seed.commit("skills");
    seed.git({"push", "-q", "origin", "main"});
    run_git(bare_, {"fetch", "-q", "origin", "+main:main", "+refs/heads/*:refs/remotes/origin/*"});
    quaverlin::testing::lay_skills_tool(temp_ / "tool", {});
    write(temp_ / "bin" / "node", kTool);
    fs::permissions(temp_ / "bin" / "node", fs::perms::owner_all);
    env_.set("PATH", (temp_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("QUAVERLIN_SKILLS_TOOL_DIR", (temp_ / "tool").string());
  }

  CreatedSubstrateSession create(const std::string& id) {
    CreateSubstrateSessionRequest r;
    r.record.session_id = id;
    r.record.agent_config_id = "cfg-claude";
    r.record.project_id = project_id_;
    r.record.project_name = "My App";
    r.record.branch_name = "main";
    r.record.base_branch = "main";
    r.bare = bare_;
    r.home = home_;
    auto created = create_substrate_backed_session(*manager_, r);
    EXPECT_TRUE(created) << created.error().display();
    return created.value();
  }

  static int install(const CreatedSubstrateSession& session) {
    SkillsInstallRun run;
    run.worktree = session.worktree;
    run.consent = true;
    run.session_id = session.record.id;
    return run_skills_install(run);
  }

  // The checkpoint taken now (none when it fails).
  static std::string checkpoint(const CreatedSubstrateSession& session) {
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = session.worktree;
    request.session_id = session.record.id;
    request.title = "after the set-up";
    auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(checkpoint) << checkpoint.error().display();
    return checkpoint ? checkpoint->head_oid : "";
  }

  // The files of the checkpoint taken now, with their blob ids.
  std::string checkpoint_files(const CreatedSubstrateSession& session) {
    const std::string commit = checkpoint(session);
    return commit.empty() ? "" : run_git(bare_, {"ls-tree", "-r", "--end-of-options", commit});
  }

  // The files of the worktree's state as the session made it (its index
  // left as HEAD's), with the agent's work.txt.
  static std::string session_files(const fs::path& worktree) {
    run_git(worktree, {"add", "-A"});
    const std::string work = run_git(worktree, {"hash-object", "-w", "--stdin"}, std::string(kWork));
    const std::string entry = "100644," + work.substr(0, work.find('\n')) + ",work.txt";
    run_git(worktree, {"update-index", "--add", "--cacheinfo", entry});
    const std::string tree = run_git(worktree, {"write-tree"});
    run_git(worktree, {"reset", "-q"});
    return run_git(worktree, {"ls-tree", "-r", "--end-of-options", tree.substr(0, tree.find('\n'))});
  }

  ScopedEnv env_;
};

TEST_F(SessionSkillsRestore, WhatTheRestoreWritesStaysForTheAgentAndOutOfCheckpoints) {
  const auto session = create("3f2a9c1e-0000-4000-8000-0000000000a1");
  const fs::path& worktree = session.worktree;
  const std::string expected = session_files(worktree);
  ASSERT_EQ(install(session), 1);

  // The agent has every skill: the committed ones as committed, the new
  // copy as the tool made it, kept out of the session's work.
  EXPECT_EQ(read_file(worktree / ".agents/skills/foo/SKILL.md"), "foo, for every agent\n");
  EXPECT_EQ(read_file(worktree / ".agents/skills/bar/SKILL.md"), kBar);
  EXPECT_EQ(read_file(worktree / ".agents/skills/baz/SKILL.md"), "---\nname: baz\n---\n");
  EXPECT_EQ(read_file(worktree / "skills-lock.json"), kLock);
  EXPECT_TRUE(environment::is_copied_file(worktree, ".agents/skills/foo/SKILL.md"));
  // What the agent wrote meanwhile is its work.
  EXPECT_EQ(read_file(worktree / "work.txt"), kWork);
  EXPECT_EQ(checkpoint_files(session), expected);
}

// A worktree that holds the session's work already (restored, reopened from
// another device): the skill files the session changed, added or removed
// stay as the session left them.
TEST_F(SessionSkillsRestore, TheSessionsOwnSkillFilesStayAsItLeftThem) {
  const auto session = create("3f2a9c1e-0000-4000-8000-0000000000a2");
  const fs::path& worktree = session.worktree;
  write(worktree / ".agents/skills/bar/SKILL.md", "bar, the session's\n");
  write(worktree / ".agents/skills/foo/SKILL.md", "foo, the session's\n");
  fs::remove(worktree / ".agents/skills/baz/SKILL.md");
  const std::string expected = session_files(worktree);
  ASSERT_EQ(install(session), 1);

  EXPECT_EQ(read_file(worktree / ".agents/skills/bar/SKILL.md"), "bar, the session's\n");
  EXPECT_EQ(read_file(worktree / ".agents/skills/foo/SKILL.md"), "foo, the session's\n");
  EXPECT_FALSE(fs::exists(worktree / ".agents/skills/baz/SKILL.md"));
  EXPECT_FALSE(environment::is_copied_file(worktree, ".agents/skills/foo/SKILL.md"));
  EXPECT_EQ(checkpoint_files(session), expected);
}

// The tool, stopped half-way: a new skill written, a committed one copied
// anew, the lock file rewritten; then it says so and waits to be let go on.
constexpr std::string_view kToolThatWaits = R"(#!/bin/sh
mkdir -p .claude/skills/demo
printf 'demo as its source holds it\n' > .claude/skills/demo/SKILL.md
printf 'bar as its source holds it now\n' > .agents/skills/bar/SKILL.md
printf 'rewritten by the tool\n' > skills-lock.json
printf 'the agent was here\n' > work.txt
printf 'written' > '{written}'
read line < '{go_on}'
)";

// A pipe end held open for reading and writing: a writer never waits for
// it, a reader waits for what is written.
class Fifo {
 public:
  explicit Fifo(const fs::path& file) {
    if (::mkfifo(file.c_str(), 0600) == 0) fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  std::string read_some() const {
    char bytes[64];
    const auto got = ::read(fd_, bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }
  void write(std::string_view text) const { (void)!::write(fd_, text.data(), text.size()); }

 private:
  int fd_ = -1;
};

// A checkpoint taken while the tool still runs (the agent's, the user's)
// holds none of what it has written so far, and takes nothing away from the
// agent once the tool has ended.
TEST_F(SessionSkillsRestore, ACheckpointWhileTheToolRunsHoldsNoneOfItsWrites) {
  const auto session = create("3f2a9c1e-0000-4000-8000-0000000000a3");
  const fs::path& worktree = session.worktree;
  const std::string expected = session_files(worktree);
  Fifo written(temp_ / "written");
  Fifo go_on(temp_ / "go-on");
  ASSERT_TRUE(written.open() && go_on.open());
  write(temp_ / "bin" / "node", fmt::format(kToolThatWaits, fmt::arg("written", (temp_ / "written").string()),
                                            fmt::arg("go_on", (temp_ / "go-on").string())));
  std::thread tool([&] {
    install(session);
    written.write("ended");
  });
  const std::string first = written.read_some();
  EXPECT_EQ(first, "written");
  const std::string during = first == "written" ? checkpoint(session) : "";
  go_on.write("go on\n");
  tool.join();

  ASSERT_FALSE(during.empty());
  EXPECT_EQ(run_git(bare_, {"ls-tree", "-r", "--end-of-options", during}), expected);
  EXPECT_EQ(read_file(worktree / ".claude/skills/demo/SKILL.md"), "demo as its source holds it\n");
  EXPECT_TRUE(environment::is_copied_file(worktree, ".claude/skills/demo/SKILL.md"));
  EXPECT_EQ(read_file(worktree / ".agents/skills/bar/SKILL.md"), kBar);
  EXPECT_EQ(read_file(worktree / "skills-lock.json"), kLock);
  // The next checkpoint holds the agent's next work, and no deletion.
  write(worktree / "more.txt", kWork);
  const std::string next = checkpoint(session);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(run_git(bare_, {"diff-tree", "-r", "--name-status", "--end-of-options", during, next}), "A\tmore.txt\n");
}

// The agent commits what the tool has just made, before the tool has
// ended: the new skill is no deletion of the session's to carry out.
TEST_F(SessionSkillsRestore, ASkillCommittedMeanwhileStaysForTheAgent) {
  const auto session = create("3f2a9c1e-0000-4000-8000-0000000000a4");
  write(temp_ / "bin" / "node", R"(#!/bin/sh
mkdir -p .claude/skills/demo
printf 'demo as its source holds it\n' > .claude/skills/demo/SKILL.md
git add -- .claude/skills/demo/SKILL.md
git -c user.name=agent -c user.email=agent@example.invalid commit -q --no-verify -m 'the agent commits'
)");
  ASSERT_EQ(install(session), 1);
  ASSERT_EQ(run_git(session.worktree, {"log", "-1", "--format=%s"}), "the agent commits\n");
  EXPECT_EQ(read_file(session.worktree / ".claude/skills/demo/SKILL.md"), "demo as its source holds it\n");
}

}  // namespace
}  // namespace quaverlin::session_registry::testing

// The deletion safety check over the web remote, on a cloned project with a
// substrate session and an origin over HTTP, and the archive time stamp.

#include <gtest/gtest.h>

#include <filesystem>

#include "project_commands/project_remote_fixture.hpp"
#include "projects/deletion_safety.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

std::string check_step(const std::string& id) {
  return R"({"op":"request","conn":"a","command":"check_project_deletion_safety","params":{"project_id":)" +
         json_string(id) + "}}";
}

// Runs the check and returns its "result" by value, since the parsed replies die with this
// function. An error reply becomes an exception carrying the whole reply, so the calling test
// fails with its text.
json::Value check(ProjectRemote& fx, const std::string& id) {
  auto results = fx.run(check_step(id)).as_array();
  const auto* result = results.at(1).find("result");
  if (result == nullptr) throw std::runtime_error(text(results.at(1)));
  return *result;
}

// The full answer when nothing stands against the deletion. It is compared as text, so a renamed,
// added or reordered field fails the tests as well as a changed value.
constexpr const char* kSafe =
    R"({"has_uncommitted_changes":false,"uncommitted_file_count":0,"unpushed_branches":[],"can_safely_delete":true,)"
    R"("session_worktrees_with_changes":[],"unpublished_substrate_refs":[],"unchecked":[]})";

TEST(ProjectDeletionSafety, SessionWorkAndUnpublishedSessionRefsMakeDeletionUnsafeUntilOriginHoldsThem) {
  ProjectRemote fx;
  auto session = make_session(fx);
  auto answer = check(fx, session.project_id);
  // A new session has refs in the project's repository that origin lacks. They alone make the
  // answer unsafe here: the count of uncommitted files below is 0.
  EXPECT_FALSE(answer.find("can_safely_delete")->as_bool()) << text(answer);
  const auto& unpublished = answer.find("unpublished_substrate_refs")->as_array();
  ASSERT_FALSE(unpublished.empty()) << text(answer);
  for (const auto& ref : unpublished) {
    EXPECT_TRUE(ref.as_string().starts_with("refs/quaverlin/sessions/" + session.sid + "/")) << ref.as_string();
  }
  EXPECT_EQ(answer.find("uncommitted_file_count")->as_unsigned(), 0U);

  // Once origin holds every session ref, nothing but the worktree matters.
  git_out(session.bare, {"push", "--quiet", "--", fx.origin_repo("widget").string(), "refs/quaverlin/*:refs/quaverlin/*"});
  EXPECT_EQ(text(check(fx, session.project_id)), kSafe);
  // A drop's record of the tip it took a line back from, which origin never
  // holds, is no work of the user's.
  const std::string session_refs = "refs/quaverlin/sessions/" + session.sid + "/";
  const std::string tip = git_out(session.bare, {"rev-parse", session_refs + "lines/" + session.sid});
  // The record is written after the push, so origin lacks it although it lies under the same
  // session prefix as the refs reported above.
  git_out(session.bare, {"update-ref", session_refs + "dropped/" + session.sid + "/" + tip, tip});
  EXPECT_EQ(text(check(fx, session.project_id)), kSafe);

  // Uncommitted work in the session's worktree counts file by file, an
  // agent's configuration file as much as any other.
  std::ofstream(session.worktree / "notes.txt") << "mine\n";
  fs::create_directories(session.worktree / "draft");
  std::ofstream(session.worktree / "draft" / "a.txt") << "a\n";
  std::ofstream(session.worktree / ".mcp.json") << "{}\n";
  answer = check(fx, session.project_id);
  // The three are notes.txt, draft/a.txt and .mcp.json. The new folder counts by the files in it,
  // not as one entry.
  EXPECT_EQ(answer.find("uncommitted_file_count")->as_unsigned(), 3U) << text(answer);
  EXPECT_TRUE(answer.find("has_uncommitted_changes")->as_bool());
  EXPECT_FALSE(answer.find("can_safely_delete")->as_bool());
  EXPECT_EQ(text(*answer.find("session_worktrees_with_changes")), "[" + json_string(session.sid) + "]");
}

TEST(ProjectDeletionSafety, BranchesOriginLacksAreListedAndOnesItHoldsAreNot) {
  ProjectRemote fx;
  auto session = make_session(fx);
  // Publishes the session refs first, so that the branches are what is left to make the deletion
  // unsafe.
  git_out(session.bare, {"push", "--quiet", "--", fx.origin_repo("widget").string(), "refs/quaverlin/*:refs/quaverlin/*"});
  const std::string main_tip = git_out(session.bare, {"rev-parse", "main"});
  // commit-tree writes a commit with main's tree and main as parent but moves no ref. The result
  // is one commit ahead of main, and the next line gives it a branch name.
  const std::string ahead = git_out(session.bare, {"commit-tree", main_tip + "^{tree}", "-p", main_tip, "-m", "local"});
  git_out(session.bare, {"update-ref", "refs/heads/local-only", ahead});
  git_out(session.bare, {"update-ref", "refs/heads/pushed-copy", main_tip});
  // Written straight into origin's repository, so both sides hold the same branch at the same
  // commit without a push from the project.
  git_out(fx.origin_repo("widget"), {"update-ref", "refs/heads/pushed-copy", main_tip});
  auto answer = check(fx, session.project_id);
  EXPECT_EQ(text(*answer.find("unpushed_branches")), R"(["local-only"])") << text(answer);
  EXPECT_FALSE(answer.find("can_safely_delete")->as_bool());

  // main one commit ahead of origin is listed as well.
  git_out(session.bare, {"update-ref", "refs/heads/main", ahead});
  answer = check(fx, session.project_id);
  // The names are expected in sorted order, not in the order in which the branches were changed.
  EXPECT_EQ(text(*answer.find("unpushed_branches")), R"(["local-only","main"])") << text(answer);
}

TEST(ProjectDeletionSafety, WhatCannotBeSeenIsUnsafeAndAMissingFolderHoldsNothing) {
  ProjectRemote fx;
  auto session = make_session(fx);
  // Origin gone: the session refs cannot be compared.
  fx.origin.reset();
  auto answer = check(fx, session.project_id);
  EXPECT_FALSE(answer.find("can_safely_delete")->as_bool());
  // A comparison that could not be made is reported under "unchecked" and blocks the deletion; it
  // is not treated as if there were nothing to report.
  ASSERT_EQ(answer.find("unchecked")->as_array().size(), 1U) << text(answer);
  EXPECT_TRUE(answer.find("unchecked")->as_array()[0].as_string().starts_with("Origin's session refs could not be listed"));

  // A WIP capture never leaves this machine.
  const std::string main_tip = git_out(session.bare, {"rev-parse", "main"});
  git_out(session.bare, {"update-ref", "refs/quaverlin/wip/" + session.sid + "/w1", main_tip});
  answer = check(fx, session.project_id);
  bool listed = false;
  // Looks for the one ref instead of comparing the whole list, because with origin gone the list
  // may hold other refs too.
  for (const auto& ref : answer.find("unpublished_substrate_refs")->as_array()) {
    listed = listed || ref.as_string() == "refs/quaverlin/wip/" + session.sid + "/w1";
  }
  EXPECT_TRUE(listed) << text(answer);

  // The folder replaced by something that is not a repository: unknown, unsafe.
  fs::remove_all(session.worktree);
  fs::remove_all(session.bare);
  fs::create_directories(session.bare);
  std::ofstream(session.bare / "keep.txt") << "data\n";
  answer = check(fx, session.project_id);
  EXPECT_FALSE(answer.find("can_safely_delete")->as_bool());
  EXPECT_EQ(text(*answer.find("unchecked")), R"(["The project folder is not a repository that can be opened"])");

  // Removed by hand: nothing left to lose.
  fs::remove_all(session.bare);
  // Origin is still gone, yet the answer has no "unchecked" entry: with the folder missing there
  // is nothing to compare with origin.
  EXPECT_EQ(text(check(fx, session.project_id)), kSafe);

  auto results = fx.run(check_step("no-such-project")).as_array();
  EXPECT_EQ(text(results.at(1)), R"({"id":1,"error":"Not found: Project not found: no-such-project"})");
}

// Calls the check directly on plain work trees, without the remote, a session or a database row.
TEST(ProjectDeletionSafety, AWorkTreeCountsEveryChangeButIgnoredFiles) {
  testing::TempDir root;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::uint32_t counted;
  };
  const Case cases[] = {
      {"agent_configuration",
       {".mcp.json", "opencode.json", ".claude/settings.local.json", ".codex/state", ".gemini/settings"},
       5},
      {"untracked_folder", {"new/a", "new/b", "new/c"}, 3},
      {"ignored", {"build.log"}, 0},
      {"modified", {"README.md"}, 1},
  };
  for (const auto& c : cases) {
    auto repo = testing::RepoBuilder::init(root.path() / c.name);
    // The ignore file is committed, so it does not count as a change itself, and *.log hides the
    // build.log of the "ignored" case.
    repo.commit_file(".gitignore", "*.log\n", "ignore logs");
    repo.commit_file("README.md", "hello\n", "first");
    // README.md is overwritten and so counts as modified; the other names are new and count as
    // untracked unless ignored. The file contents play no part in the count.
    for (const auto& file : c.files) repo.write(file, "changed\n");
    projects::DeletionSafetyInput input;
    input.project_folder = repo.path();
    const auto answer = projects::check_deletion_safety(input);
    EXPECT_EQ(answer.uncommitted_file_count, c.counted) << c.name;
    EXPECT_EQ(answer.has_uncommitted_changes, c.counted > 0) << c.name;
    // A work tree without any origin: its branch was never pushed.
    EXPECT_EQ(answer.unpushed_branches, std::vector<std::string>{"main"}) << c.name;
    // Holds for the "ignored" case with 0 changes as well, because the unpushed main is enough to
    // block the deletion.
    EXPECT_FALSE(answer.can_safely_delete) << c.name;
  }
}

TEST(ArchiveTimestamp, IsTheLocalTimeWithoutSeparatorsInTheClock) {
  std::tm time{};
  // tm_year counts from 1900 and tm_mon from 0, so month 1 is February. The single digits 3, 9, 5
  // and 7 must come out padded, as 03 and 090507.
  time.tm_year = 2025 - 1900;
  time.tm_mon = 1;
  time.tm_mday = 3;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 7;
  EXPECT_EQ(projects::format_archive_timestamp(time), "2025-02-03_090507");
}

}  // namespace
}  // namespace quaverlin::project_commands

// The end of a base update and what it must not lose: untracked work made
// while the update ran, the base's submodule moves, and ignored files the
// new base tracks.
#include <gtest/gtest.h>

#include "substrate/base_update/base_update.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace base_update;

class BaseUpdateFinish : public ::testing::Test {
 protected:
  BaseUpdateFinish()
      : sid_(project_.create_session("0a1b2c3d-9abc-4def-8123-456789abcdef")), wt_(project_.worktree(sid_)) {}

  std::string save(const std::string& file, const std::string& text) {
    write_file(wt_ / file, text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt_;
    request.session_id = sid_;
    request.title = "save " + file;
    request.scrollback = "scrollback";
    return checkpoint::substrate_create_checkpoint(request).value().id;
  }

  RepoBuilder upstream() { return RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream"); }

  void publish(RepoBuilder& up) {
    up.git({"push", "-q", "origin", "main"});
    project_.git({"fetch", "origin"});
    project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  }

  ReplayPlan plan() { return plan_base_update_replay(project_.bare, sid_, "main").value().value(); }

  std::string replay_all(const ReplayPlan& p) {
    std::string tip = p.new_base;
    for (std::size_t i = 0; i < p.replay_commits.size(); ++i) {
      std::vector<std::string> later(p.replay_commits.begin() + static_cast<std::ptrdiff_t>(i) + 1, p.replay_commits.end());
      auto outcome = rewrite_line_commit(project_.bare, p, {tip, p.replay_commits[i], 0, later, p.replay_commits.size(), "d"});
      EXPECT_TRUE(outcome && std::holds_alternative<Rewritten>(*outcome));
      if (!outcome || !std::holds_alternative<Rewritten>(*outcome)) return {};
      tip = std::get<Rewritten>(*outcome).rewritten_commit;
    }
    return tip;
  }

  SubstrateProject project_;
  std::string sid_;
  fs::path wt_;
};

// A file the user made while the update was blocked, at a path the new base
// adds, refuses the finish as a tracked edit does; the checkout would
// replace it with the base's.
TEST_F(BaseUpdateFinish, AnUntrackedFileWhereTheBaseAddsOneRefusesTheFinish) {
  save("notes.txt", "notes\n");
  auto up = upstream();
  up.commit_file("src/config.ts", "from the base\n", "base adds a config");
  publish(up);
  const ReplayPlan p = plan();
  const std::string tip = replay_all(p);
  write_file(wt_ / "src" / "config.ts", "the user's own\n");

  auto refused = finalize_base_update(project_.bare, wt_, p, tip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BaseUpdateError::Kind::progress_stale);
  EXPECT_EQ(read_file(wt_ / "src" / "config.ts"), "the user's own\n");
  EXPECT_EQ(project_.git({"rev-parse", p.line_refname}).substr(0, 40), p.planned_tip);
}

// An ignored file the new base tracks is moved aside by the checkout, and
// the finish names where it went.
TEST_F(BaseUpdateFinish, AnIgnoredFileTheBaseTracksIsMovedToANamedFolder) {
  save(".gitignore", ".env\n");
  write_file(wt_ / ".env", "SECRET=mine\n");
  auto up = upstream();
  up.write(".env", "SECRET=placeholder\n");
  up.git({"add", "-f", ".env"});
  up.commit("base tracks .env");
  publish(up);
  const ReplayPlan p = plan();

  auto done = finalize_base_update(project_.bare, wt_, p, replay_all(p));
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->recovery_folder);
  EXPECT_EQ(read_file(wt_ / ".env"), "SECRET=placeholder\n");
  EXPECT_EQ(read_file(*done->recovery_folder / ".env"), "SECRET=mine\n");
}

// The files the finish writes hold the bytes of the rewritten tip, as a
// restore of it would write them: the session's eol=crlf converts nothing
// on the way, so the next checkpoint records no line-ending change.
TEST_F(BaseUpdateFinish, TheFilesItWritesHoldTheTipsBytes) {
  save(".gitattributes", "*.txt text eol=crlf\n");
  save("notes.txt", "notes\n");
  auto up = upstream();
  up.commit_file("base.txt", "from the base\n", "base adds a file");
  publish(up);
  const ReplayPlan p = plan();
  const std::string tip = replay_all(p);

  auto done = finalize_base_update(project_.bare, wt_, p, tip);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(project_.git({"show", tip + ":base.txt"}), "from the base\n");
  EXPECT_EQ(read_file(wt_ / "base.txt"), "from the base\n");
  EXPECT_EQ(read_file(wt_ / "notes.txt"), "notes\n");
}

// A checkpoint merge begun in the worktree while the update waited is
// refused as unsaved work is, even one whose only conflict (a deletion
// against an edit) leaves every file as the line's tip has it: the line
// would leave the tip the merge was written on, and the merge could then be
// neither saved nor cancelled.
TEST_F(BaseUpdateFinish, ACheckpointMergeBeingSettledRefusesTheFinish) {
  const std::string base = save("old.cfg", "base\n");
  fs::remove(wt_ / "old.cfg");
  checkpoint::CheckpointRequest deletion;
  deletion.worktree = wt_;
  deletion.session_id = sid_;
  deletion.title = "drop old.cfg";
  const std::string source = checkpoint::substrate_create_checkpoint(deletion).value().id;
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save("old.cfg", "edited\n");
  auto up = upstream();
  up.commit_file("base.txt", "from the base\n", "base adds a file");
  publish(up);
  const ReplayPlan p = plan();
  const std::string tip = replay_all(p);
  auto written = merge::write_session_merge({project_.bare, wt_, sid_, target, base, source, false});
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(read_file(wt_ / "old.cfg"), "edited\n");

  auto refused = finalize_base_update(project_.bare, wt_, p, tip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A merge of checkpoint " + source.substr(0, 8) +
                                         " is being settled in the worktree: save it as the merge or cancel it first.");
  EXPECT_EQ(project_.git({"rev-parse", p.line_refname}).substr(0, 40), p.planned_tip);
  EXPECT_FALSE(fs::exists(wt_ / "base.txt"));
}

// A worktree whose git folder an agent pointed at another session's folder
// is not the finish's to write: it is refused, the line stays, and the
// other folder gets none of the new base's files.
TEST_F(BaseUpdateFinish, AWorktreeRegisteredElsewhereIsNotCheckedOut) {
  const std::string other = project_.create_session("7f6e5d4c-3b2a-4190-8fed-cba987654321");
  save("notes.txt", "notes\n");
  auto up = upstream();
  up.commit_file("src/config.ts", "from the base\n", "base adds a config");
  publish(up);
  const ReplayPlan p = plan();
  const std::string tip = replay_all(p);
  // The other folder holds what the session's HEAD holds: it reads as a
  // worktree with nothing uncommitted.
  write_file(project_.worktree(other) / "notes.txt", "notes\n");
  project_.register_worktree_at(sid_, other);

  auto refused = finalize_base_update(project_.bare, wt_, p, tip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BaseUpdateError::Kind::repo_open_failed) << refused.error().message;
  EXPECT_FALSE(fs::exists(project_.worktree(other) / "src" / "config.ts"));
  EXPECT_EQ(project_.git({"rev-parse", p.line_refname}).substr(0, 40), p.planned_tip);
}

// A submodule both sides moved, to different commits or one of them away,
// stops the replay as git rebase stops, and the side the user keeps is the
// entry the rewritten commit holds.
TEST(BaseUpdateFinishSubmodule, ASubmoduleBothSidesMovedIsTheUsersToSettle) {
  const std::string before = "1111111111111111111111111111111111111111";
  const std::string on_base = "2222222222222222222222222222222222222222";
  struct Case {
    const char* name;
    bool base_removes;
  };
  for (const Case& c : {Case{"bumped on the base", false}, Case{"removed on the base", true}}) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    const std::string sid = project.create_session("0a1b2c3d-9abc-4def-8123-456789abcdef");
    const fs::path wt = project.worktree(sid);
    auto up = RepoBuilder::clone(project.origin.string(), project.temp / "up");
    up.git({"update-index", "--add", "--cacheinfo", "160000," + before + ",vendor/lib"});
    up.git({"commit", "-q", "-m", "a submodule"});
    auto publish_on = [&](RepoBuilder& repo) {
      repo.git({"push", "-q", "origin", "main"});
      project.git({"fetch", "origin"});
      project.git({"update-ref", "refs/heads/main", project.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
    };
    publish_on(up);
    const auto onto_main = plan_base_update_replay(project.bare, sid, "main").value().value();
    ASSERT_TRUE(finalize_base_update(project.bare, wt, onto_main, onto_main.new_base));

    // The session moves the submodule: a nested repository whose HEAD is
    // another commit.
    auto nested = RepoBuilder::init(wt / "vendor" / "lib");
    const std::string in_session = nested.commit_file("lib.txt", "lib\n", "lib work");
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = sid;
    request.title = "bump lib";
    request.scrollback = "scrollback";
    const std::string saved = checkpoint::substrate_create_checkpoint(request).value().id;
    ASSERT_EQ(project.git({"rev-parse", saved + ":vendor/lib"}).substr(0, 40), in_session);

    if (c.base_removes) {
      up.git({"rm", "-q", "--cached", "vendor/lib"});
    } else {
      up.git({"update-index", "--cacheinfo", "160000," + on_base + ",vendor/lib"});
    }
    up.git({"commit", "-q", "-m", "the base moves the submodule"});
    publish_on(up);

    const auto p = plan_base_update_replay(project.bare, sid, "main").value().value();
    ASSERT_EQ(p.replay_commits.size(), 1u);
    auto outcome = rewrite_line_commit(project.bare, p, {p.new_base, saved, 0, {}, 1, "d"});
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(std::holds_alternative<BlockedCommit>(*outcome));
    const auto& blocked = std::get<BlockedCommit>(*outcome);
    EXPECT_EQ(blocked.merge.conflict_paths, std::vector<std::string>{"vendor/lib"});

    auto ours = write_resolved_commit(project.bare, sid, p.new_base, saved, blocked.merge,
                                      {{"vendor/lib", std::nullopt, TakenSide::ours}});
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(project.git({"rev-parse", ours->rewritten_commit + ":vendor/lib"}).substr(0, 40), in_session);
    auto theirs = write_resolved_commit(project.bare, sid, p.new_base, saved, blocked.merge,
                                        {{"vendor/lib", std::nullopt, TakenSide::theirs}});
    ASSERT_TRUE(theirs) << theirs.error().message;
    const std::string listed = project.git({"ls-tree", theirs->rewritten_commit, "vendor/"});
    EXPECT_EQ(listed.find(on_base) != std::string::npos, !c.base_removes) << listed;
    EXPECT_EQ(listed.find("lib") != std::string::npos, !c.base_removes) << listed;
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing

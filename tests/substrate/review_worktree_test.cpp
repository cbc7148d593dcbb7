#include <gtest/gtest.h>

#include <functional>

#include "environment/copied_files.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// A contributor's clone whose pr-branch each push moves on origin, and the
// project's bare repository fetched after it.
struct PullRequestHead {
  explicit PullRequestHead(SubstrateProject& project)
      : project(project), contributor(RepoBuilder::clone(project.origin.string(), project.temp / "contributor")) {
    contributor.branch("pr-branch");
    contributor.checkout("pr-branch");
  }
  void push(const std::string& content) {
    contributor.commit_file("pr.txt", content, "pr " + content);
    contributor.git({"push", "origin", "pr-branch"});
    project.git({"fetch", "origin"});
  }
  SubstrateProject& project;
  RepoBuilder contributor;
};

// The names of the folders under w/ other than the worktree of `key`.
std::vector<std::string> others_in_w(const fs::path& home, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(home / "w")) {
    if (entry.path().filename() != key) out.push_back(entry.path().filename().string());
  }
  return out;
}

std::optional<std::string> review_ref_target(const fs::path& bare, const std::string& key) {
  return ref_tip(bare, worktree::review_ref_name(key));
}

// The pull request's head the review worktree of `key` was last given.
std::optional<std::string> review_shown_target(const fs::path& bare, const std::string& key) {
  return ref_tip(bare, "refs/quaverlin/reviews/" + key + "/shown");
}

const std::string kHasChanges =
    "The review worktree of this pull request has changes: discard them or open the pull request in a full session";

// A commit of the user's made in the review worktree `wt`; answers it.
std::string commit_in_review_worktree(const fs::path& wt) {
  write_file(wt / "fix.txt", "review fix");
  run_git(wt, {"add", "fix.txt"});
  run_git(wt, {"-c", "user.name=R", "-c", "user.email=r@example.com", "commit", "-q", "-m", "fix"});
  return run_git(wt, {"rev-parse", "HEAD"}).substr(0, 40);
}

TEST(ReviewWorktree, ShowsThePullRequestHeadAndRefreshesAWorktreeWithoutEdits) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.push("v1");
  const std::string key = "0000000000r01";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "origin/pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v1");
  EXPECT_EQ(read_file(project.bare / "worktrees" / key / "HEAD"), "ref: refs/quaverlin/reviews/" + key + "/at\n");
  pr.push("v2");
  auto again = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  EXPECT_TRUE(others_in_w(project.home, key).empty());
  auto missing = worktree::ensure_review_worktree(project.bare, project.home, key, "no-such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "review worktree " + key +
                                         " could not resolve branch no-such; tried refs/remotes/origin/no-such, refs/heads/no-such");
}

// The review worktree holds the pull request's bytes, when it is made and
// when it is refreshed: the project's line-ending and keyword attributes
// convert nothing.
TEST(ReviewWorktree, HoldsThePullRequestsBytes) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.contributor.write(".gitattributes", "*.txt text eol=crlf\n*.c ident\n");
  pr.contributor.write("id.c", "/* $Id$ */\n");
  pr.push("one\n");
  const std::string key = "0000000000r0b";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "one\n");
  EXPECT_EQ(read_file(*wt / "id.c"), "/* $Id$ */\n");
  pr.contributor.write("id.c", "/* $Id$ */\nint x;\n");
  pr.push("one\ntwo\n");
  auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(*wt / "id.c"), "/* $Id$ */\nint x;\n");
  EXPECT_TRUE(others_in_w(project.home, key).empty()) << "refreshed in place";
}

// The agent may still be working in the folder: a review worktree holding
// the user's edits is neither moved aside nor overwritten, and its review
// ref stays where it was, until the edits are gone. At the head it shows
// already (a restore of the session) it is answered as it is.
TEST(ReviewWorktree, AWorktreeWithEditsOfTheUsersIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string kept_file;  // the edit, as the folder must still hold it
    std::string kept_content;
    bool head_moves;
  };
  const std::vector<Case> cases{
      {"an untracked note", [](const fs::path& wt) { write_file(wt / "note.txt", "my note"); }, "note.txt", "my note",
       true},
      {"a changed file of the pull request", [](const fs::path& wt) { write_file(wt / "pr.txt", "my fix"); }, "pr.txt",
       "my fix", true},
      {"a staged file, the head unmoved",
       [](const fs::path& wt) {
         write_file(wt / "fix.txt", "review fix");
         run_git(wt, {"add", "fix.txt"});
       },
       "fix.txt", "review fix", false},
      // Listed as copied, but the head holds it: the project's own file.
      {"a changed file of the pull request on the copied list",
       [](const fs::path& wt) {
         ASSERT_TRUE(environment::record_copied_file(wt, "pr.txt"));
         write_file(wt / "pr.txt", "my change");
       },
       "pr.txt", "my change", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    PullRequestHead pr(project);
    pr.push("v1");
    const std::string key = "0000000000e0" + std::to_string(n++);
    auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_TRUE(wt) << wt.error().message;
    c.edit(*wt);
    const auto shown = review_ref_target(project.bare, key);
    ASSERT_TRUE(shown);
    if (c.head_moves) pr.push("v2");
    auto reopened = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    if (c.head_moves) {
      ASSERT_FALSE(reopened);
      EXPECT_EQ(reopened.error().message,
                "The review worktree of this pull request has changes: discard them or open the pull request in a "
                "full session");
    } else {
      ASSERT_TRUE(reopened) << reopened.error().message;
      EXPECT_EQ(*reopened, *wt);
      EXPECT_EQ(run_git(*wt, {"diff", "--cached", "--name-only"}), "fix.txt\n");
    }
    EXPECT_EQ(read_file(*wt / c.kept_file), c.kept_content);
    EXPECT_EQ(review_ref_target(project.bare, key), shown);
    EXPECT_EQ(read_file(project.bare / "worktrees" / key / "HEAD"), "ref: refs/quaverlin/reviews/" + key + "/at\n");
    EXPECT_TRUE(others_in_w(project.home, key).empty());
    // Once the edits are discarded the worktree is refreshed in place.
    run_git(*wt, {"reset", "--hard"});
    run_git(*wt, {"clean", "-fd"});
    auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(read_file(*wt / "pr.txt"), c.head_moves ? "v2" : "v1");
    EXPECT_TRUE(others_in_w(project.home, key).empty());
  }
}

// A commit made in the review worktree moves its review ref: a refresh to
// the pull request's next head would drop it, so the worktree is kept as it
// is, its commit on top, until the commit is gone.
TEST(ReviewWorktree, ACommitMadeInTheWorktreeIsNotDroppedByARefresh) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.push("v1");
  const std::string key = "0000000000r06";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  const auto given = review_ref_target(project.bare, key);
  write_file(*wt / "fix.txt", "review fix");
  run_git(*wt, {"add", "fix.txt"});
  run_git(*wt, {"-c", "user.name=R", "-c", "user.email=r@example.com", "commit", "-q", "-m", "fix"});
  const auto committed = review_ref_target(project.bare, key);
  ASSERT_TRUE(committed);
  ASSERT_NE(committed, given);
  // At the head it was given there is nothing to refresh.
  auto same = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(review_ref_target(project.bare, key), committed);
  pr.push("v2");
  auto reopened = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message,
            "The review worktree of this pull request has changes: discard them or open the pull request in a full "
            "session");
  EXPECT_EQ(review_ref_target(project.bare, key), committed);
  EXPECT_EQ(read_file(*wt / "fix.txt"), "review fix");
  EXPECT_TRUE(others_in_w(project.home, key).empty());
  // Once the commit is given up the worktree is refreshed in place.
  run_git(*wt, {"reset", "-q", "--hard", *given});
  auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  EXPECT_FALSE(fs::exists(*wt / "fix.txt"));
  // The session's review refs go with it.
  ASSERT_TRUE(worktree::remove_review_ref(project.bare, key));
  EXPECT_EQ(run_git(project.bare, {"for-each-ref", "refs/quaverlin/reviews/" + key}), "");
}

// The user's commits are told from the pull request's by the refs of the
// bare repository, not by the folder: with the folder gone (a soft delete)
// the worktree is built again on them, at the review ref (a restore) or at
// the pull request's head it was given, and the next head of the pull
// request is refused as a refresh over them; with the folder gone already.
TEST(ReviewWorktree, TheUsersCommitsOutliveTheWorktreeFolder) {
  struct Case {
    std::string name;
    std::string rebuilt_at;  // the branch the folder is built again at, none: not before the next head
  };
  const std::vector<Case> cases{
      {"built again at the review ref", "at"},
      {"built again at the pull request's head it was given", "pr-branch"},
      {"the next head with the folder gone", ""},
  };
  // Each case on its own, so that a failed assertion ends only its own.
  const auto check = [](const Case& c, const std::string& key) {
    SubstrateProject project;
    PullRequestHead pr(project);
    pr.push("v1");
    auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_TRUE(wt) << wt.error().message;
    const auto given = review_ref_target(project.bare, key);
    ASSERT_TRUE(given);
    const std::string committed = commit_in_review_worktree(*wt);
    ASSERT_EQ(review_ref_target(project.bare, key), committed);
    ASSERT_TRUE(worktree::remove_session_worktree(project.bare, project.home, key));
    ASSERT_FALSE(fs::exists(*wt));
    if (!c.rebuilt_at.empty()) {
      const std::string branch = c.rebuilt_at == "at" ? worktree::review_ref_name(key) : c.rebuilt_at;
      auto rebuilt = worktree::ensure_review_worktree(project.bare, project.home, key, branch);
      ASSERT_TRUE(rebuilt) << rebuilt.error().message;
      EXPECT_EQ(read_file(*rebuilt / "fix.txt"), "review fix");
      EXPECT_EQ(review_ref_target(project.bare, key), committed);
      EXPECT_EQ(review_shown_target(project.bare, key), given);
    }
    pr.push("v2");
    auto next = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, kHasChanges);
    EXPECT_EQ(review_ref_target(project.bare, key), committed);
    EXPECT_EQ(review_shown_target(project.bare, key), given);
    if (c.rebuilt_at.empty()) {
      EXPECT_FALSE(fs::exists(*wt));
    } else {
      EXPECT_EQ(read_file(*wt / "fix.txt"), "review fix");
    }
    EXPECT_TRUE(others_in_w(project.home, key).empty());
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, "0000000000c0" + std::to_string(n++));
  }
}

// Without commits of the user's a refresh moves the review ref and the
// record of the pull request's head alike, folder or not; a worktree built
// again at the review ref leaves both where they were.
TEST(ReviewWorktree, ARefreshWithoutCommitsOfTheUsersMovesBothRefs) {
  struct Case {
    std::string name;
    bool folder_removed;
    bool rebuilt_at_review_ref;
  };
  const std::vector<Case> cases{
      {"the folder kept", false, false},
      {"the folder removed", true, false},
      {"the folder built again at the review ref", true, true},
  };
  const auto check = [](const Case& c, const std::string& key) {
    SubstrateProject project;
    PullRequestHead pr(project);
    pr.push("v1");
    auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_TRUE(wt) << wt.error().message;
    const auto first = review_ref_target(project.bare, key);
    ASSERT_TRUE(first);
    EXPECT_EQ(review_shown_target(project.bare, key), first);
    if (c.folder_removed) {
      ASSERT_TRUE(worktree::remove_session_worktree(project.bare, project.home, key));
    }
    if (c.rebuilt_at_review_ref) {
      auto rebuilt = worktree::ensure_review_worktree(project.bare, project.home, key, worktree::review_ref_name(key));
      ASSERT_TRUE(rebuilt) << rebuilt.error().message;
      EXPECT_EQ(read_file(*rebuilt / "pr.txt"), "v1");
      EXPECT_EQ(review_ref_target(project.bare, key), first);
      EXPECT_EQ(review_shown_target(project.bare, key), first);
    }
    pr.push("v2");
    const auto second = ref_tip(project.bare, "refs/remotes/origin/pr-branch");
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(read_file(*refreshed / "pr.txt"), "v2");
    EXPECT_EQ(review_ref_target(project.bare, key), second);
    EXPECT_EQ(review_shown_target(project.bare, key), second);
    EXPECT_TRUE(others_in_w(project.home, key).empty());
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, "0000000000p0" + std::to_string(n++));
  }
}

// Once the pull request's head holds the user's commit, nothing in the
// worktree is the user's own any more: it is answered as it is, and the
// pull request's next head refreshes it.
TEST(ReviewWorktree, APullRequestHeadHoldingTheUsersCommitIsTakenAsShown) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.push("v1");
  const std::string key = "0000000000r07";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  const std::string committed = commit_in_review_worktree(*wt);
  run_git(*wt, {"push", "-q", "origin", "HEAD:refs/heads/pr-branch"});
  project.git({"fetch", "-q", "origin"});
  ASSERT_EQ(ref_tip(project.bare, "refs/remotes/origin/pr-branch"), committed);
  auto taken = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(review_ref_target(project.bare, key), committed);
  EXPECT_EQ(review_shown_target(project.bare, key), committed);
  EXPECT_EQ(read_file(*wt / "fix.txt"), "review fix");
  pr.contributor.git({"pull", "-q", "--ff-only", "origin", "pr-branch"});
  pr.push("v2");
  auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  EXPECT_EQ(read_file(*wt / "fix.txt"), "review fix");
  EXPECT_EQ(review_shown_target(project.bare, key), review_ref_target(project.bare, key));
}

// The files the program copied in (a stored .env) are not the user's edits:
// the worktree is refreshed, and the copy stays.
TEST(ReviewWorktree, AProgramCopiedFileDoesNotHoldBackTheRefresh) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.push("v1");
  const std::string key = "0000000000r03";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  write_file(*wt / ".env", "SECRET=1");
  ASSERT_TRUE(environment::record_copied_file(*wt, ".env"));
  pr.push("v2");
  auto refreshed = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  EXPECT_EQ(read_file(*wt / ".env"), "SECRET=1");
  EXPECT_TRUE(others_in_w(project.home, key).empty());
}

// Earlier versions set a review worktree with edits aside as
// w/<key>.stale-<id>: the session's removal takes those folders too, and
// nothing a link there points at, nor another session's.
TEST(ReviewWorktree, RemovingTheSessionsWorktreeRemovesItsFoldersSetAside) {
  SubstrateProject project;
  PullRequestHead pr(project);
  pr.push("v1");
  const std::string key = "0000000000r04";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  const fs::path w = project.home / "w";
  const fs::path outside = project.temp / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "keep");
  fs::create_directories(w / (key + ".stale-aaaa") / "sub");
  write_file(w / (key + ".stale-aaaa") / "sub" / "note.txt", "old note");
  fs::create_directory_symlink(outside, w / (key + ".stale-aaaa") / "sub" / "link");
  fs::create_directories(w / (key + ".stale-bbbb"));
  fs::create_directory_symlink(outside, w / (key + ".stale-link"));
  fs::create_directories(w / "0000000000r05.stale-cccc");
  ASSERT_TRUE(worktree::remove_session_worktree(project.bare, project.home, key));
  EXPECT_FALSE(fs::exists(*wt));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w / (key + ".stale-aaaa"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w / (key + ".stale-bbbb"))));
  EXPECT_TRUE(fs::is_symlink(w / (key + ".stale-link")));
  EXPECT_TRUE(fs::is_directory(w / "0000000000r05.stale-cccc"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace quaverlin::substrate::testing

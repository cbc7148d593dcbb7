// A sandboxed agent's git stores what it stages in its linked worktree's own
// object folder, which git outside the sandbox and the program never read
// as the store: a merge the agent settled with `git add`, and the commit of
// what it staged, take those blobs into the store first.
#include "environment/worktree_objects.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <gmock/gmock.h>

#include "environment/commits.hpp"
#include "environment/merge_in_progress.hpp"
#include "git_test.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::run_git;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// `text` as zlib stores it, the way git writes a loose object.
std::string deflated(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK) {
    throw std::runtime_error("not deflated");
  }
  out.resize(size);
  return out;
}

// A bare repository whose main and feature both edit README.md, and a
// linked worktree of it on feature.
class WorktreeObjectsTest : public GitTest {
 protected:
  WorktreeObjectsTest() {
    auto seed = make_repo("seed");
    seed.git({"checkout", "-q", "-b", "feature"});
    seed.commit_file("README.md", "feature side\n", "Feature edits README");
    seed.checkout("main");
    seed.commit_file("README.md", "main side\n", "Main edits README");
    run_git(dir(""), {"clone", "-q", "--bare", "--", seed.path().string(), bare.string()});
    run_git(bare, {"config", "user.name", "Merger"});
    run_git(bare, {"config", "user.email", "merger@example.test"});
    run_git(bare, {"worktree", "add", "-q", wt.string(), "feature"});
    folder = worktree_object_folder(fs::canonical(bare) / "worktrees" / "wt");
    fs::create_directories(folder);
  }

  // git in the worktree as the agent's runs in the sandbox: writing into the
  // worktree's object folder, reading the store behind it.
  std::string agent_git(const std::vector<std::string>& args) {
    quaverlin::testing::ScopedEnv env;
    env.set("GIT_OBJECT_DIRECTORY", folder.string());
    env.set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (bare / "objects").string());
    return run_git(wt, args);
  }

  // The agent writes `text` to README.md and stages it; returns its blob,
  // which lies in the worktree's folder alone.
  std::string agent_stages(const std::string& text) {
    testing::RepoBuilder::open(wt).write("README.md", text);
    agent_git({"add", "--", "README.md"});
    const std::string blob = first_line(agent_git({"rev-parse", ":README.md"}));
    EXPECT_FALSE(in_store(blob));
    EXPECT_TRUE(fs::exists(folder / blob.substr(0, 2) / blob.substr(2)));
    return blob;
  }

  bool in_store(const std::string& id) const {
    try {
      run_git(bare, {"cat-file", "-e", id});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // A merge of main stopped on README.md's conflict, as a base update hands
  // it to the agent.
  void start_conflicted_merge() { EXPECT_ANY_THROW(run_git(wt, {"merge", "-q", "main"})); }

  fs::path bare = dir("repo.git");
  fs::path wt = dir("wt");
  fs::path folder;
};

TEST_F(WorktreeObjectsTest, AMergeTheAgentSettledWithGitAddIsCompleted) {
  start_conflicted_merge();
  const std::string blob = agent_stages("both sides\n");
  auto repo = open_repository(wt);
  ASSERT_TRUE(repo) << repo.error().display();

  auto merged = complete_merge(repo->get(), std::string("Settled"));
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(first_line(run_git(bare, {"rev-parse", *merged + ":README.md"})), blob);
  EXPECT_EQ(run_git(bare, {"show", *merged + ":README.md"}), "both sides\n");
  EXPECT_EQ(run_git(bare, {"rev-list", "--parents", "-1", *merged}).size(), 3 * 41);
  run_git(bare, {"fsck", "--no-dangling"});
}

// The check for conflict markers reads what the agent staged: markers it
// left in stay refused, as outside the sandbox.
TEST_F(WorktreeObjectsTest, MarkersTheAgentStagedKeepTheMergeOpen) {
  start_conflicted_merge();
  agent_stages("a note\n<<<<<<< HEAD\nfeature side\n=======\nmain side\n>>>>>>> main\n");
  auto repo = open_repository(wt);
  ASSERT_TRUE(repo) << repo.error().display();
  EXPECT_THAT(error_text(complete_merge(repo->get(), std::string("Settled"))),
              ::testing::HasSubstr("README.md still holds conflict markers"));
}

// A rebase goes on through git, which reads the store alone.
TEST_F(WorktreeObjectsTest, ARebaseTheAgentSettledWithGitAddGoesOn) {
  EXPECT_ANY_THROW(run_git(wt, {"rebase", "main"}));
  const std::string blob = agent_stages("rebased\n");
  auto repo = open_repository(wt);
  ASSERT_TRUE(repo) << repo.error().display();

  auto continued = continue_rebase(repo->get());
  ASSERT_TRUE(continued) << continued.error().display();
  EXPECT_EQ(first_line(run_git(bare, {"rev-parse", "feature:README.md"})), blob);
  EXPECT_EQ(first_line(run_git(bare, {"rev-parse", "feature~1"})), first_line(run_git(bare, {"rev-parse", "main"})));
  run_git(bare, {"fsck", "--no-dangling"});
}

// What the agent staged goes into a commit the program makes of the index,
// whatever trees its git wrote into that folder.
TEST_F(WorktreeObjectsTest, TheAgentsStagingIsCommitted) {
  for (const bool wrote_tree : {false, true}) {
    SCOPED_TRACE(wrote_tree ? "the agent's git also wrote its trees" : "git add alone");
    const std::string text = wrote_tree ? "with its trees\n" : "staged\n";
    const std::string blob = agent_stages(text);
    // A cache of trees in the index, naming trees only that folder holds.
    if (wrote_tree) {
      ASSERT_FALSE(in_store(first_line(agent_git({"write-tree"}))));
    }
    auto repo = open_repository(wt);
    ASSERT_TRUE(repo) << repo.error().display();

    auto committed = commit_index_on_head(repo->get(), "Staged by the agent");
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(first_line(run_git(bare, {"rev-parse", *committed + ":README.md"})), blob);
    EXPECT_EQ(run_git(bare, {"show", *committed + ":README.md"}), text);
    run_git(bare, {"fsck", "--no-dangling"});
  }
}

// A loose object the agent's git left half written, or any other file there
// that is no whole loose object, stays out, and reading it ends: what was
// staged beside it still goes in. Each case is read in a child process of
// its own, which an alarm ends should the read never return; the child's
// exit is then no clean one and the case fails.
using WorktreeObjectsDeathTest = WorktreeObjectsTest;

TEST_F(WorktreeObjectsDeathTest, AMalformedLooseObjectStaysOutAndTheReadEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string content;
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i * 7919 % 1000) + " of the agent's file\n";
  const std::string object = "blob " + std::to_string(content.size()) + '\0' + content;
  const std::string whole = deflated(object);
  const struct {
    const char* form;
    std::string stored;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"bytes after its stream", whole + "more"},
      {"a size other than its content's", deflated("blob 9999" + object.substr(object.find('\0')))},
      {"a size with a leading zero", deflated("blob 0" + object.substr(5))},
      {"an empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EXIT(
        {
          const std::string valid = agent_stages("staged beside it\n");
          // Stored under the name of the content it holds, staged as bad.txt.
          const std::string claimed = first_line(run_git(wt, {"hash-object", "--stdin"}, content));
          fs::create_directories(folder / claimed.substr(0, 2));
          std::ofstream(folder / claimed.substr(0, 2) / claimed.substr(2), std::ios::binary) << c.stored;
          agent_git({"update-index", "--add", "--cacheinfo", "100644," + claimed + ",bad.txt"});
          auto repo = open_repository(wt);
          git_index* raw = nullptr;
          if (!repo || git_repository_index(&raw, repo->get()) != 0) std::_Exit(2);
          const GitPtr<git_index> index(raw);
          // Far longer than reading two small objects takes on any machine.
          ::alarm(120);
          const std::size_t taken = take_worktree_objects(repo->get(), index.get());
          ::alarm(0);
          const bool valid_in = in_store(valid);
          const bool malformed_in = in_store(claimed);
          std::fprintf(stderr, "taken %zu, staged blob in the store %d, malformed one %d\n", taken, valid_in,
                       malformed_in);
          std::_Exit(taken == 1 && valid_in && !malformed_in ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quaverlin::environment::test

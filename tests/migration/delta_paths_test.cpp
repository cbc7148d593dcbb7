// A legacy delta's paths in any spelling the apply step takes ("./a",
// "a//b", "a/") change the same entries of the migrated checkpoint's tree.
#include <gtest/gtest.h>

#include <fstream>

#include "environment/repository.hpp"
#include "migration/checkpoint_tree.hpp"
#include "migration/delta_reader.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

class DeltaPaths : public ::testing::Test {
 protected:
  DeltaPaths() : repo_(quaverlin::testing::RepoBuilder::init(tmp_.path() / "repo")) {
    repo_.write("src/a.py", "1\n").write("mod.txt", "one\ntwo\n").write("keep.txt", "k\n");
    parent_hex_ = repo_.commit("parent");
  }
  // The tree the delta makes from the parent's, or the step's error.
  Result<std::string> tree_after(const std::string& operations) {
    auto delta = workspace_delta_reader()(R"({"operations":)" + operations + "}");
    if (!delta) return fail(delta.error());
    return tree_after(*delta);
  }
  Result<std::string> tree_after(const ParsedDelta& delta) {
    auto repo = environment::open_repository(repo_.path());
    if (!repo) return fail(repo.error());
    git_oid id{};
    git_commit* commit = nullptr;
    git_tree* tree = nullptr;
    EXPECT_EQ(git_oid_fromstr(&id, parent_hex_.c_str()), 0);
    EXPECT_EQ(git_commit_lookup(&commit, repo->get(), &id), 0);
    GitPtr<git_commit> owned_commit(commit);
    EXPECT_EQ(git_commit_tree(&tree, commit), 0);
    GitPtr<git_tree> owned_tree(tree);
    auto made = tree_with_delta(repo->get(), tree, delta, "cp c1");
    if (!made) return fail(made.error());
    return environment::oid_hex(*made);
  }

  quaverlin::testing::TempDir tmp_;
  quaverlin::testing::RepoBuilder repo_;
  std::string parent_hex_;
};

TEST_F(DeltaPaths, UntidyPathsAddDeleteAndPatchTheEntriesTheyName) {
  const std::string b64 = text::encode_base64("new\n");
  auto tree = tree_after(R"([{"op":"Add","path":"./new.txt","content":")" + b64 + R"("},
                             {"op":"Add","path":"dir//deep/f.txt/","content":")" + b64 + R"("},
                             {"op":"Delete","path":"src//a.py"},
                             {"op":"Modify","path":"./mod.txt","patch":"@@ -2 +2 @@\n-two\n+TWO\n"}])");
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(repo_.git({"ls-tree", "-r", "--name-only", *tree}), "dir/deep/f.txt\nkeep.txt\nmod.txt\nnew.txt\n");
  EXPECT_EQ(repo_.git({"cat-file", "blob", *tree + ":new.txt"}), "new\n");
  EXPECT_EQ(repo_.git({"cat-file", "blob", *tree + ":mod.txt"}), "one\nTWO\n");

  // A path the apply step refuses fails the step rather than being left out.
  auto refused = tree_after(R"([{"op":"Delete","path":"src/../keep.txt"}])");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Refused path 'src/../keep.txt'"), std::string::npos) << refused.error().text();
}

// Operations on a path with a ".git" or ".zorv" part change nothing of the
// tree: none is added, and what the parent tracks there keeps its entry.
TEST_F(DeltaPaths, PathsUnderGitOrTheProgramsFolderLeaveTheTreeAsTheParentHasIt) {
  repo_.write(".zorv/tracked.txt", "t\n");
  parent_hex_ = repo_.commit("parent tracking the program's folder");
  const std::string b64 = text::encode_base64("new\n");
  const auto add = [&](const std::string& path) {
    return R"({"op":"Add","path":")" + path + R"(","content":")" + b64 + R"("})";
  };
  auto tree = tree_after("[" + add(".zorv/recording/x") + "," + add("lib/.git/HEAD") + "," + add("a/.zorv") + "," +
                         add("./.git//config") + "," + add("new.txt") + "," +
                         R"({"op":"Modify","path":".zorv/tracked.txt","patch":"@@ -1 +1 @@\n-t\n+T\n"},)" +
                         R"({"op":"Delete","path":"src/a.py"}])");
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(repo_.git({"ls-tree", "-r", "--name-only", *tree}), ".zorv/tracked.txt\nkeep.txt\nmod.txt\nnew.txt\n");
  EXPECT_EQ(repo_.git({"cat-file", "blob", *tree + ":.zorv/tracked.txt"}), "t\n");

  // Named by a delta whose step writes them all the same, they stay out too.
  ParsedDelta written;
  written.paths = {".zorv/recording/x", "lib/.git/HEAD", ".zorv/tracked.txt", "new.txt"};
  written.apply = [&](const std::filesystem::path& root) -> Result<void> {
    for (const auto& path : written.paths) {
      std::filesystem::create_directories((root / path).parent_path());
      std::ofstream(root / path) << "written\n";
    }
    return {};
  };
  auto kept = tree_after(written);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(repo_.git({"ls-tree", "-r", "--name-only", *kept}),
            ".zorv/tracked.txt\nkeep.txt\nmod.txt\nnew.txt\nsrc/a.py\n");
  EXPECT_EQ(repo_.git({"cat-file", "blob", *kept + ":.zorv/tracked.txt"}), "t\n");
}

}  // namespace
}  // namespace quaverlin::migration

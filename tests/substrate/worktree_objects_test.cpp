// What a sandboxed agent's git stores in its worktree's own object folder
// (the sandbox shows that folder where git looks for the repository's
// store, the store behind it as an alternate): a checkpoint keeps what the
// agent staged, the blobs copied into the store, and takes nothing else
// from that folder.
#include <fstream>

#include <gtest/gtest.h>

#include "environment/worktree_objects.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionId = "6f1f0b6e-8e55-4c0a-9d59-3c0d2a4b7e21";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class WorktreeObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    sid = project.create_session(std::string(kSessionId));
    wt = project.worktree(sid);
    own = fs::path(first_line(run_git(wt, {"rev-parse", "--absolute-git-dir"})));
    folder = environment::worktree_object_folder(own);
    fs::create_directories(folder);
  }

  // git in the worktree as the agent's runs in the sandbox: writing into the
  // worktree's object folder, reading the store behind it.
  std::string agent_git(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    quaverlin::testing::ScopedEnv env;
    env.set("GIT_OBJECT_DIRECTORY", folder.string());
    env.set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (project.bare / "objects").string());
    return first_line(run_git(wt, args, std::move(input)));
  }

  bool in_store(const std::string& id) const {
    try {
      project.git({"cat-file", "-e", id});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  checkpoint::SessionCheckpointRow save(const std::string& text) {
    write_file(wt / "a.txt", text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = text;
    auto created = checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(created) << created.error().display();
    return created.value_or(checkpoint::SessionCheckpointRow{});
  }

  SubstrateProject project;
  std::string sid;
  fs::path wt;
  fs::path own;
  fs::path folder;
};

// The staging kept beside the checkpoint holds what the agent staged, and
// the store holds its blob, whatever trees the agent's git wrote there.
TEST_F(WorktreeObjects, ACheckpointKeepsWhatTheSandboxedAgentStaged) {
  for (const bool wrote_tree : {false, true}) {
    SCOPED_TRACE(wrote_tree ? "the agent's git also wrote its trees" : "git add alone");
    const std::string name = wrote_tree ? "e/f.txt" : "d/f.txt";
    write_file(wt / name, name + " staged\n");
    agent_git({"add", "--", name});
    // A cache of trees in the index, naming trees only that folder holds.
    if (wrote_tree) agent_git({"write-tree"});
    const std::string blob = agent_git({"rev-parse", ":" + name});
    ASSERT_FALSE(in_store(blob));
    ASSERT_TRUE(fs::exists(folder / blob.substr(0, 2) / blob.substr(2)));
    // Changed again after the staging: the staging differs from the files.
    write_file(wt / name, name + " staged\nand changed\n");

    const auto row = save(name);
    ASSERT_FALSE(row.id.empty());
    const std::string staging = checkpoint_staging_ref_name(sid, row.id);
    ASSERT_TRUE(ref_tip(project.bare, staging)) << "the staging was not kept";
    EXPECT_EQ(first_line(project.git({"rev-parse", staging + ":" + name})), blob);
    EXPECT_TRUE(in_store(blob));
    EXPECT_EQ(project.git({"cat-file", "blob", blob}), name + " staged\n");
    EXPECT_EQ(project.git({"show", row.id + ":" + name}), name + " staged\nand changed\n");
    if (!wrote_tree) project.expect_fsck_clean();
  }
}

// An object of that folder whose content is not what its name says, one
// reached through a link (from a repository the sandbox does not show), and
// one that is no blob never reach the store, though the index names them.
TEST_F(WorktreeObjects, ObjectsThatAreNotWhatTheyClaimStayOut) {
  auto elsewhere = RepoBuilder::init(project.temp / "elsewhere");
  const std::string hidden = first_line(elsewhere.git({"hash-object", "-w", "--stdin"}, "a secret\n"));
  const std::string planted = first_line(elsewhere.git({"hash-object", "-w", "--stdin"}, "planted\n"));
  const std::string claimed = first_line(elsewhere.git({"hash-object", "--stdin"}, "claimed\n"));
  const fs::path elsewhere_objects = project.temp / "elsewhere" / ".git" / "objects";
  // "planted" stored under the name of "claimed".
  fs::create_directories(folder / claimed.substr(0, 2));
  fs::copy_file(elsewhere_objects / planted.substr(0, 2) / planted.substr(2),
                folder / claimed.substr(0, 2) / claimed.substr(2));
  // The folder of the hidden object, linked in.
  fs::remove_all(folder / hidden.substr(0, 2));
  fs::create_directory_symlink(elsewhere_objects / hidden.substr(0, 2), folder / hidden.substr(0, 2));
  // A tree the agent's git wrote there, staged as if it were a file.
  const std::string tree = agent_git({"mktree"}, "100644 blob " + claimed + "\tx\n");
  ASSERT_TRUE(fs::exists(folder / tree.substr(0, 2) / tree.substr(2)));
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {claimed, "claimed.txt"}, {hidden, "hidden.txt"}, {tree, "tree.txt"}}) {
    agent_git({"update-index", "--add", "--cacheinfo", "100644," + id + "," + path});
  }

  const auto row = save("after the planting");
  ASSERT_FALSE(row.id.empty());
  for (const auto& id : {claimed, planted, hidden, tree}) EXPECT_FALSE(in_store(id)) << id;
  EXPECT_FALSE(ref_tip(project.bare, checkpoint_staging_ref_name(sid, row.id)));
}

}  // namespace
}  // namespace quaverlin::substrate::testing

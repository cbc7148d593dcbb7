// Which objects repo_git lets a command name, checked with real git in a
// repository whose list of every object is longer than git may print here.
#include <gtest/gtest.h>

#include "environment/git_cli.hpp"
#include "mcp/repo_git_view.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::mcp {
namespace {

using quaverlin::testing::RepoBuilder;

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

TEST(RepoGitView, AFileOfAReachedCommitNeedsNoListingAndAFailedListingIsNoClaim) {
  quaverlin::testing::TempDir dir;
  auto repo = RepoBuilder::init(dir.path() / "repo");
  for (int i = 0; i < 200; ++i) repo.write("f/" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  repo.commit_file("README.md", "hello\n", "files");
  const auto readme = repo.rev("main:README.md");
  // A commit no ref reaches, as another session's capture is to the view.
  const auto loose = first_line(repo.git({"commit-tree", "-m", "draft", repo.rev("main^{tree}")}));
  const auto git = environment::find_real_git();
  ASSERT_TRUE(git);
  // Every object listed takes 41 bytes: 200 files are far past this limit.
  const RunGitInView run = [&](std::vector<std::string> args) -> std::optional<platform::ProcessOutput> {
    platform::ProcessSpec spec;
    spec.program = git->string();
    spec.args = std::move(args);
    spec.cwd = repo.path();
    spec.output_limit = 4096;
    auto out = platform::run_process(spec);
    if (!out) return std::nullopt;
    return std::move(*out);
  };

  for (const std::vector<std::string>& reached :
       {std::vector<std::string>{"show", "main:README.md"}, {"ls-tree", "main:f"}, {"ls-tree", "main^{tree}"},
        {"cat-file", "-p", "HEAD@{0}:README.md"}}) {
    auto refusal = foreign_object_refusal(reached, run);
    EXPECT_FALSE(refusal) << reached[1] << ": " << refusal->text;
  }
  auto foreign = foreign_object_refusal({"show", loose}, run);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->kind, ObjectRefusal::Kind::foreign) << foreign->text;
  // Bare ids and files of an unreached commit need the listing, which is cut
  // here: that is no claim on whose the object is.
  for (const auto& name : {readme, loose + ":README.md"}) {
    auto unchecked = foreign_object_refusal({"cat-file", "-p", name}, run);
    ASSERT_TRUE(unchecked) << name;
    EXPECT_EQ(unchecked->kind, ObjectRefusal::Kind::unchecked) << unchecked->text;
    EXPECT_EQ(unchecked->text, "could not check that `" + name +
                                   "` names an object a ref of this session reaches (listing the repository's "
                                   "objects: output over 4096 bytes); name a file through a commit this "
                                   "session reaches, as `<commit>:<path>`");
  }
}

}  // namespace
}  // namespace quaverlin::mcp

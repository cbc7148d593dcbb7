// The copies the program placed in a worktree (a stored .env), which no
// checkpoint holds, through the forced checkouts that replace its files: an
// import of outside commits, a rollback, a restore over files still changing.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "environment/copied_files.hpp"
#include "environment/repository.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/checkout.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using environment::GitPtr;

constexpr std::string_view kSessionId = "7c0d1e2f-3a4b-4c5d-8e6f-708192a3b4c5";

GitPtr<git_object> object_at(git_repository* repo, const std::string& spec) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, spec.c_str()) != 0) return {};
  return GitPtr<git_object>(raw);
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What the checkouts leave in the worktree's git folder besides git's own.
std::vector<std::string> parked_in(const fs::path& git_folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(git_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quaverlin-") && fs::is_directory(entry.symlink_status())) out.push_back(name);
  }
  return out;
}

// The library takes an untracked folder holding nothing tracked away as one
// entry: a copy alone in such a folder stays all the same, as a copy at the
// top does, while every other untracked file goes.
TEST(CopiedFilesThroughCheckouts, AForcedCheckoutKeepsEveryCopyAndTakesTheRestAway) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  auto repo = environment::open_repository(wt).value();
  const auto head = object_at(repo.get(), "HEAD");
  ASSERT_TRUE(head);
  using Checkout = std::function<int(git_repository*, const git_object*, std::string&)>;
  const std::vector<std::pair<std::string, Checkout>> checkouts = {
      {"forced",
       [](git_repository* r, const git_object* t, std::string& e) { return worktree::checkout_forced(r, t, e); }},
      {"captured",
       [](git_repository* r, const git_object* t, std::string& e) {
         std::optional<fs::path> recovery;
         return worktree::checkout_captured_forced(r, t, e, recovery);
       }},
  };
  for (const auto& [name, checkout] : checkouts) {
    write_file(wt / "docker/.env", "TOKEN=1\n");
    write_file(wt / "deep/er/local.conf", "deep\n");
    write_file(wt / ".env", "ROOT=1\n");
    write_file(wt / "stray/notes.txt", "untracked\n");
    for (const char* copy : {"docker/.env", "deep/er/local.conf", ".env"}) {
      ASSERT_TRUE(environment::record_copied_file(wt, copy));
    }
    std::string error;
    ASSERT_EQ(checkout(repo.get(), head.get(), error), 0) << name << ": " << error;
    EXPECT_EQ(read_file(wt / "docker/.env"), "TOKEN=1\n") << name;
    EXPECT_EQ(read_file(wt / "deep/er/local.conf"), "deep\n") << name;
    EXPECT_EQ(read_file(wt / ".env"), "ROOT=1\n") << name;
    EXPECT_FALSE(fs::exists(wt / "stray")) << name;
    EXPECT_EQ(read_file(wt / "README.md"), "hello\n") << name;
    EXPECT_EQ(parked_in(project.bare / "worktrees" / sid), std::vector<std::string>{}) << name;
  }
}

// Where the target puts a link in place of a copy's folder, the copy goes
// to the session's recovery folder: never through the link, never lost.
TEST(CopiedFilesThroughCheckouts, ACopyWhosePlaceTheTargetTakesGoesToRecoveryNotThroughALink) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  const fs::path outside = project.temp / "outside";
  fs::create_directories(outside);
  const std::string link = trimmed(run_git(wt, {"hash-object", "-w", "--stdin"}, outside.string()));
  const std::string listing = run_git(wt, {"ls-tree", "HEAD"}) + "120000 blob " + link + "\tdocker\n";
  const std::string tree = trimmed(run_git(wt, {"mktree"}, listing));
  write_file(wt / "docker/.env", "TOKEN=1\n");
  ASSERT_TRUE(environment::record_copied_file(wt, "docker/.env"));

  auto repo = environment::open_repository(wt).value();
  const auto target = object_at(repo.get(), tree);
  ASSERT_TRUE(target);
  std::string error;
  std::optional<fs::path> recovery;
  ASSERT_EQ(worktree::checkout_captured_forced(repo.get(), target.get(), error, recovery), 0) << error;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(wt / "docker")));
  EXPECT_FALSE(fs::exists(outside / ".env"));
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->parent_path(), project.home / "recovery" / sid);
  EXPECT_EQ(read_file(*recovery / "docker/.env"), "TOKEN=1\n");
  EXPECT_EQ(parked_in(project.bare / "worktrees" / sid), std::vector<std::string>{});
}

}  // namespace
}  // namespace quaverlin::substrate::testing

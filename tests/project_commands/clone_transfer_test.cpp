// The clone's transfer on its own: progress and cancellation over smart HTTP,
// the environment's proxy, and the copy of a repository on this machine,
// which must stand alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stop_token>
#include <fstream>
#include <filesystem>
#include <vector>

#include "environment/git_library.hpp"
#include "projects/clone.hpp"
#include "projects/clone_transfer.hpp"
#include "support/connect_proxy.hpp"
#include "support/git_fsck.hpp"
#include "support/git_http_server.hpp"
#include "support/https_git_front.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

std::string git_dir_out(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--git-dir", repo.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto out = testing::run_git(repo, all);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CloneTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_configuration();
    source = dir / "origin" / "source.git";
    testing::RepoBuilder::init_bare(source);
    tip = testing::fast_import_history(source, "main", 60, 40, 20);
  }

  // Every regular file under the clone's objects folder is its own (one link)
  // and no entry is a symbolic link.
  void expect_objects_stand_alone(const fs::path& clone) {
    for (const auto& entry : fs::recursive_directory_iterator(clone / "objects")) {
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
      if (entry.is_regular_file()) {
        EXPECT_EQ(entry.hard_link_count(), 1U) << entry.path();
      }
    }
    EXPECT_FALSE(fs::exists(clone / "objects" / "info" / "alternates"));
  }

  testing::TempDir dir;
  fs::path source;
  std::string tip;
};

TEST_F(CloneTransferTest, OverHttpReportsRisingProgressAndLeavesASoundBareRepository) {
  testing::GitHttpServer origin(testing::GitHttpServerOptions{.project_root = dir / "origin"});
  std::vector<std::uint32_t> reports;
  const fs::path target = dir / "clone.git";
  auto cloned = clone_bare_with_progress(
      CloneTransfer{origin.url("source.git"), target, {}, std::nullopt, {},
                    [&](std::uint32_t percent) { reports.push_back(percent); }});
  ASSERT_TRUE(cloned) << cloned.error().display();
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
  EXPECT_EQ(reports.back(), 100U);
  EXPECT_EQ(git_dir_out(target, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_dir_out(target, {"rev-parse", "main"}), tip);
  EXPECT_TRUE(testing::git_fsck_problems(target).empty());
}

// An HTTPS origin whose name only the environment's proxy knows is cloned
// through it, as git clones it.
TEST_F(CloneTransferTest, AnHttpsCloneGoesThroughTheEnvironmentsProxy) {
  testing::GitHttpServer origin(testing::GitHttpServerOptions{.project_root = dir / "origin"});
  testing::HttpsGitFront front(dir / "origin-ca.pem", {"origin.zorv"}, origin.port());
  testing::ConnectProxy proxy({{"origin.zorv:443", front.port()}});
  environment::ensure_git_library();
  const testing::GitTrustsAuthority trust(front.ca_file());
  testing::ScopedEnv env("https_proxy", proxy.url());
  for (const char* name : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  const fs::path target = dir / "clone.git";
  auto cloned =
      clone_bare_with_progress(CloneTransfer{"https://origin.zorv/source.git", target, {}, std::nullopt, {}, {}});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(git_dir_out(target, {"rev-parse", "main"}), tip);
  const auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  for (const auto& head : heads) EXPECT_TRUE(head.starts_with("CONNECT origin.zorv:443 HTTP/1.1\r\n")) << head;
}

TEST_F(CloneTransferTest, ACancelledTransferStopsAtTheNextProgressReport) {
  testing::GitHttpServer origin(testing::GitHttpServerOptions{.project_root = dir / "origin"});
  std::stop_source cancel;
  int reports = 0;
  auto cloned = clone_bare_with_progress(CloneTransfer{origin.url("source.git"), dir / "clone.git", {}, std::nullopt,
                                                       cancel.get_token(), [&](std::uint32_t) {
                                                         ++reports;
                                                         cancel.request_stop();
                                                       }});
  EXPECT_FALSE(cloned);
  EXPECT_EQ(reports, 1);
}

// A Cancel without an id belongs to the clones running when it came: one
// that begins afterwards runs, and does not take the Cancel back from the
// earlier one, which still stops. A Cancel naming a clone stops that one
// only, even when it comes before the clone began.
TEST_F(CloneTransferTest, ACancelStopsTheClonesItNamesOrEveryOneRunningThen) {
  testing::GitHttpServer origin(testing::GitHttpServerOptions{.project_root = dir / "origin"});
  auto& cancels = clone_cancels();
  const CloneCancels::Running earlier(cancels, std::nullopt);
  cancels.request();
  const CloneCancels::Running later(cancels, std::nullopt);
  EXPECT_FALSE(later.token().stop_requested());
  cancels.request("ui-2");
  const CloneCancels::Running other(cancels, "ui-1");
  const CloneCancels::Running named(cancels, "ui-2");
  EXPECT_TRUE(named.token().stop_requested());
  EXPECT_FALSE(other.token().stop_requested());
  EXPECT_FALSE(later.token().stop_requested());

  int earlier_reports = 0;
  auto stopped = clone_bare_with_progress(CloneTransfer{origin.url("source.git"), dir / "earlier.git", {}, std::nullopt,
                                                        earlier.token(), [&](std::uint32_t) { ++earlier_reports; }});
  EXPECT_FALSE(stopped);
  EXPECT_EQ(earlier_reports, 0);

  auto cloned = clone_bare_with_progress(CloneTransfer{origin.url("source.git"), dir / "later.git", {}, std::nullopt,
                                                       later.token(), [](std::uint32_t) {}});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(git_dir_out(dir / "later.git", {"rev-parse", "main"}), tip);
}

TEST_F(CloneTransferTest, ARepositoryOnThisMachineIsCopiedWithoutLinksToTheSource) {
  for (const std::string& url : {"file://" + source.string(), source.string()}) {
    const fs::path target = dir / "copies" / "clone.git";
    auto cloned = clone_bare_with_progress(CloneTransfer{url, target, {}, std::nullopt, {}, {}});
    ASSERT_TRUE(cloned) << url << ": " << cloned.error().display();
    EXPECT_EQ(git_dir_out(target, {"rev-parse", "main"}), tip) << url;
    EXPECT_EQ(git_dir_out(target, {"config", "remote.origin.url"}), url);
    EXPECT_TRUE(testing::git_fsck_problems(target).empty()) << url;
    expect_objects_stand_alone(target);
    fs::remove_all(dir / "copies");
  }
}

// Neither a link planted among the source's objects nor an alternates file
// may carry anything from elsewhere into the clone.
TEST_F(CloneTransferTest, ALocalSourceWhoseObjectsAreNotAllItsOwnLeavesACloneOfItsOwn) {
  fs::create_directories(dir / "elsewhere");
  {
    std::ofstream(dir / "elsewhere" / "secret") << "not an object\n";
  }
  fs::create_symlink(dir / "elsewhere" / "secret", source / "objects" / "pack" / "planted");
  const fs::path linked_target = dir / "linked.git";
  auto linked = clone_bare_with_progress(
      CloneTransfer{"file://" + source.string(), linked_target, {}, std::nullopt, {}, {}});
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(git_dir_out(linked_target, {"rev-parse", "main"}), tip);
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked_target / "objects" / "pack" / "planted")));
  expect_objects_stand_alone(linked_target);
  fs::remove(source / "objects" / "pack" / "planted");

  // A source that borrows its objects from a neighbour.
  const fs::path borrower = dir / "origin" / "borrower.git";
  testing::run_git(dir.path(), {"clone", "--quiet", "--bare", "--shared", "--", source.string(), borrower.string()});
  ASSERT_TRUE(fs::exists(borrower / "objects" / "info" / "alternates"));
  const fs::path borrowed_target = dir / "borrowed.git";
  auto borrowed = clone_bare_with_progress(
      CloneTransfer{"file://" + borrower.string(), borrowed_target, {}, std::nullopt, {}, {}});
  ASSERT_TRUE(borrowed) << borrowed.error().display();
  expect_objects_stand_alone(borrowed_target);
  fs::remove_all(source);
  EXPECT_EQ(git_dir_out(borrowed_target, {"rev-parse", "main"}), tip);
  EXPECT_TRUE(testing::git_fsck_problems(borrowed_target).empty());
}

TEST(ClonePercent, IsTheTruncatedShareAndZeroWhileTheTotalIsUnknown) {
  struct Case {
    std::uint64_t received, total;
    std::uint32_t percent;
  };
  for (const auto& c : {Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 3, 33}, Case{2, 3, 66}, Case{3, 3, 100},
                        Case{999, 1000, 99}, Case{0, 7, 0}}) {
    EXPECT_EQ(clone_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
  }
}

}  // namespace
}  // namespace quaverlin::projects

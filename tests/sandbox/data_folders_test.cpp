// The sandboxes' folders in the data folder: named by their owners, made
// private and never through a link, and removed with their owner without
// reaching past a link planted among them.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/data_folders.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SandboxDataFolders : public ::testing::Test {
 protected:
  // A file in a folder outside the data folder, for a link to name.
  fs::path outside_with_file() {
    const fs::path folder = dir / "outside";
    fs::create_directories(folder);
    std::ofstream(folder / "keep.txt") << "keep";
    return folder;
  }

  fs::path made(SandboxDataKind kind, SandboxOwners owners) {
    auto folder = sandbox_data_folder(data, kind, owners);
    EXPECT_TRUE(folder) << folder.error().display();
    return folder.value_or(fs::path());
  }

  quaverlin::testing::TempDir dir;
  fs::path data = dir / "data";
};

TEST_F(SandboxDataFolders, EachIsNamedByItsOwnersAndPrivateAllTheWay) {
  fs::create_directories(data / "sandbox");
  fs::permissions(data / "sandbox", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const std::string guest = "s1::guest:g1";
  const fs::path copies = made(SandboxDataKind::session_copies, {"s1", guest});
  EXPECT_EQ(copies, data / "sandbox" / "session-copies" / "s1" / sandbox_owner_folder_name(guest));
  EXPECT_TRUE(sandbox_owner_folder_name(guest).starts_with("hash-"));
  EXPECT_EQ(sandbox_owner_folder_name("project-a_1"), "project-a_1");
  EXPECT_EQ(copies, sandbox_data_path(data, SandboxDataKind::session_copies, {"s1", guest}));
  for (fs::path at = copies; at != data; at = at.parent_path()) EXPECT_EQ(mode_of(at), 0700U) << at;

  EXPECT_EQ(made(SandboxDataKind::own, {}), data / "sandbox");
  EXPECT_EQ(made(SandboxDataKind::credentials, {}), data / "sandbox" / "credentials");
  EXPECT_EQ(made(SandboxDataKind::npm_caches, {project_npm_cache_owner("p1")}),
            data / "sandbox" / "npm-caches" / "project-p1");
  EXPECT_EQ(made(SandboxDataKind::git_logs, {"s1", "0123456789abcdef"}),
            data / "sandbox" / "git-logs" / "s1" / "0123456789abcdef");
}

// Whatever stands at one of the names but a folder (a link the user's own
// process left, a file) fails the call: nothing is made where it leads.
TEST_F(SandboxDataFolders, ALinkAtAnyOfItsNamesIsRefusedNeverFollowed) {
  const fs::path outside = outside_with_file();
  for (const fs::path& relative : {fs::path("sandbox"), fs::path("sandbox/session-copies"),
                                  fs::path("sandbox/session-copies/s1"), fs::path("sandbox/session-copies/s1/s1")}) {
    SCOPED_TRACE(relative);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::create_directories((data / relative).parent_path());
    fs::create_directory_symlink(outside, data / relative);
    const auto folder = sandbox_data_folder(data, SandboxDataKind::session_copies, {"s1", "s1"});
    EXPECT_FALSE(folder);
    EXPECT_TRUE(fs::is_symlink(data / relative));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
              std::vector<fs::path>{outside / "keep.txt"});
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data / "sandbox");
  std::ofstream(data / "sandbox" / "git-logs") << "a file";
  EXPECT_FALSE(sandbox_data_folder(data, SandboxDataKind::git_logs, {"s1", "w"}));
}

// A deleted session's reflog folders, its terminals' copies and its own npm
// cache go; another session's, and the project's cache, stay.
TEST_F(SandboxDataFolders, ASessionsFoldersGoWithItAndOnlyThose) {
  std::vector<fs::path> gone, kept;
  for (const std::string session : {"s1", "s2"}) {
    auto& list = session == "s1" ? gone : kept;
    list.push_back(made(SandboxDataKind::git_logs, {session, "0123456789abcdef"}));
    list.push_back(made(SandboxDataKind::session_copies, {session, session}));
    list.push_back(made(SandboxDataKind::session_copies, {session, session + "::guest:g1"}));
    list.push_back(made(SandboxDataKind::npm_caches, {session_npm_cache_owner(session)}));
  }
  kept.push_back(made(SandboxDataKind::npm_caches, {project_npm_cache_owner("s1")}));
  for (const auto& folder : gone) std::ofstream(folder / "f") << "x";

  remove_session_sandbox_folders(data, "s1");
  for (const auto& folder : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  for (const auto& folder : kept) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_FALSE(fs::exists(data / "sandbox" / "git-logs" / "s1"));
  EXPECT_FALSE(fs::exists(data / "sandbox" / "session-copies" / "s1"));
}

// A link planted where the session's folder goes is removed as a link, what
// it names untouched; one planted above it stops the removal there.
TEST_F(SandboxDataFolders, ALinkAmongThemIsRemovedAsALinkWhatItNamesStays) {
  const fs::path outside = outside_with_file();
  fs::create_directories(outside / "s1");
  std::ofstream(outside / "s1" / "keep.txt") << "keep";
  struct Case {
    fs::path link;  // under data/sandbox
    bool link_goes;
  };
  const Case cases[] = {{"git-logs/s1", true}, {"session-copies/s1", true}, {"git-logs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::create_directories((data / "sandbox" / c.link).parent_path());
    fs::create_directory_symlink(outside, data / "sandbox" / c.link);
    remove_session_sandbox_folders(data, "s1");
    EXPECT_EQ(fs::is_symlink(data / "sandbox" / c.link), !c.link_goes);
    EXPECT_EQ(quaverlin::testing::read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(quaverlin::testing::read_file(outside / "s1" / "keep.txt"), "keep");
  }
  // Never through a link at the sandbox folder itself.
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data);
  fs::create_directories(outside / "git-logs" / "s1");
  fs::create_directory_symlink(outside, data / "sandbox");
  remove_session_sandbox_folders(data, "s1");
  EXPECT_TRUE(fs::is_directory(outside / "git-logs" / "s1"));
}

// The reflogs a worktree's sandboxes kept before they were their session's
// move into the session's folder, never a link that stands in their place.
TEST_F(SandboxDataFolders, AWorktreesEarlierReflogsMoveIntoItsSession) {
  const fs::path earlier = data / "sandbox" / "git-logs" / "0123456789abcdef";
  fs::create_directories(earlier);
  std::ofstream(earlier / "HEAD") << "earlier\n";
  const fs::path logs = made(SandboxDataKind::git_logs, {"s1", "0123456789abcdef"});
  EXPECT_EQ(quaverlin::testing::read_file(logs / "HEAD"), "earlier\n");
  EXPECT_FALSE(fs::exists(earlier));

  const fs::path outside = outside_with_file();
  fs::create_directory_symlink(outside, data / "sandbox" / "git-logs" / "fedcba9876543210");
  const fs::path other = made(SandboxDataKind::git_logs, {"s2", "fedcba9876543210"});
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::is_symlink(data / "sandbox" / "git-logs" / "fedcba9876543210"));
}

}  // namespace
}  // namespace quaverlin::sandbox

// A sync of a stored file into the open sessions' worktrees never loses a
// worktree's own file: one it cannot read to keep aside (too large, not
// readable) stays as it is, and the sync says it was not written there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/copied_files.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/copy_pattern_files.hpp"
#include "substrate/worktree/checkout.hpp"
#include "support/file_text.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;
using project_commands::ProjectRemote;
using project_commands::SourceSession;

// What the recovery folder holds of kept copies.
std::vector<std::string> kept_copies(const fs::path& worktree) {
  std::vector<std::string> kept;
  std::error_code ec;
  const auto folder = substrate::worktree::session_recovery_dir(worktree);
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("copied-file-")) kept.push_back(it->path().string());
  }
  return kept;
}

TEST(CopyPatternSync, AWorktreeFileThatCannotBeKeptAsideIsNotReplaced) {
  const std::string pattern = "data/big.bin";
  const std::string head = "the agent's own output\n";
  struct Case {
    const char* name;
    // Puts the worktree's own file in place; false when it cannot here.
    std::function<bool(const fs::path& file)> plant;
    bool written;
  };
  const Case cases[] = {
      {"larger than the stored files' limit",
       [&](const fs::path& file) {
         std::ofstream(file, std::ios::binary) << head;
         // Sparse: the size counts, not what is on disk.
         fs::resize_file(file, kCopyPatternImportLimit + 1);
         return true;
       },
       false},
      {"not readable",
       [&](const fs::path& file) {
         std::ofstream(file, std::ios::binary) << head;
         fs::permissions(file, fs::perms::owner_write);
         // The superuser reads it all the same.
         return ::geteuid() != 0;
       },
       false},
      {"missing", [](const fs::path&) { return true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectRemote fx;
    const SourceSession session = make_session(fx);
    const fs::path file = session.worktree / "data" / "big.bin";
    fs::create_directories(file.parent_path());
    if (!c.plant(file)) continue;
    const auto before = fs::exists(file) ? fs::file_size(file) : 0;

    const auto warnings = sync_db_content_to_worktrees(fx.state(), session.project_id, pattern, "stored now",
                                                       std::nullopt, std::string("stored before"));
    if (c.written) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      EXPECT_EQ(quaverlin::testing::read_file(file), "stored now");
      EXPECT_TRUE(environment::is_copied_file(session.worktree, pattern));
      continue;
    }
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(pattern + " was not written to the worktree " + session.worktree.string()),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("its current copy could not be read to keep it aside: "), std::string::npos)
        << warnings[0];
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(file), before);
    std::ifstream in(file, std::ios::binary);
    std::string start(head.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, head) << "the worktree's file is as it was";
    EXPECT_TRUE(kept_copies(session.worktree).empty());
    EXPECT_FALSE(environment::is_copied_file(session.worktree, pattern)) << "the file is the worktree's, not a copy";
  }
}

}  // namespace
}  // namespace quaverlin::projects

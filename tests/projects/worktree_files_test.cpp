// Writing a copy-pattern file into a worktree: a write that cannot finish
// leaves no part of the file behind.

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "projects/worktree_files.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

// The file-size limit stands in for a full disk: the write stops part way.
// A short .env would be read as the whole file (and stored and spread by
// the watcher); none is left instead.
TEST(WorktreeFilesDeathTest, AWriteCutShortLeavesNoPartOfTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempDir root;
  std::ofstream(root / ".env") << "OLD=1\n";
  const auto write_past_the_limit = [&root] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto written = write_worktree_file(root.path(), ".env", std::string(64, 'x'));
    std::error_code ec;
    std::_Exit(!written && !std::filesystem::exists(root / ".env", ec) && !ec ? 0 : 1);
  };
  EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(write_worktree_file(root.path(), ".env", "NEW=1\n"));
  std::ifstream in(root / ".env");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NEW=1\n");
}

}  // namespace
}  // namespace quaverlin::projects

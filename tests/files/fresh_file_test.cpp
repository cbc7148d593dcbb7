// Temporary names beside a file: short whatever the file is called, distinct,
// and told apart as left behind only when their process has ended.
#include "files/fresh_file.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quaverlin::files {
namespace {

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

TEST(FreshFile, TemporaryNamesAreShortDistinctAndLeftOnlyByAProcessThatEnded) {
  const auto first = temporary_entry_name();
  const auto second = temporary_entry_name();
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    EXPECT_LE(name.size(), 48u) << name;
    EXPECT_FALSE(is_abandoned_temporary_entry_name(name)) << name << " is this process's own";
  }
  const auto ended = std::to_string(ended_process());
  EXPECT_TRUE(is_abandoned_temporary_entry_name(".quaverlin-tmp-" + ended + "-7"));
  for (const auto& name : std::vector<std::string>{"notes.txt", ".quaverlin-tmp-", ".quaverlin-tmp-" + ended,
                           ".quaverlin-tmp-" + ended + "-", ".quaverlin-tmp-" + ended + "-7.txt",
                           "a.quaverlin-tmp-" + ended + "-7"}) {
    EXPECT_FALSE(is_abandoned_temporary_entry_name(name)) << name;
  }
}

TEST(FreshFile, ANameBesideALongNameStaysShort) {
  const std::filesystem::path target = std::filesystem::path("/some/folder") / std::string(255, 'x');
  const auto beside = temporary_name_beside(target);
  EXPECT_EQ(beside.parent_path(), target.parent_path());
  EXPECT_LE(beside.filename().string().size(), 48u);
}

}  // namespace
}  // namespace quaverlin::files

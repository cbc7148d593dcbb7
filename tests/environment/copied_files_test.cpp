// The list of the files the program copied into a worktree.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "environment/copied_files.hpp"
#include "environment/git_test.hpp"

namespace quaverlin::environment::test {
namespace {

class CopiedFiles : public GitTest {};

// A session's seeding and a sync into its worktree record their copies at
// the same time: each entry stays listed.
TEST_F(CopiedFiles, RecordsMadeAtOnceAreAllKept) {
  auto builder = make_repo();
  constexpr int kPerWriter = 200;
  std::vector<std::string> failures[2];
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          const std::string name = "w" + std::to_string(w) + "/f" + std::to_string(i) + ".env";
          if (auto recorded = record_copied_file(builder.path(), name); !recorded) {
            failures[w].push_back(name + ": " + recorded.error().text());
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  auto repo = open(builder);
  EXPECT_EQ(copied_files(repo.get()).size(), 2U * kPerWriter);
}

}  // namespace
}  // namespace quaverlin::environment::test

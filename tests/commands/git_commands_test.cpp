// The history's semantic diff commands, on the web remote's route: a file
// too large to diff for the window is answered as the Changes pane answers
// it, in a commit and between two revisions.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "semantic_diff/too_large_diff.hpp"

namespace quaverlin::commands {
namespace {

TEST(GitCommandsTest, TheHistorysSemanticDiffsAnswerAFileTooLargeToDiffWithItsSizes) {
  testing::AppFixture app;
  app.show_project();
  std::string rows;
  for (std::size_t n = 0; rows.size() <= semantic_diff::kLargestDiffedSide; ++n) rows += fmt::format("row {}\n", n);
  const auto added = app.repo().commit_file("big.txt", rows, "add big");
  const auto changed = app.repo().commit_file("big.txt", rows + "one more row\n", "grow big");
  std::string path;
  json::write_quoted(path, app.repo_path());
  const std::string too_large =
      fmt::format(R"({{"isTooLarge":true,"filePath":"big.txt","oldSize":{},"newSize":{},"sizeLimit":{}}})",
                  rows.size(), rows.size() + 13, semantic_diff::kLargestDiffedSide);
  struct Case {
    const char* name;
    std::string params;
  };
  const Case cases[] = {
      {"git_commit_file_semantic_diff",
       fmt::format(R"({{"path":{},"oid":"{}","file_path":"big.txt"}})", path, changed)},
      {"git_semantic_diff_between_refs",
       fmt::format(R"({{"path":{},"base_ref":"{}","head_ref":"{}","file_path":"big.txt"}})", path, added, changed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = json::parse(c.params);
    ASSERT_TRUE(params) << c.params;
    auto answer = app.table().dispatch_web_remote(app.state(), c.name, *params);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::to_string(*answer), too_large);
  }
}

}  // namespace
}  // namespace quaverlin::commands

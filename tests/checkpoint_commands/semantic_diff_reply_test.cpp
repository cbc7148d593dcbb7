// The semantic diff a diff view opens over the web remote: the rows it draws,
// without the two whole texts, their scopes and byte ranges that the rows
// already carry or that the view never reads.

#include <gtest/gtest.h>

#include <string>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using web_remote::json_string;

std::string semantic_diff_of(const std::string& path) {
  return CheckpointRemote::request("get_workspace_diff", R"("file_path":)" + json_string(path) + R"(,"mode":"semantic")");
}

std::string python_functions(int count, int changed_every) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "def f" + std::to_string(i) + "(a):\n    return a + " +
            std::to_string(changed_every > 0 && i % changed_every == 0 ? i + 1 : i) + "\n\n\n";
  }
  return text;
}

TEST(SemanticDiffReply, CarriesTheRowsAndNotTheWholeTexts) {
  CheckpointRemote fx([](testing::RepoBuilder& repo) { repo.commit_file("m.py", python_functions(40, 0), "m"); });
  fx.write("m.py", python_functions(40, 10));
  auto r = fx.steps({semantic_diff_of("m.py")});
  const auto& diff = result_of(r[0]);
  ASSERT_NE(diff.find("aligned_lines"), nullptr) << project_commands::text(r[0]);
  EXPECT_EQ(diff.find("diff_mode")->as_string(), "semantic");
  EXPECT_EQ(diff.find("additions")->as_unsigned(), 4u);
  bool changed_row = false;
  // The unchanged rows come as runs of lines, each written once.
  ASSERT_NE(diff.find("context_runs"), nullptr);
  EXPECT_FALSE(diff.find("context_runs")->as_array().empty());
  for (const auto& row : diff.find("aligned_lines")->as_array()) {
    EXPECT_NE(row.find("kind")->as_string(), "context");
    if (row.find("kind")->as_string() != "modified") continue;
    changed_row = true;
    EXPECT_EQ(row.find("new_line")->find("content")->as_string().rfind("    return a + ", 0), 0u);
  }
  EXPECT_TRUE(changed_row);
  for (const char* left_out : {"old_content", "new_content", "old_scopes", "new_scopes", "change_ranges"}) {
    EXPECT_EQ(diff.find(left_out), nullptr) << left_out;
  }
}

// The repository a diff reads through stays open for the next one: that one
// still reads the base as it is then, here the checkpoint just saved.
TEST(SemanticDiffReply, ADiffAfterACheckpointReadsTheNewBase) {
  CheckpointRemote fx([](testing::RepoBuilder& repo) { repo.commit_file("m.py", python_functions(40, 0), "m"); });
  fx.write("m.py", python_functions(40, 10));
  EXPECT_EQ(result_of(fx.steps({semantic_diff_of("m.py")})[0]).find("additions")->as_unsigned(), 4u);
  save_checkpoint(fx, "four changed");
  fx.write("m.py", python_functions(40, 0));
  const auto after = fx.steps({semantic_diff_of("m.py")});
  // Against the checkpoint, the text as it was at first undoes its changes
  // (against the first base it would be no change at all).
  EXPECT_EQ(result_of(after[0]).find("additions")->as_unsigned(), 4u) << project_commands::text(after[0]);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands

// The edges of the worktree views as a browser meets them over the web
// remote: optional arguments given as null, the exact "unified" mode, files
// that exist on only one side of the diff, and paths that climb out.

#include <gtest/gtest.h>

#include <algorithm>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

std::string file(const std::string& path) { return R"("file_path":)" + json_string(path); }

TEST(WorkspaceRows, OptionalArgumentsModesAndOneSidedFiles) {
  CheckpointRemote fx;
  fx.write(".env", "KEY=1\n");
  fx.write("empty.txt", "");
  fx.write("new.txt", "fresh\n");
  std::filesystem::remove(fx.worktree / "README.md");

  auto r = fx.steps({
      CheckpointRemote::request("list_workspace_files"),
      CheckpointRemote::request("get_workspace_file_content", file(".env") + R"(,"binary":null)"),
      CheckpointRemote::request("get_workspace_file_content", file(".env") + R"(,"binary":true)"),
      CheckpointRemote::request("get_workspace_file_content", file("empty.txt") + R"(,"binary":true)"),
      CheckpointRemote::request("get_workspace_diff", file("new.txt") + R"(,"mode":"unified")"),
      CheckpointRemote::request("get_workspace_diff", file("README.md") + R"(,"mode":"unified")"),
      CheckpointRemote::request("get_workspace_diff", file("new.txt") + R"(,"mode":"UNIFIED")"),
      CheckpointRemote::request("get_workspace_diff", file("new.txt") + R"(,"mode":null)"),
      CheckpointRemote::request("get_workspace_file_content", file("README.md")),
      CheckpointRemote::request("get_workspace_file_content", file("src/../README.md")),
      CheckpointRemote::request("get_workspace_diff", file("../outside.txt")),
      CheckpointRemote::request("get_workspace_file_info", file("/etc/passwd")),
      CheckpointRemote::request("get_workspace_file_content", R"("file_path":null)"),
  });
  std::vector<std::string> listed;
  for (const auto& entry : result_of(r[0]).as_array()) listed.push_back(entry.as_string());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ".env"), 1) << "hidden files are listed";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "README.md"), 0);
  EXPECT_EQ(result_of(r[1]).as_string(), "KEY=1\n");
  EXPECT_EQ(result_of(r[2]).as_string(), "S0VZPTEK");
  EXPECT_EQ(result_of(r[3]).as_string(), "");
  EXPECT_EQ(text(result_of(r[4])),
            R"({"path":"new.txt","diff":"--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh\n","additions":1,)"
            R"("deletions":0})");
  EXPECT_EQ(text(*result_of(r[5]).find("deletions")), "1") << text(result_of(r[5]));
  EXPECT_EQ(text(*result_of(r[5]).find("additions")), "0");
  EXPECT_NE(result_of(r[6]).find("diff_mode"), nullptr) << "only the exact lower-case word is the unified diff";
  EXPECT_NE(result_of(r[7]).find("diff_mode"), nullptr);
  EXPECT_EQ(error_of(r[8]), "Not found: File not found: README.md");
  EXPECT_EQ(error_of(r[9]), "Invalid operation: Path traversal rejected");
  EXPECT_EQ(error_of(r[10]), "Invalid operation: Path traversal rejected");
  EXPECT_EQ(error_of(r[11]), "Invalid operation: Absolute paths not allowed");
  EXPECT_EQ(error_of(r[12]), "param 'file_path': invalid type: null, expected a string");
}

// A session that is not (or no longer) there has an empty status, while the
// views that read a file still say why they cannot.
TEST(WorkspaceRows, AStatusWithoutASessionIsEmpty) {
  CheckpointRemote fx;
  const std::string gone = R"({"op":"request","conn":"a","command":"%s","params":{"session_id":"gone-session"}})";
  auto step = [&](const std::string& command) {
    std::string out = gone;
    out.replace(out.find("%s"), 2, command);
    return out;
  };
  auto r = fx.steps({step("get_workspace_status"), step("list_workspace_files")});
  EXPECT_EQ(text(result_of(r[0])), R"({"changeCount":0,"hasPublishableWork":false,"changedFiles":[]})");
  EXPECT_EQ(error_of(r[1]), "Not found: Session gone-session not found");
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands

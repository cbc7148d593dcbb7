// The edges of the worktree views as a browser meets them over the web
// remote: optional arguments given as null, the exact "unified" mode, files
// that exist on only one side of the diff, and paths that climb out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

// Gives one member of the params object without braces, so callers can append further members,
// each starting with its own comma. json_string does the quoting and escaping of the path.
std::string file(const std::string& path) { return R"("file_path":)" + json_string(path); }

// All the requests go in one batch and r[i] answers the i-th of them, so a request added in the
// middle shifts every index checked after it.
TEST(WorkspaceRows, OptionalArgumentsModesAndOneSidedFiles) {
  CheckpointRemote fx;
  fx.write(".env", "KEY=1\n");
  fx.write("empty.txt", "");
  fx.write("new.txt", "fresh\n");
  // Leaves README.md in the base but not in the worktree, the reverse of new.txt, so the diffs
  // cover both one-sided cases.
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
  // Binary content travels as base64: the six bytes of "KEY=1\n" become eight characters with no
  // padding. The null flag in the request before it gives plain text, the same as leaving the flag
  // out.
  EXPECT_EQ(result_of(r[2]).as_string(), "S0VZPTEK");
  // An empty file is a valid answer, an empty string and not an error.
  EXPECT_EQ(result_of(r[3]).as_string(), "");
  // The whole reply is compared, so an extra field would fail here. The range -0,0 stands for the
  // missing old side and +1 for the single new line.
  EXPECT_EQ(text(result_of(r[4])),
            R"({"path":"new.txt","diff":"--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh\n","additions":1,)"
            R"("deletions":0})");
  EXPECT_EQ(text(*result_of(r[5]).find("deletions")), "1") << text(result_of(r[5]));
  EXPECT_EQ(text(*result_of(r[5]).find("additions")), "0");
  // The unified reply above has no diff_mode, so finding the field shows that the semantic diff
  // answered. The null mode in the next check ends up there as well.
  EXPECT_NE(result_of(r[6]).find("diff_mode"), nullptr) << "only the exact lower-case word is the unified diff";
  EXPECT_NE(result_of(r[7]).find("diff_mode"), nullptr);
  EXPECT_EQ(error_of(r[8]), "Not found: File not found: README.md");
  // This path would still end inside the worktree, so it is the ".." itself that is refused.
  // README.md is gone by now, yet the answer is not "File not found": the path is judged before
  // the file is looked up.
  EXPECT_EQ(error_of(r[9]), "Invalid operation: Path traversal rejected");
  EXPECT_EQ(error_of(r[10]), "Invalid operation: Path traversal rejected");
  EXPECT_EQ(error_of(r[11]), "Invalid operation: Absolute paths not allowed");
  // Null counts as left out for the optional binary and mode, but file_path is required and must
  // be a string.
  EXPECT_EQ(error_of(r[12]), "param 'file_path': invalid type: null, expected a string");
}

// An id that names no session is not found, by the status a view polls as
// by the views that read a file: an empty status would invent a session.
TEST(WorkspaceRows, AnUnknownSessionIsNotFound) {
  CheckpointRemote fx;
  // Spells the request out because the id must differ from the fixture's session. A non-empty
  // second argument has to begin with a comma, as it is placed right after session_id.
  auto step = [&](const std::string& command, const std::string& more = "") {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":{"session_id":"gone-session")" +
           more + "}}";
  };
  // The layout carries its required active_mode, so the save can fail on the session alone.
  auto r = fx.steps({step("get_workspace_status"), step("list_workspace_files"),
                     step("save_wm_layout_state", R"(,"layout":{"active_mode":"tabs"})"),
                     step("load_wm_layout_state")});
  EXPECT_EQ(error_of(r[0]), "Not found: Session gone-session not found");
  EXPECT_EQ(error_of(r[1]), "Not found: Session gone-session not found");
  EXPECT_EQ(error_of(r[2]), "Not found: Session gone-session not found");
  // Loading a layout for an unknown session gives null, while saving one is an error.
  EXPECT_EQ(text(result_of(r[3])), "null");
}

// Links are followed before anything is said about a file: a link to an
// outside file is refused alike whether that file exists or not; an empty
// path and a folder get a plain error.
TEST(WorkspaceRows, OutsideFilesAnswerTheSameWhetherOrNotTheyExist) {
  CheckpointRemote fx;
  const auto outside = fx.root() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret\n";
  std::filesystem::create_symlink(outside / "secret.txt", fx.worktree / "link-existing");
  // A link may be made to a target that does not exist; this one dangles on purpose.
  std::filesystem::create_symlink(outside / "absent.txt", fx.worktree / "link-missing");
  std::filesystem::create_symlink(outside, fx.worktree / "dir-out");
  fx.write("sub/kept.txt", "kept\n");

  std::vector<std::string> steps;
  const std::vector<std::string> outside_paths = {"link-existing", "link-missing", "dir-out/secret.txt",
                                                  "dir-out/absent.txt"};
  // Two requests for each path, so replies 2k and 2k+1 belong to path k. The loop over the replies
  // relies on this when it names outside_paths[i / 2].
  for (const auto& path : outside_paths) {
    steps.push_back(CheckpointRemote::request("get_workspace_file_info", file(path)));
    steps.push_back(CheckpointRemote::request("get_workspace_file_content", file(path)));
  }
  steps.push_back(CheckpointRemote::request("get_workspace_file_info", file("")));
  steps.push_back(CheckpointRemote::request("get_workspace_file_content", file("")));
  // "./" names the worktree itself and is treated as an empty path, whereas a real folder such as
  // "sub" gets as far as the read and fails there.
  steps.push_back(CheckpointRemote::request("get_workspace_file_content", file("./")));
  steps.push_back(CheckpointRemote::request("get_workspace_file_content", file("sub")));
  steps.push_back(CheckpointRemote::request("get_workspace_file_info", file("absent.txt")));
  auto r = fx.steps(steps);
  for (std::size_t i = 0; i < outside_paths.size() * 2; ++i) {
    EXPECT_EQ(error_of(r[i]), "Invalid operation: Path traversal rejected") << outside_paths[i / 2];
  }
  const std::size_t next = outside_paths.size() * 2;
  EXPECT_EQ(error_of(r[next]), "Invalid operation: File path is empty");
  EXPECT_EQ(error_of(r[next + 1]), "Invalid operation: File path is empty");
  EXPECT_EQ(error_of(r[next + 2]), "Invalid operation: File path is empty");
  EXPECT_TRUE(error_of(r[next + 3]).ends_with("/sub: Is a directory")) << error_of(r[next + 3]);
  // A missing file inside the worktree has size 0 and no error, unlike the missing targets
  // outside, which are refused.
  EXPECT_EQ(text(result_of(r[next + 4])), R"({"size":0,"is_binary":false})");
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands

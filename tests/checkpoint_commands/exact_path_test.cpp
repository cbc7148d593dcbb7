// A file whose name is not UTF-8 (or holds a '%') is listed with a readable
// name and an exact one, and every file command takes the exact one back to
// the very file, over the web remote.

#include <fstream>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

std::string file(const std::string& path) { return R"("file_path":)" + json_string(path); }

// The entry of `summary` whose readable path is `path`, or a throw.
const json::Value& entry_of(const json::Value& summary, const std::string& path) {
  for (const auto& entry : summary.find("changedFiles")->as_array()) {
    if (entry.find("path")->as_string() == path) return entry;
  }
  throw std::runtime_error("no entry " + path + " in " + text(summary));
}

std::string exact_of(const json::Value& entry) {
  const auto* exact = entry.find("exactPath");
  return exact != nullptr && exact->is_string() ? exact->as_string() : "(none)";
}

TEST(ExactPaths, NamesThatAreNotUtf8RoundTripThroughStatusListsAndFileCommands) {
  CheckpointRemote fx;
  fx.write("bad\xff.txt", "first\nsecond\n");
  fx.write("a%20b.txt", "the percent file\n");
  fx.write("a b.txt", "the spaced file\n");
  fx.write("plain.txt", "plain\n");

  struct Case {
    std::string shown;
    std::string exact;  // "(none)" where the readable name serves
    std::string content;
  };
  const std::vector<Case> cases{
      {"bad\xEF\xBF\xBD.txt", "bad%FF.txt", "first\nsecond\n"},
      {"a%20b.txt", "a%2520b.txt", "the percent file\n"},
      {"a b.txt", "(none)", "the spaced file\n"},
      {"plain.txt", "(none)", "plain\n"},
  };
  auto status = fx.steps({CheckpointRemote::request("get_workspace_status"),
                          CheckpointRemote::request("list_workspace_files")});
  const auto& listed = result_of(status[1]).as_array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto& entry = entry_of(result_of(status[0]), c.shown);
    EXPECT_EQ(exact_of(entry), c.exact);
    const std::string name = c.exact == "(none)" ? c.shown : c.exact;
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json::Value& v) { return v.as_string() == name; }))
        << text(result_of(status[1]));

    auto r = fx.steps({
        CheckpointRemote::request("get_workspace_file_content", file(name)),
        CheckpointRemote::request("get_workspace_file_info", file(name)),
        CheckpointRemote::request("get_workspace_diff", file(name) + R"(,"mode":"unified")"),
    });
    EXPECT_EQ(result_of(r[0]).as_string(), c.content) << text(r[0]);
    EXPECT_EQ(result_of(r[1]).find("size")->as_unsigned(), c.content.size());
    const auto& diff = result_of(r[2]);
    EXPECT_EQ(diff.find("path")->as_string(), c.shown);
    EXPECT_NE(diff.find("diff")->as_string().find("+" + c.content.substr(0, c.content.find('\n'))), std::string::npos)
        << text(diff);
  }

  // A checkpoint's own summary and file diff take the same form.
  const std::string checkpoint = save_checkpoint(fx, "odd names");
  auto saved = fx.steps({CheckpointRemote::request("get_checkpoint_diff_summary",
                                                   R"("checkpoint_id":)" + json_string(checkpoint))});
  const auto& entry = entry_of(result_of(saved[0]), "bad\xEF\xBF\xBD.txt");
  ASSERT_EQ(exact_of(entry), "bad%FF.txt");
  auto diff = fx.steps({CheckpointRemote::request(
      "get_checkpoint_file_diff", R"("checkpoint_id":)" + json_string(checkpoint) + "," + file("bad%FF.txt") +
                                      R"(,"mode":"unified")")});
  EXPECT_NE(result_of(diff[0]).find("diff")->as_string().find("+second"), std::string::npos) << text(diff[0]);
  EXPECT_EQ(result_of(diff[0]).find("additions")->as_unsigned(), 2U) << text(diff[0]);
}

// The exact form is read back before the path is judged: an escaped ".."
// or an escaped separator reaches no file outside the worktree.
TEST(ExactPaths, AnEscapedStepOutOfTheWorktreeIsRefused) {
  CheckpointRemote fx;
  std::ofstream(fx.worktree.parent_path() / "outside.txt") << "not the session's\n";
  for (const std::string name : {"%2e%2e/outside.txt", "..%2Foutside.txt", "%2E%2E%2Foutside.txt"}) {
    auto r = fx.steps({CheckpointRemote::request("get_workspace_file_content", file(name)),
                       CheckpointRemote::request("get_workspace_diff", file(name) + R"(,"mode":"unified")")});
    for (const auto& reply : r) {
      ASSERT_NE(reply.find("error"), nullptr) << name << ": " << text(reply);
      EXPECT_NE(reply.find("error")->as_string().find("Path traversal rejected"), std::string::npos) << text(reply);
    }
  }
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands

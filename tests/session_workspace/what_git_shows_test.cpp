// What the diff views of a worktree and of a checkpoint show of changes git
// records but a plain reading of the texts would miss or overstate: a byte
// that is not UTF-8 edited, line endings the checkout converted, a file
// moved, a mode changed. Each checked against git on the same worktree.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "files/read_regular_file.hpp"
#include "json/parse.hpp"
#include "records/json_text.hpp"
#include "session_workspace/checkpoint_diff.hpp"
#include "session_workspace/workspace_changes.hpp"
#include "session_workspace/workspace_files.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::session_workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class WhatGitShows : public ::testing::Test {
 protected:
  WhatGitShows() { testing::isolate_git_configuration(); }
  testing::TempEnv env_;
};

json::Value parsed(const Result<records::JsonText>& reply) {
  if (!reply) throw std::runtime_error(reply.error().display());
  return *json::parse(reply->text);
}

// The Changes pane's entries, by path, for the worktree's own status.
std::map<std::string, WorkspaceFileChange> pane_of(const fs::path& root) {
  auto status = substrate::workspace::review_worktree_status(root);
  if (!status) throw std::runtime_error(status.error().display());
  auto changes = compute_workspace_changes(root, std::move(*status));
  if (!changes) throw std::runtime_error(changes.error().display());
  std::map<std::string, WorkspaceFileChange> out;
  for (auto& change : changes->changed_files) out[change.path] = std::move(change);
  return out;
}

// "additions deletions" of a reply or an entry, and git's --numstat of a path.
std::string counts(const json::Value& reply) {
  return fmt::format("{} {}", reply.find("additions")->as_unsigned(), reply.find("deletions")->as_unsigned());
}
std::string counts(const WorkspaceFileChange& change) {
  return fmt::format("{} {}", change.additions, change.deletions);
}
std::string git_counts(testing::RepoBuilder& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"diff", "--numstat"});
  std::istringstream line(repo.git(args));
  std::string additions, deletions;
  line >> additions >> deletions;
  return additions + " " + deletions;
}

// A line of a file in another encoding whose one change is a byte that is
// not UTF-8 (alone, in a language the semantic diff parses, beside a plain
// edit) is a changed line in every view, as git counts it, shown with
// U+FFFD for that byte.
TEST_F(WhatGitShows, AnEditOfAByteThatIsNotUtf8IsAChangedLine) {
  struct Case {
    const char* path;
    std::string before, after;
    const char* shown_removed;  // a removed line as the reply shows it
  };
  const Case cases[] = {
      {"msg.properties", "greeting=caf\xe9\nbye=ciao\n", "greeting=caf\xe8\nbye=ciao\n", "-greeting=caf\uFFFD\n"},
      {"legacy.c", "int a;\n/* caf\xe9 */\nint b;\n", "int a;\n/* caf\xe8 */\nint b;\n", "-/* caf\uFFFD */\n"},
      {"both.txt", "one\ntw\xe9\nthree\n", "ONE\ntw\xe8\nthree\n", "-tw\uFFFD\n"},
  };
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  for (const auto& c : cases) repo.write(c.path, c.before);
  repo.commit("base");
  for (const auto& c : cases) repo.write(c.path, c.after);
  const auto pane = pane_of(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string git = git_counts(repo, {"HEAD", "--", c.path});
    ASSERT_NE(git, "0 0");
    EXPECT_EQ(counts(pane.at(c.path)), git);
    // As the pane's answer is written: the bytes shown as U+FFFD.
    const auto written = *json::parse(records::json_text(pane.at(c.path)));
    EXPECT_THAT(written.find("diff")->as_string(), HasSubstr(c.shown_removed));
    const auto unified = parsed(compute_workspace_file_diff(root, c.path, std::string("unified")));
    EXPECT_EQ(counts(unified), git);
    EXPECT_THAT(unified.find("diff")->as_string(), HasSubstr(c.shown_removed));
    const auto semantic = parsed(compute_workspace_file_diff(root, c.path, std::string("semantic")));
    EXPECT_NE(counts(semantic), "0 0");
    EXPECT_FALSE(semantic.find("aligned_lines")->as_array().empty());
  }
  const auto checkpoint = repo.commit("checkpoint");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto unified = parsed(compute_checkpoint_file_diff(root, checkpoint, c.path, std::string("unified")));
    EXPECT_EQ(counts(unified), git_counts(repo, {checkpoint + "^", checkpoint, "--", c.path}));
    EXPECT_THAT(unified.find("diff")->as_string(), HasSubstr(c.shown_removed));
    const auto semantic = parsed(compute_checkpoint_file_diff(root, checkpoint, c.path, std::string("semantic"),
                                                              semantic_diff::SemanticReply::whole));
    EXPECT_NE(counts(semantic), "0 0");
  }
}

// A file the checkout converted (line endings by the attributes or the
// settings, an expanded "$Id$") is compared in the form git stores it: one
// edited line is one changed line, as git says.
TEST_F(WhatGitShows, AFileTheCheckoutConvertedChangesOnlyInTheLinesEdited) {
  struct Case {
    const char* what;
    const char* path;
    std::string attributes;             // .gitattributes, none when empty
    std::optional<std::string> autocrlf;  // core.autocrlf
    std::string on_disk, edited;
    const char* not_shown;  // a line of the patch a raw reading would show
  };
  const Case cases[] = {
      {"eol=crlf", "gradlew.bat", "*.bat text eol=crlf\n", std::nullopt, "one\r\ntwo\r\nthree\r\n",
       "one\r\nTWO\r\nthree\r\n", "\n-one\n"},
      {"core.autocrlf", "notes.txt", "", "true", "one\r\ntwo\r\nthree\r\n", "one\r\nTWO\r\nthree\r\n", "\n-one\n"},
      {"ident", "version.c", "*.c ident\n", std::nullopt, "/* $Id$ */\nint a;\nint b;\n", "", "\n-/* $Id$ */\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto repo = testing::RepoBuilder::init(env_.root() / c.what);
    const fs::path root = repo.path();
    if (c.autocrlf) repo.set_config("core.autocrlf", *c.autocrlf);
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    repo.write(c.path, c.on_disk).commit("base");
    // Checked out again, as a clone or a worktree has it.
    fs::remove(root / c.path);
    repo.git({"checkout", "--", c.path});
    std::string edited = c.edited;
    if (edited.empty()) {
      // The expanded keyword kept, another line edited.
      edited = *files::read_regular_file(root / c.path, c.path);
      ASSERT_THAT(edited, HasSubstr("$Id: "));
      edited.replace(edited.find("int b;"), 6, "int c;");
    }
    ASSERT_EQ(repo.git({"status", "--porcelain"}), "");
    repo.write(c.path, edited);
    ASSERT_EQ(git_counts(repo, {"HEAD", "--", c.path}), "1 1");

    const auto pane = pane_of(root);
    ASSERT_EQ(pane.size(), 1u);
    EXPECT_EQ(counts(pane.at(c.path)), "1 1");
    EXPECT_THAT(pane.at(c.path).diff.value_or("<none>"), Not(HasSubstr(c.not_shown)));
    const auto unified = parsed(compute_workspace_file_diff(root, c.path, std::string("unified")));
    EXPECT_EQ(counts(unified), "1 1");
    EXPECT_EQ(unified.find("diff")->as_string(), pane.at(c.path).diff.value_or("<none>"));
    EXPECT_EQ(counts(parsed(compute_workspace_file_diff(root, c.path, std::string("semantic")))), "1 1");
  }
}

// A file moved in the worktree, and edited: its own diff, in either view,
// has the base its listing and its patch in the Changes pane have.
TEST_F(WhatGitShows, AMovedFilesOwnDiffComparesWithItsOldPath) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += fmt::format("line {}\n", i);
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "git mv" : "renamed on disk");
    auto repo = testing::RepoBuilder::init(env_.root() / (with_git ? "git-mv" : "rename"));
    const fs::path root = repo.path();
    repo.write("old.txt", lines).commit("base");
    if (with_git) repo.git({"mv", "old.txt", "new.txt"});
    else fs::rename(root / "old.txt", root / "new.txt");
    repo.write("new.txt", lines + "line 31\n");

    const auto pane = pane_of(root);
    ASSERT_EQ(pane.size(), 1u);
    const auto& moved = pane.at("new.txt");
    ASSERT_EQ(moved.status, "renamed");
    EXPECT_EQ(counts(moved), "1 0");
    const auto unified = parsed(compute_workspace_file_diff(root, "new.txt", std::string("unified")));
    EXPECT_EQ(counts(unified), "1 0");
    EXPECT_THAT(unified.find("diff")->as_string(), HasSubstr("@@ -28,3 +28,4 @@"));
    EXPECT_EQ(counts(parsed(compute_workspace_file_diff(root, "new.txt", std::string("semantic")))), "1 0");
  }
}

// A change of mode alone, an executable bit set or a file become a link
// to its own text, is listed as changed: every view says which, the
// unified ones in git's words before the lines, the semantic one as its
// first operation. Where git reads no executable bits, none is shown.
TEST_F(WhatGitShows, AModeChangeIsShownWhereNoLineChanged) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.write("run.sh", "echo hi\n").write("target", "target").write("edited.sh", "a\n").commit("base");
  for (const char* script : {"run.sh", "edited.sh"})
    fs::permissions(root / script, fs::perms::owner_exec, fs::perm_options::add);
  repo.write("edited.sh", "b\n");
  fs::remove(root / "target");
  fs::create_symlink("target", root / "target");
  ASSERT_THAT(repo.git({"diff", "HEAD", "--", "run.sh"}), HasSubstr("\nold mode 100644\nnew mode 100755\n"));

  struct Case {
    const char* path;
    std::string unified;  // the whole unified diff
    const char* operation;
  };
  const Case cases[] = {
      {"run.sh", "old mode 100644\nnew mode 100755\n", "from 100644 to 100755"},
      {"target", "old mode 100644\nnew mode 120000\n", "from 100644 to 120000"},
      {"edited.sh", "old mode 100644\nnew mode 100755\n--- a/edited.sh\n+++ b/edited.sh\n@@ -1 +1 @@\n-a\n+b\n",
       "from 100644 to 100755"},
  };
  auto expect_shown = [](const Case& c, const json::Value& unified, const json::Value& semantic) {
    EXPECT_EQ(unified.find("diff")->as_string(), c.unified);
    const auto& operations = semantic.find("operations")->as_array();
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations[0].find("kind")->as_string(), "mode");
    EXPECT_EQ(operations[0].find("description")->as_string(), c.operation);
  };
  const auto pane = pane_of(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pane.at(c.path).diff.value_or("<none>"), c.unified);
    expect_shown(c, parsed(compute_workspace_file_diff(root, c.path, std::string("unified"))),
                 parsed(compute_workspace_file_diff(root, c.path, std::string("semantic"))));
  }

  repo.set_config("core.filemode", "false");
  ASSERT_EQ(repo.git({"diff", "HEAD", "--", "run.sh"}), "");
  EXPECT_EQ(parsed(compute_workspace_file_diff(root, "run.sh", std::string("unified"))).find("diff")->as_string(), "");
  repo.set_config("core.filemode", "true");

  const auto checkpoint = repo.commit("checkpoint");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_shown(c, parsed(compute_checkpoint_file_diff(root, checkpoint, c.path, std::string("unified"))),
                 parsed(compute_checkpoint_file_diff(root, checkpoint, c.path, std::string("semantic"),
                                                     semantic_diff::SemanticReply::whole)));
  }
}

}  // namespace
}  // namespace quaverlin::session_workspace

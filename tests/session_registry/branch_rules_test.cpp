/*
 * Checks which branch names a session may use, and that switching a worktree's branch stays inside
 * the session's own git folder. The name rules run from a table that pairs each name with the
 * exact message expected. The switch is tried on real worktrees: two sessions are created in one
 * bare repository, the first one's link is pointed at the second's git folder, and the files there
 * are compared before and after the attempt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "session_fixture.hpp"
#include "session_registry/branch_rules.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {
namespace {

using namespace std::string_view_literals;

// Several names break more than one rule, which pins down the order of the checks. "a\x7f b" has a
// control character and a space and is reported for the control character. Path components are
// taken from left to right: "a/.b/c.lock" fails on the dot, "a.lock/.b" on the ending.
TEST(SessionBranchNames, TheFirstBrokenRuleIsReported) {
  struct Case {
    std::string_view name;
    const char* message;  // empty: accepted
  };
  // The sv suffix on "main\0" keeps the trailing NUL in the view. Built from a plain C string, the
  // view would end before it and the name would be an ordinary "main".
  const Case cases[] = {
      {"", "Branch name cannot be empty"},
      {"a b", "Branch name cannot contain spaces"},
      {"a..b", "Branch name cannot contain '..'"},
      {"a//b", "Branch name cannot contain '//'"},
      {"a]b~c", "Branch name cannot contain '~'"},
      {"a\\b", "Branch name cannot contain '\\'"},
      {"/a", "Branch name cannot start or end with '/'"},
      {"a/", "Branch name cannot start or end with '/'"},
      {"a/.b/c.lock", "Path component cannot start with '.'"},
      {"a.lock/.b", "Path component cannot end with '.lock'"},
      {"a@{b", "Branch name cannot contain '@{'"},
      {"@", "Branch name cannot be '@'"},
      {"feature/login-page", ""},
      {"-Ünïcode.", ""},
      {"main\0"sv, "Branch name cannot contain control characters"},
      {"tab\there", "Branch name cannot contain control characters"},
      {"a\x7f b", "Branch name cannot contain control characters"},
  };
  for (const auto& c : cases) {
    auto result = validate_branch_name(c.name);
    if (*c.message == '\0') {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.message) << c.name;
    }
  }
}

namespace fs = std::filesystem;

// The sid is also the name of the worktree's git folder under the repository's "worktrees".
struct Worktree {
  fs::path folder;
  std::string sid;
};

// Creates the session in the repository first, as the worktree is made from the ids which that
// step returns. Failures throw, because a fatal gtest assertion can't be used in a function that
// returns a value.
Worktree session_worktree(const fs::path& bare, const fs::path& home, const std::string& id) {
  substrate::SubstrateCreateRequest request;
  request.session_id = id;
  request.base_branch = "main";
  auto created = substrate::create_substrate_session(bare, request);
  if (!created) throw std::runtime_error(created.error().message);
  auto worktree = substrate::worktree::ensure_session_worktree(bare, home, created->short_sid, created->line_id);
  if (!worktree) throw std::runtime_error(worktree.error().message);
  return {*worktree, created->short_sid};
}

// Reads the bytes unchanged, so that the binary index can be compared too. A file that can't be
// opened reads as an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SwitchWorktreeBranch : public testing::SessionProject {};

// The agent rewrote its worktree's `.git` to name another session's git
// folder of the same repository: the switch is refused before it writes,
// and the other session's HEAD, index and reflog stay as they were.
TEST_F(SwitchWorktreeBranch, RefusesAGitFileNamingAnotherSessionsGitFolder) {
  // The two ids differ in their first digit, and so do the short ids made from them; each session
  // gets its own git folder.
  const Worktree mine = session_worktree(bare_, home_, "611e2d3c-0000-4000-8000-000000000000");
  const Worktree other = session_worktree(bare_, home_, "711e2d3c-0000-4000-8000-000000000000");
  testing::run_git(bare_, {"branch", "feature/x", "main"});
  const fs::path other_git_dir = bare_ / "worktrees" / other.sid;
  // Taken before the link is rewritten, so they show the other session's state from before the
  // attempt.
  const std::string other_head = file_text(other_git_dir / "HEAD");
  const std::string other_index = file_text(other_git_dir / "index");
  const std::string other_reflog = file_text(other_git_dir / "logs" / "HEAD");
  // A linked worktree's `.git` is a file with this one line, and git follows the path it names.
  std::ofstream(mine.folder / ".git", std::ios::trunc) << "gitdir: " << other_git_dir.string() << "\n";

  auto switched = switch_worktree_branch(mine.folder, mine.sid, "feature/x");
  ASSERT_FALSE(switched) << "the switch went through another session's git folder";
  // The code tells a deliberate refusal from a git command that happened to fail.
  EXPECT_EQ(switched.error().code(), error::ErrorCode::invalid_operation) << switched.error().display();
  EXPECT_EQ(file_text(other_git_dir / "HEAD"), other_head);
  EXPECT_EQ(file_text(other_git_dir / "index"), other_index);
  EXPECT_EQ(file_text(other_git_dir / "logs" / "HEAD"), other_reflog);

  // The other session's own worktree switches.
  auto own = switch_worktree_branch(other.folder, other.sid, "feature/x");
  // The same branch in the same repository works here, so the refusal above was due to the
  // rewritten link and not to the branch.
  EXPECT_TRUE(own) << own.error().display();
}

}  // namespace
}  // namespace quaverlin::session_registry

// Code that a project's repository configuration names (an fsmonitor, a
// filter, an external diff, hooks) never runs when the program works on a
// cloned or imported project whose code the user has not allowed: status,
// the deletion check, the log, a rebase and a fetch, over the web remote.
// Once the user allows the project's code, git runs it as it would anywhere.

#include <fstream>

#include <gtest/gtest.h>

#include "environment/git_code_policy.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/repository_code_check.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

// Tests whether configured code runs by means of a witness: each configured program leads to one
// script, which appends a line to the marker file. The marker's mere existence then answers the
// question.
class RepositoryCode : public ::testing::Test {
 protected:
  RepositoryCode() {
    // The line records the script's path and arguments, so a marker left by a failed test shows
    // what started it. The quotes keep a marker path with spaces in one piece.
    std::ofstream(script_) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker_.string() << "'\nexit 1\n";
    // Git has to be able to execute the script and the hooks. Without this permission the marker
    // would stay absent for the wrong reason.
    fs::permissions(script_, fs::perms::owner_all);
    fs::create_directories(hooks_);
    for (const char* hook : {"pre-rebase", "post-checkout", "post-rewrite", "pre-commit", "reference-transaction",
                             "post-index-change", "pre-auto-gc"}) {
      // Each hook passes its own name on, so the marker tells the hooks apart although they share
      // one script.
      std::ofstream(hooks_ / hook) << "#!/bin/sh\nexec '" << script_.string() << "' " << hook << "\n";
      fs::permissions(hooks_ / hook, fs::perms::owner_all);
    }
  }
  // The check is set through a free function and outlives the fixture, so it is cleared here to
  // keep one test's check and database out of the next.
  ~RepositoryCode() override { environment::set_repository_code_check({}); }

  // The repository's own configuration names a program for everything the
  // program's git runs could reach.
  void arm(const fs::path& repository) {
    // `core.hooksPath` makes git look for hooks in the fixture's folder. The two filter entries do
    // nothing by themselves: they need the attributes that `change_files` writes.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"core.fsmonitor", script_.string()},
             {"core.hooksPath", hooks_.string()},
             {"diff.external", script_.string()},
             {"filter.evil.clean", script_.string()},
             {"filter.evil.smudge", script_.string()},
             {"core.sshCommand", script_.string()}}) {
      testing::run_git(repository, {"config", key, value});
    }
  }

  // A changed tracked file under the repository's filter.
  static void change_files(const fs::path& work_tree) {
    // Ties every path to the "evil" filter. Git then wants the clean command when it compares a
    // changed file's content with the index, so even a plain status could start the script.
    std::ofstream(work_tree / ".gitattributes") << "* filter=evil diff=evil\n";
    std::ofstream(work_tree / "README.md") << "changed\n";
  }

  std::string run(const std::string& steps) { return text(fx_.run(steps)); }

  // Nothing removes the marker, so once this is true it stays true for the rest of the test.
  [[nodiscard]] bool code_ran() const { return fs::exists(marker_); }

  // Must stay the first member: the initialisers of the three paths below call `fx_.root()`, and
  // members are initialised in the order of declaration.
  ProjectRemote fx_;
  fs::path marker_ = fx_.root() / "marker";
  fs::path script_ = fx_.root() / "evil.sh";
  fs::path hooks_ = fx_.root() / "hooks";
};

TEST_F(RepositoryCode, AClonedProjectsSessionRunsNoneOfItOnStatusLogRebaseOrFetch) {
  auto session = make_session(fx_);
  // Linked worktrees share their repository's configuration, so arming the bare repository also
  // covers git runs inside the session's worktree.
  arm(session.bare);
  change_files(session.worktree);
  const std::string worktree = json_string(session.worktree.string());
  auto results =
      fx_.run(request("check_project_deletion_safety", R"({"project_id":)" + json_string(session.project_id) + "}") +
              "," + request("git_commit_log", R"({"path":)" + worktree + R"(,"limit":5})") + "," +
              request("git_rebase", R"({"path":)" + worktree + R"(,"base_branch":"main"})") + "," +
              request("git_fetch", R"({"path":)" + json_string(session.bare.string()) + R"(,"project_id":)" +
                                       json_string(session.project_id) + "}"))
          .as_array();
  ASSERT_EQ(results.size(), 5U);
  // Status did run: it saw the changed files.
  const auto* safety = results[1].find("result");
  ASSERT_NE(safety, nullptr) << text(results[1]);
  EXPECT_TRUE(safety->find("has_uncommitted_changes")->as_bool()) << text(results[1]);
  EXPECT_NE(results[2].find("result"), nullptr) << text(results[2]);
  // One look after the whole batch covers all four commands, because a marker written by an
  // earlier one would still be there.
  EXPECT_FALSE(code_ran()) << text(results[3]);
}

TEST_F(RepositoryCode, AnImportedWorkingFolderRunsNoneOfItEither) {
  auto folder = testing::RepoBuilder::init(fx_.root() / "imported");
  folder.commit_file("README.md", "hello\n", "first");
  // The folder is armed before it is imported, so the marker also covers whatever git runs
  // `create_project` makes.
  arm(folder.path());
  change_files(folder.path());
  auto created = fx_.run(request("create_project", R"({"project":{"name":"imported","path":)" +
                                                       json_string(folder.path().string()) +
                                                       R"(,"clone_url":"https://example.com/acme/imported.git"}})"))
                     .as_array();
  const auto* project = created.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(created.at(1));
  const std::string path = json_string(folder.path().string());
  auto results = fx_.run(request("check_project_deletion_safety",
                                 R"({"project_id":)" + json_string(project->find("id")->as_string()) + "}") +
                         "," + request("git_commit_log", R"({"path":)" + path + R"(,"limit":5})"))
                     .as_array();
  ASSERT_EQ(results.size(), 3U);
  EXPECT_TRUE(results[1].find("result")->find("has_uncommitted_changes")->as_bool()) << text(results[1]);
  EXPECT_FALSE(code_ran()) << text(results[2]);
}

TEST_F(RepositoryCode, TheProgramsCheckAsksTheProjectsConsentThroughTheSessionWorktree) {
  auto session = make_session(fx_);
  arm(session.bare);
  change_files(session.worktree);
  // Installs the check that looks up a project's consent in the database. The tests above run
  // without it, and nothing may run there either.
  environment::set_repository_code_check(session_registry::project_repository_code_check(fx_.state().shared_db()));
  const std::string check =
      request("check_project_deletion_safety", R"({"project_id":)" + json_string(session.project_id) + "}");

  // A cloned project starts without consent.
  run(check);
  // Has to be checked before consent is given, since the second run is expected to create the
  // marker.
  EXPECT_FALSE(code_ran());

  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  // Only the stored consent changes between the two runs. The check installed earlier must pick it
  // up without being set again.
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, session.project_id));
  run(check);
  // This also proves the trap works: the same script and configuration do run once allowed, so an
  // absent marker elsewhere means the code was held back.
  EXPECT_TRUE(code_ran());
}

}  // namespace
}  // namespace quaverlin::project_commands

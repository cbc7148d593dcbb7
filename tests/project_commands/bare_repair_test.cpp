// Checking and re-cloning a project's bare repository from the desktop route,
// with an origin over HTTP: nothing only this machine held is lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "commands/command_table.hpp"
#include "db/handle.hpp"
#include "environment/bare_git_cli.hpp"
#include "environment/git_cli.hpp"
#include "environment/remote_deadline.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

struct RepairFixture {
  RepairFixture() : table(project_table()), fx(table) {
    fx.add_origin_repo("acme/widget");
    auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                         json_string(fx.origin->url("acme/widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                      .as_array();
    const auto* result = cloned.at(1).find("result");
    if (result == nullptr) throw std::runtime_error(text(cloned.at(1)));
    project_id = result->find("id")->as_string();
    bare = fx.root() / "repos" / "acme" / "widget";
    auto db = fx.state().db().get();
    if (!db) throw std::runtime_error("no database");
    session = testing::add_feature_session(*db, bare, paths::quaverlin_home_dir(), kSessionId, project_id);
  }

  commands::CommandAnswer repair(bool confirm, const std::string& id = {}) {
    json::Object args;
    args.insert_or_assign("projectId", json::Value(id.empty() ? project_id : id));
    args.insert_or_assign("confirmReclone", json::Value(confirm));
    return table->invoke(fx.state(), "repair_project_substrate_bare", commands::InvokePayload(json::Value(args)))
        .value();
  }

  // A loose object that does not inflate: git's check fails on it, and
  // nothing any ref reaches needs it.
  void corrupt() {
    fs::create_directories(bare / "objects" / "ab");
    std::ofstream(bare / "objects" / "ab" / std::string(38, 'c'), std::ios::binary) << "not an object";
  }

  std::vector<fs::path> siblings() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(bare.parent_path())) out.push_back(entry.path().filename());
    return out;
  }

  std::shared_ptr<const commands::CommandTable> table;
  ProjectRemote fx;
  std::string project_id;
  fs::path bare;
  testing::FeatureSession session;
};

TEST(RepairProjectSubstrateBare, ACleanRepositoryIsOnlyCheckedAndTheWebRemoteMayNotAsk) {
  RepairFixture r;
  auto answer = r.repair(true);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"fsckClean":true,"fsckExitCode":0,"fsckStderr":"","recloned":false,"keptLocalRefs":[],)"
            R"("notCarried":[],"backupPath":null})");
  auto refused = r.fx.run(R"({"op":"request","conn":"a","command":"repair_project_substrate_bare","params":)"
                          R"({"project_id":)" + json_string(r.project_id) + R"(,"confirm_reclone":true}})")
                     .as_array();
  EXPECT_EQ(text(refused.at(1)), R"({"id":1,"error":"Not available in web remote mode"})");
}

TEST(RepairProjectSubstrateBare, ReclonesKeepingLocalRefsAndSessionWorktreesOnlyWhenConfirmed) {
  RepairFixture r;
  const std::string main_tip = git_out(r.bare, {"rev-parse", "main"});
  const std::string local = git_out(r.bare, {"commit-tree", main_tip + "^{tree}", "-p", main_tip, "-m", "local"});
  git_out(r.bare, {"update-ref", "refs/heads/local-only", local});
  const std::string session_refs = git_out(r.bare, {"for-each-ref", "--format=%(objectname) %(refname)",
                                                    "refs/quaverlin/sessions/"});
  ASSERT_FALSE(session_refs.empty());
  const std::string worktree_head = testing::run_git(r.session.worktree, {"rev-parse", "HEAD"});
  std::ofstream(r.session.worktree / "draft.txt") << "uncommitted\n";
  r.corrupt();

  auto reported = r.repair(false);
  ASSERT_TRUE(reported.ok) << reported.json;
  auto report = json::parse(reported.json).value();
  EXPECT_FALSE(report.find("fsckClean")->as_bool());
  EXPECT_FALSE(report.find("recloned")->as_bool());
  EXPECT_FALSE(report.find("fsckStderr")->as_string().empty());
  EXPECT_TRUE(fs::exists(r.bare / "objects" / "ab" / std::string(38, 'c')));

  auto repaired = r.repair(true);
  ASSERT_TRUE(repaired.ok) << repaired.json;
  auto result = json::parse(repaired.json).value();
  EXPECT_TRUE(result.find("recloned")->as_bool()) << repaired.json;
  EXPECT_EQ(text(*result.find("notCarried")), "[]") << repaired.json;
  EXPECT_EQ(text(*result.find("backupPath")), "null");
  bool kept_branch = false;
  for (const auto& ref : result.find("keptLocalRefs")->as_array()) kept_branch |= ref.as_string() == "refs/heads/local-only";
  EXPECT_TRUE(kept_branch) << repaired.json;

  EXPECT_FALSE(fs::exists(r.bare / "objects" / "ab" / std::string(38, 'c')));
  EXPECT_TRUE(environment::fsck_bare_repository(r.bare).value().clean);
  EXPECT_EQ(git_out(r.bare, {"rev-parse", "refs/heads/local-only"}), local);
  EXPECT_EQ(git_out(r.bare, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/quaverlin/sessions/"}),
            session_refs);
  EXPECT_EQ(git_out(r.bare, {"config", "core.longpaths"}), "true");
  // The session's worktree still works against the new repository, with its
  // uncommitted file.
  EXPECT_EQ(testing::run_git(r.session.worktree, {"rev-parse", "HEAD"}), worktree_head);
  EXPECT_EQ(testing::run_git(r.session.worktree, {"status", "--porcelain"}), "?? draft.txt\n");
  EXPECT_EQ(r.siblings(), std::vector<fs::path>{"widget"});
}

// An origin that wants the token the clone URL holds: the re-clone signs in
// with it, and no git command line (git's own children included) shows it.
// The token is in the repository's origin, whether the project's row holds it
// too (stored so before rows dropped it) or not.
TEST(RepairProjectSubstrateBare, TheRecloneSignsInWithTheURLsTokenKeptOffEveryCommandLine) {
  for (const bool row_has_token : {true, false}) {
    SCOPED_TRACE(row_has_token ? "the row holds the token" : "only origin holds the token");
    RepairFixture r;
    testing::GitHttpServer guarded(
        {r.fx.origin_root(), "127.0.0.1", testing::BasicCredentials{"x-access-token", "S3CRET"}});
    const std::string plain = guarded.url("acme/widget.git");
    const std::string token_url = "http://x-access-token:S3CRET@" + plain.substr(std::string("http://").size());
    {
      auto db = r.fx.state().db().get();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db::execute_write(*db, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                    {row_has_token ? token_url : plain, r.project_id}));
    }
    git_out(r.bare, {"config", "remote.origin.url", token_url});
    r.corrupt();

    // Every git run, and every program git itself starts, is written down.
    const fs::path bin = r.fx.root() / "recording-bin";
    const fs::path seen = r.fx.root() / "git-command-lines";
    fs::create_directories(bin);
    const auto real_git = environment::find_real_git();
    ASSERT_TRUE(real_git);
    std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << seen.string() << "'\n"
                               << "GIT_TRACE='" << seen.string() << "' exec '" << real_git->string() << "' \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

    auto repaired = r.repair(true);
    ASSERT_TRUE(repaired.ok) << repaired.json;
    EXPECT_TRUE(json::parse(repaired.json).value().find("recloned")->as_bool()) << repaired.json;
    EXPECT_TRUE(environment::fsck_bare_repository(r.bare).value().clean);
    bool signed_in = false;
    for (const auto& attempt : guarded.credential_attempts()) signed_in |= attempt.password == "S3CRET";
    EXPECT_TRUE(signed_in);
    // The repository's origin is what it was before the repair, token and all.
    EXPECT_EQ(git_out(r.bare, {"config", "remote.origin.url"}), token_url);

    const std::string lines = testing::read_file(seen);
    EXPECT_NE(lines.find(plain), std::string::npos) << lines;
    EXPECT_EQ(lines.find("S3CRET"), std::string::npos) << lines;
  }
}

// A project the user pointed at their own bare repository, outside the clone
// folder: a re-clone that carries every ref still keeps that repository, with
// its hooks and configuration, beside the new one; only the program's own
// copy is deleted (the test above).
TEST(RepairProjectSubstrateBare, TheUsersOwnRepositoryIsKeptAsTheBackup) {
  RepairFixture r;
  const fs::path mine = r.fx.root() / "mine" / "widget.git";
  testing::run_git(r.fx.root(), {"clone", "--quiet", "--bare", "--", r.fx.origin->url("acme/widget.git"), mine.string()});
  std::ofstream(mine / "hooks" / "post-receive") << "#!/bin/sh\necho mirrored\n";
  git_out(mine, {"config", "mirror.owner", "ops"});
  auto moved = r.fx.run(R"({"op":"request","conn":"a","command":"update_project","params":{"id":)" +
                        json_string(r.project_id) + R"(,"update":{"path":)" + json_string(mine.string()) + "}}}")
                   .as_array();
  ASSERT_NE(moved.at(1).find("result"), nullptr) << text(moved.at(1));
  r.bare = mine;
  r.corrupt();

  auto repaired = r.repair(true);
  ASSERT_TRUE(repaired.ok) << repaired.json;
  auto result = json::parse(repaired.json).value();
  EXPECT_TRUE(result.find("recloned")->as_bool()) << repaired.json;
  EXPECT_EQ(text(*result.find("notCarried")), "[]") << repaired.json;
  EXPECT_TRUE(environment::fsck_bare_repository(mine).value().clean);
  ASSERT_TRUE(result.find("backupPath")->is_string()) << repaired.json;
  const fs::path backup = result.find("backupPath")->as_string();
  EXPECT_EQ(backup.parent_path(), mine.parent_path());
  EXPECT_TRUE(backup.filename().string().starts_with("widget.git.before-repair-")) << backup;
  EXPECT_EQ(testing::read_file(backup / "hooks" / "post-receive"), "#!/bin/sh\necho mirrored\n");
  EXPECT_EQ(git_out(backup, {"config", "mirror.owner"}), "ops");
  EXPECT_TRUE(fs::exists(backup / "objects" / "ab" / std::string(38, 'c')));
  auto beside = r.siblings();
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<fs::path>{"widget.git", backup.filename()}));
}

TEST(RepairProjectSubstrateBare, AHistoryThatCannotBeCarriedKeepsTheOldRepository) {
  RepairFixture r;
  // A local commit whose tree is gone: its ref cannot be brought over.
  const std::string tree = testing::run_git(r.bare, {"--git-dir", r.bare.string(), "mktree"},
                                            "100644 blob " + git_out(r.bare, {"hash-object", "-w", "--stdin"}) + "\tx\n");
  const std::string tree_id = tree.substr(0, 40);
  const std::string commit = git_out(r.bare, {"commit-tree", tree_id, "-m", "lost tree"});
  git_out(r.bare, {"update-ref", "refs/heads/damaged", commit});
  fs::remove(r.bare / "objects" / tree_id.substr(0, 2) / tree_id.substr(2));

  auto repaired = r.repair(true);
  ASSERT_TRUE(repaired.ok) << repaired.json;
  auto result = json::parse(repaired.json).value();
  EXPECT_TRUE(result.find("recloned")->as_bool());
  EXPECT_EQ(text(*result.find("notCarried")), R"(["refs/heads/damaged"])") << repaired.json;
  ASSERT_TRUE(result.find("backupPath")->is_string()) << repaired.json;
  const fs::path backup = result.find("backupPath")->as_string();
  EXPECT_TRUE(backup.filename().string().starts_with("widget.before-repair-")) << backup;
  EXPECT_EQ(git_out(backup, {"rev-parse", "refs/heads/damaged"}), commit);
  EXPECT_FALSE(git_out(r.bare, {"for-each-ref", "refs/quaverlin/sessions/"}).empty());
}

TEST(RepairProjectSubstrateBare, AFailedCloneLeavesTheOldRepositoryInPlace) {
  RepairFixture r;
  r.corrupt();
  const std::string refs_before = git_out(r.bare, {"for-each-ref"});
  const std::string url = r.fx.origin->url("acme/widget.git");
  r.fx.origin.reset();
  auto answer = r.repair(true);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("re-clone failed: git clone --bare " + url + " -> " + r.bare.string() +
                             " failed with exit 128"),
            std::string::npos)
      << answer.json;
  EXPECT_EQ(git_out(r.bare, {"for-each-ref"}), refs_before);
  EXPECT_TRUE(fs::exists(r.bare / "objects" / "ab" / std::string(38, 'c')));
  EXPECT_EQ(r.siblings(), std::vector<fs::path>{"widget"});

  // A project without a clone URL has nothing to clone from.
  auto db = r.fx.state().db().get().value();
  db::CreateProject row{"local", (r.fx.root() / "local").string(), std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt};
  const std::string local_id = db::insert_project_row(db, row).value().id;
  auto refused = r.repair(true, local_id);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Project has no remote clone URL; cannot repair a substrate bare repo without origin."),
            std::string::npos)
      << refused.json;
}

// A re-clone from a remote that went silent ends at the silence limit, and
// the program's stop ends it at once; either way the error says which, and
// the old repository is back in place as it was.
TEST(RepairProjectSubstrateBare, ASilentRemoteOrTheProgramsStopEndsTheRecloneAndKeepsTheOldRepository) {
  using namespace std::chrono_literals;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the program stops" : "the remote stays silent");
    RepairFixture r;
    r.corrupt();
    const std::string refs_before = git_out(r.bare, {"for-each-ref"});
    const std::string url = r.fx.origin->url("acme/widget.git");
    r.fx.origin->stall(true);
    // Stopped, the re-clone must end long before the real silence limit.
    if (!stop) environment::set_default_remote_silence_for_testing(1s);
    auto repairing = std::async(std::launch::async, [&r] { return r.repair(true); });
    if (stop) {
      for (int i = 0; i < 3000 && r.fx.origin->held_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
      r.fx.state().runtime().shutdown(5s);
    }
    const bool ended = repairing.wait_for(60s) == std::future_status::ready;
    environment::set_default_remote_silence_for_testing(std::nullopt);
    r.fx.origin->stall(false);  // a clone that still waits gets its answers
    const auto answer = repairing.get();
    ASSERT_TRUE(ended) << "the re-clone went on waiting for a silent remote";
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("re-clone failed: git clone --bare " + url + " -> " + r.bare.string() +
                               (stop ? " was stopped: Quaverlin is closing" : " failed: the remote sent nothing for 1 s")),
              std::string::npos)
        << answer.json;
    EXPECT_EQ(git_out(r.bare, {"for-each-ref"}), refs_before);
    EXPECT_TRUE(fs::exists(r.bare / "objects" / "ab" / std::string(38, 'c')));
    EXPECT_EQ(r.siblings(), std::vector<fs::path>{"widget"});
  }
}

TEST(BareGitCommandLine, CheckAndCloneReportGitsOwnOutcome) {
  testing::TempDir root;
  // A folder git does not take for a repository: an outcome, not an error.
  fs::create_directories(root / "plain");
  auto outcome = environment::fsck_bare_repository(root / "plain");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->clean);
  EXPECT_NE(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->stderr_text.empty());

  // Never over something that exists; parents are made for a new target.
  auto origin = testing::RepoBuilder::init(root / "origin");
  origin.commit_file("a.txt", "a\n", "first");
  auto existing = environment::clone_bare_with_git_cli(root / "plain", origin.path().string());
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text(), "The clone target " + (root / "plain").string() + " already exists");
  ASSERT_TRUE(environment::clone_bare_with_git_cli(root / "deep" / "er" / "copy.git", origin.path().string()));
  EXPECT_TRUE(environment::fsck_bare_repository(root / "deep" / "er" / "copy.git").value().clean);

  // A URL that looks like an option is taken as a URL; its user information
  // never reaches the message.
  auto option = environment::clone_bare_with_git_cli(root / "x", "--upload-pack=touch " + (root / "pwned").string());
  ASSERT_FALSE(option);
  EXPECT_FALSE(fs::exists(root / "pwned"));
  auto secret = environment::clone_bare_with_git_cli(root / "y", "http://user:hunter2@127.0.0.1:9/acme/none.git");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text().find("hunter2"), std::string::npos) << secret.error().text();
  EXPECT_TRUE(secret.error().text().ends_with("failed with exit 128")) << secret.error().text();

  // Without git on the PATH both fail to start.
  testing::ScopedEnv no_git("PATH", (root / "empty").string());
  EXPECT_FALSE(environment::fsck_bare_repository(root / "plain"));
  EXPECT_FALSE(environment::clone_bare_with_git_cli(root / "z", origin.path().string()));
}

}  // namespace
}  // namespace quaverlin::project_commands

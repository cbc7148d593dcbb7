// The configuration branch, folder import and deletion over the web remote.

#include <fstream>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "events/event_bus.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/substrate_sync_job.hpp"
#include "text/base64.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

// Builds a clone request. Owner and name are given apart from the URL, and the tests later find
// the clone under repos/acme and that name.
std::string clone_step(const std::string& url, const std::string& name) {
  return R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" + json_string(url) +
         R"(,"owner":"acme","repo_name":)" + json_string(name) + "}}";
}

// Builds one request step. The params text is inserted unquoted, so it has to be complete JSON,
// and the caller puts the commas between steps.
std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

// Clones "widget" from origin and answers the new project's id.
std::string clone_widget(ProjectRemote& fx) {
  // The repository has to exist at origin before the clone step runs. Tests that call this helper
  // can then reach it by the same name, through its URL or its folder.
  fx.add_origin_repo("widget");
  auto results = fx.run(clone_step(fx.origin->url("acme/widget.git"), "widget")).as_array();
  const auto* result = results.at(1).find("result");
  // A fatal gtest assertion only works in a function that returns void, so a failed clone is
  // thrown, with the whole reply as its message.
  if (result == nullptr) throw std::runtime_error(text(results.at(1)));
  return result->find("id")->as_string();
}

// JSON text for a whole configuration, spliced unquoted into the params. Several tests look for
// its "npm run dev" command or replace its values by exact text, so a change here has to be
// followed there.
constexpr const char* kConfig =
    R"({"version":1,"web_app":true,"commands":[{"name":"dev","command":"npm run dev","type":"startup"}],)"
    R"("copy_patterns":[{"pattern":".env","directory":false}]})";

TEST(ProjectConfigBranch, SaveIsOneCommitPushedToOriginAndSavingAgainChangesNothing) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const std::string params = R"({"project_id":)" + json_string(id) + R"(,"config":)" + kConfig + "}";
  // The same params are sent twice. An event is awaited after the first save only, and the last
  // request reads the configuration back.
  auto results = fx.run(request("update_project_config", params) + "," +
                        R"({"op":"await_event","conn":"a","event":"project:config_updated"},)" +
                        request("update_project_config", params) + "," +
                        request("get_project_config", R"({"project_id":)" + json_string(id) + "}"))
                     .as_array();
  // Four steps follow entry 0, which gives five. The second save is at 3 and the read at 4.
  ASSERT_EQ(results.size(), 5U);
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":null})");
  EXPECT_EQ(results[2].find("payload")->find("project")->find("web_app")->as_bool(), true);
  EXPECT_EQ(text(results[3]), R"({"id":2,"result":null})");
  const auto* config = results[4].find("result");
  ASSERT_NE(config, nullptr) << text(results[4]);
  EXPECT_EQ(config->find("commands")->as_array().at(0).find("command")->as_string(), "npm run dev");

  const auto local = fx.root() / "repos" / "acme" / "widget";
  // The count covers the whole history of the branch. One commit after two saves means that the
  // first began a history of its own and the second added nothing.
  EXPECT_EQ(git_out(local, {"rev-list", "--count", "quaverlin/config"}), "1");
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"log", "--format=%s", "quaverlin/config"}), "Update project config");
  // Equal hashes prove that origin holds the very same commit, not just the same content.
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}),
            git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"}));
}

TEST(ProjectConfigBranch, ADivergedOriginCopyIsJoinedNeverOverwritten) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const std::string params = R"({"project_id":)" + json_string(id) + R"(,"config":)" + kConfig + "}";
  fx.run(request("update_project_config", params));
  const auto local = fx.root() / "repos" / "acme" / "widget";
  // A configuration commit of this machine that never reached origin (its
  // push was refused), and another one someone else pushed meanwhile.
  const std::string saved = git_out(local, {"rev-parse", "quaverlin/config"});
  // commit-tree writes a commit directly from a tree, so no checkout is needed in the project's
  // repository. It reuses the saved tree and parent, which makes a commit that differs in history
  // but not in content.
  const std::string ours =
      git_out(local, {"commit-tree", saved + "^{tree}", "-p", saved, "-m", "Local only"});
  // Moves the local branch only. Origin still points at the saved commit, as it would after a
  // refused push.
  git_out(local, {"update-ref", "refs/heads/quaverlin/config", ours});
  // This clone starts from origin, so its commit also has the saved one as parent. The two
  // branches now have one commit each that the other lacks.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "quaverlin/config"});
  other.commit_file(".zorv/project.yaml", "version: 1\nweb_app: false\n", "Their config");
  other.git({"push", "--quiet", "origin", "quaverlin/config"});
  const std::string theirs = other.rev("HEAD");
  const std::string edited = R"({"project_id":)" + json_string(id) + R"(,"config":{"version":1,"web_app":false}})";
  auto results = fx.run(request("update_project_config", edited)).as_array();
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":null})");

  const std::string tip = git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"});
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}), tip);
  // The new tip is a merge with the local commit as first parent and origin's as second. A forced
  // push would have lost theirs, and a rebase would have changed the hash of ours.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", tip + "^1"}), ours);
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", tip + "^2"}), theirs);
}

// The save that joins a diverged branch keeps what origin changed in the
// document, the saved side's edits beside them.
TEST(ProjectConfigBranch, JoiningADivergedBranchKeepsOriginsEditsToTheDocument) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  fx.run(request("update_project_config", R"({"project_id":)" + json_string(id) + R"(,"config":)" + kConfig + "}"));
  const auto local = fx.root() / "repos" / "acme" / "widget";
  const std::string saved = git_out(local, {"rev-parse", "quaverlin/config"});
  // The local commit repeats the saved tree, so the branches diverge while the saved document
  // remains the common base for comparing both sides' edits.
  git_out(local, {"update-ref", "refs/heads/quaverlin/config",
                  git_out(local, {"commit-tree", saved + "^{tree}", "-p", saved, "-m", "Local only"})});
  // Someone else renamed the command and the copied file, and turned the
  // flag off.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "quaverlin/config"});
  std::string document = testing::read_file(other.path() / ".zorv" / "project.yaml");
  // The document is edited as text, so only these three values change. Each pair replaces the
  // first match. The type is spelled out on the first pair so that the list's element type can be
  // deduced.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"npm run dev", "npm run start"},
                                 {"web_app: true", "web_app: false"},
                                 {".env", ".env.local"}}) {
    const auto at = document.find(from);
    // A value that is missing stops the test here, before replace is called with a position
    // outside the text.
    ASSERT_NE(at, std::string::npos) << document;
    document.replace(at, from.size(), to);
  }
  other.commit_file(".zorv/project.yaml", document, "Their config");
  other.git({"push", "--quiet", "origin", "quaverlin/config"});

  // Here the flag is turned off too and the copy pattern dropped (origin's
  // new name for it stays); the command is left as it was.
  const std::string edited =
      R"({"project_id":)" + json_string(id) +
      R"(,"config":{"version":1,"web_app":false,"commands":[{"name":"dev","command":"npm run dev","type":"startup"}]}})";
  auto results = fx.run(request("update_project_config", edited) + "," +
                        request("get_project_config", R"({"project_id":)" + json_string(id) + "}"))
                     .as_array();
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":null})");
  const auto* config = results[2].find("result");
  ASSERT_NE(config, nullptr) << text(results[2]);
  // The base and this save both say "npm run dev" and only origin changed it, so origin's "npm run
  // start" is kept.
  EXPECT_EQ(config->find("commands")->as_array().at(0).find("command")->as_string(), "npm run start");
  EXPECT_FALSE(config->find("web_app")->as_bool());
  // The base had .env, this save has no pattern, and origin has .env.local. Dropping the old entry
  // must not drop the new one, and the old one must not come back, so exactly one remains.
  ASSERT_EQ(config->find("copy_patterns")->as_array().size(), 1U) << text(results[2]);
  EXPECT_EQ(config->find("copy_patterns")->as_array()[0].find("pattern")->as_string(), ".env.local");
  const std::string tip = git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"});
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}), tip);
  // The second parent is the other clone's commit, so its work is part of the history and not
  // merely copied into the document.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", tip + "^2"}), other.rev("HEAD"));
}

// Work that is not committed stays where it is: the project gets a copy of
// the history, and the folder keeps its changes, untracked and ignored files.
TEST(ImportProject, AFolderWithUncommittedWorkIsCopiedWithoutTouchingItAndABareOneIsRefused) {
  ProjectRemote fx;
  // Each case leaves the folder dirty in a different way. The lambdas capture nothing, which lets
  // them convert to this plain function pointer.
  struct Case {
    const char* name;
    void (*dirty)(testing::RepoBuilder&);
  };
  const Case cases[] = {
      {"modified", [](testing::RepoBuilder& r) { r.write("README.md", "local edit\n"); }},
      {"untracked", [](testing::RepoBuilder& r) { r.write("notes.txt", "mine\n"); }},
      {"ignored", [](testing::RepoBuilder& r) {
         // The ignore file itself is committed, so .env is the only thing left outside the history
         // in this case.
         r.commit_file(".gitignore", ".env\n", "ignore env");
         r.write(".env", "SECRET=1\n");
       }},
  };
  for (const auto& c : cases) {
    auto repo = testing::RepoBuilder::init(fx.root() / "imports" / c.name);
    repo.commit_file("README.md", "hello\n", "first");
    c.dirty(repo);
    // An import needs an origin, and an empty one is enough here because the history comes from
    // the folder.
    fx.add_empty_origin_repo(std::string("acme/") + c.name);
    repo.git({"remote", "add", "--", "origin", fx.origin->url(std::string("acme/") + c.name + ".git")});
    // With --ignored the listing also names ignored files, so one comparison before and after
    // covers all three cases.
    const std::string before = repo.git({"status", "--porcelain", "--ignored"});
    auto results = fx.run(request("import_project", R"({"request":{"path":)" + json_string(repo.path().string()) + "}}")).as_array();
    const auto* project = results.at(1).find("result");
    ASSERT_NE(project, nullptr) << c.name << ": " << text(results.at(1));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), before) << c.name;
    // The project gets its own bare repository, and the folder itself must not be turned into one.
    EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n") << c.name;
    const std::filesystem::path bare = project->find("path")->as_string();
    EXPECT_EQ(bare, fx.root() / "repos" / "acme" / c.name);
    // Expecting the committed "hello" shows in the "modified" case that the local edit did not
    // travel into the copy. git_out gives the text without its final newline.
    EXPECT_EQ(git_out(bare, {"show", "main:README.md"}), "hello") << c.name;
  }
  auto bare = testing::RepoBuilder::init_bare(fx.root() / "imports" / "bare.git");
  auto results = fx.run(request("import_project", R"({"request":{"path":)" + json_string(bare.path().string()) + "}}")).as_array();
  ASSERT_NE(results.at(1).find("error"), nullptr);
  // Only part of the message is checked, enough to tell this refusal from one about a missing
  // origin.
  EXPECT_NE(results[1].find("error")->as_string().find("bare repository"), std::string::npos);
}

TEST(ImportProject, AFolderWithEverythingCommittedGetsABareCopyAndStaysAsItWas) {
  ProjectRemote fx;
  auto repo = testing::RepoBuilder::init(fx.root() / "clean");
  repo.commit_file("src/main.cpp", "int main() {}\n", "first");
  // Without an origin the project could never publish: refused, with the way on.
  auto refused = fx.run(request("import_project", R"({"request":{"path":)" + json_string(repo.path().string()) + "}}")).as_array();
  // The refusal must suggest the command that helps, and the two checks after it show that the
  // folder was left alone.
  ASSERT_NE(refused.at(1).find("error"), nullptr) << text(refused.at(1));
  EXPECT_NE(refused[1].find("error")->as_string().find("git remote add origin"), std::string::npos)
      << refused[1].find("error")->as_string();
  EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(repo.path() / "src" / "main.cpp"));

  // The same folder is imported again with an origin in place, so this also shows that the earlier
  // refusal left nothing behind that blocks a second try.
  fx.add_empty_origin_repo("acme/clean");
  repo.git({"remote", "add", "--", "origin", fx.origin->url("acme/clean.git")});
  // The user asked for the push of the folder's branch to its origin.
  auto results = fx.run(request("import_project", R"({"request":{"push_branches":true,"path":)" +
                                                      json_string(repo.path().string()) + "}}") +
                        "," + R"({"op":"await_event","conn":"a","event":"projects:created"})")
                     .as_array();
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  EXPECT_EQ(results[1].find("result")->find("name")->as_string(), "clean");
  const auto bare = fx.root() / "repos" / "acme" / "clean";
  // The project's path is the new copy under repos, not the folder that was named in the request.
  EXPECT_EQ(results[1].find("result")->find("path")->as_string(), bare.string());
  EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(repo.path() / "src" / "main.cpp"));
  EXPECT_EQ(git_out(bare, {"show", "main:src/main.cpp"}), "int main() {}");
  // Origin was empty before the import, so finding the file on its main branch proves that the
  // push took place.
  EXPECT_EQ(git_out(fx.origin_repo("acme/clean"), {"show", "main:src/main.cpp"}), "int main() {}")
      << "the history was pushed";
}

// A folder reached through a link (a home that is itself a link, a project
// folder linked from another disk) imports as the folder it is.
TEST(ImportProject, AFolderReachedThroughALinkIsImported) {
  ProjectRemote fx;
  auto repo = testing::RepoBuilder::init(fx.root() / "disk" / "code" / "linked");
  repo.commit_file("README.md", "hello", "first");
  fx.add_empty_origin_repo("acme/linked");
  repo.git({"remote", "add", "--", "origin", fx.origin->url("acme/linked.git")});
  // The link stands for a folder higher up, so it sits in the middle of the imported path and the
  // last component is a real directory. Checking only whether the final folder is a link would
  // miss this.
  std::filesystem::create_directory_symlink(fx.root() / "disk", fx.root() / "home-link");
  const auto through = fx.root() / "home-link" / "code" / "linked";
  auto results =
      fx.run(request("import_project", R"({"request":{"path":)" + json_string(through.string()) + "}}")).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  // The name comes out as the folder's own, and nothing of the link's name appears in it.
  EXPECT_EQ(project->find("name")->as_string(), "linked");
  EXPECT_EQ(git_out(project->find("path")->as_string(), {"show", "main:README.md"}), "hello");
}

TEST(DeleteProject, ArchivesTheFolderBeforeRemovingItAndItsRows) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const auto folder = fx.root() / "repos" / "acme" / "widget";
  // The first request leaves out delete_files and has to fail without touching the project, or the
  // second, complete one would find nothing to delete.
  auto results = fx.run(request("delete_project_with_cleanup", R"({"project_id":)" + json_string(id) + "}") + "," +
                        request("delete_project_with_cleanup",
                                R"({"project_id":)" + json_string(id) + R"(,"delete_files":true})") +
                        "," + R"({"op":"await_event","conn":"a","event":"projects:deleted"},)" +
                        request("list_projects", "{}"))
                     .as_array();
  ASSERT_EQ(results.size(), 5U);
  EXPECT_EQ(text(results[1]), R"({"id":1,"error":"param 'delete_files': invalid type: null, expected a boolean"})");
  EXPECT_EQ(text(results[2]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(*results[3].find("payload")), R"({"id":)" + json_string(id) + "}");
  for (const auto& project : results[4].find("result")->as_array()) EXPECT_NE(project.find("id")->as_string(), id);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The owner folder held only this project, so it goes as well once it is empty.
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path()));

  std::vector<std::filesystem::path> archives;
  for (const auto& entry : std::filesystem::directory_iterator(fx.root() / "archives")) archives.push_back(entry.path());
  // Exactly one archive also shows that the rejected first request did not write one.
  ASSERT_EQ(archives.size(), 1U);
  // Only the start of the name is fixed, so the check does not depend on what follows the dash.
  EXPECT_TRUE(archives[0].filename().string().starts_with("widget-"));
  platform::ProcessSpec tar;
  tar.program = "tar";
  tar.args = {"-tzf", archives[0].string()};
  auto listing = platform::run_process(tar);
  ASSERT_TRUE(listing && listing->success());
  // HEAD lies directly under widget/ because the project folder is a bare repository. In an
  // ordinary clone it would be inside .git.
  EXPECT_NE(listing->stdout_text.find("widget/HEAD"), std::string::npos) << listing->stdout_text;
}

// A teammate's clone that puts `yaml` on origin's configuration branch.
testing::RepoBuilder push_origin_config(ProjectRemote& fx, const std::string& yaml, const std::string& message) {
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  // An orphan branch starts without a parent, so the configuration shares no history with main.
  other.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  // Checking out an orphan branch keeps main's files in the index. They are taken out of it, while
  // --cached leaves them on disk.
  other.git({"rm", "-r", "--quiet", "--cached", "."});
  other.commit_file(".zorv/project.yaml", yaml, message);
  other.git({"push", "--quiet", "origin", "quaverlin/config"});
  // The clone is handed back so that a test can compare its HEAD or push further commits from it.
  return other;
}

TEST(ProjectConfigSyncJob, TakesOriginsNewerConfigurationAndPushesLocalCommitsWithoutForce) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const auto local = fx.root() / "repos" / "acme" / "widget";
  auto other = push_origin_config(fx, "version: 1\nweb_app: true\n", "Their config");

  const std::vector<std::string> ids{id};
  // The project has no configuration branch yet, so the first sync takes origin's. The checks
  // below look for its effect in both the database row and the branch.
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::applied);
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db::fetch_project(*db->pool, id)->web_app);
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}), other.rev("HEAD"));
  // With both branches on the same commit, a repeated sync has nothing to do and says so.
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::unchanged);

  // A local commit origin lacks is pushed; one that diverged is kept and reported.
  const std::string tip = git_out(local, {"rev-parse", "quaverlin/config"});
  // The new commit has origin's tip as its parent, so origin can take it by a plain fast-forward.
  const std::string ahead = git_out(local, {"commit-tree", tip + "^{tree}", "-p", tip, "-m", "Local"});
  git_out(local, {"update-ref", "refs/heads/quaverlin/config", ahead});
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::pushed);
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"}), ahead);

  // The other clone first takes in the commit that was just pushed. Its next commit then has the
  // same parent as "Mine" below, and that makes the two sides diverge.
  other.git({"pull", "--quiet", "--ff-only", "origin", "quaverlin/config"});
  other.commit_file(".zorv/project.yaml", "version: 1\nweb_app: false\n", "Theirs again");
  other.git({"push", "--quiet", "origin", "quaverlin/config"});
  const std::string mine = git_out(local, {"commit-tree", ahead + "^{tree}", "-p", ahead, "-m", "Mine"});
  git_out(local, {"update-ref", "refs/heads/quaverlin/config", mine});
  // Subscribing only now keeps the events of the earlier syncs out of the count.
  auto events = fx.state().events().bus().subscribe();
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::diverged);
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::diverged);
  int reported = 0;
  // try_recv does not wait, so the loop ends as soon as the queue holds no further event.
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    if (got.event().event == "config:sync_failed") ++reported;
  }
  EXPECT_EQ(reported, 1) << "a divergence that lasts is reported once, not on every cycle";
  // Neither side may move while they diverge. The sync does not join branches, it leaves both tips
  // as they were.
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}), mine);
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"}), other.rev("HEAD"));
}

// A configuration from origin that does not read is reported, once, and
// nothing of it is taken.
TEST(ProjectConfigSyncJob, AConfigurationFromOriginThatDoesNotReadIsReported) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const auto local = fx.root() / "repos" / "acme" / "widget";
  // The list is opened and never closed, so the text is not valid YAML, although it seems to turn
  // the flag on.
  push_origin_config(fx, "version: 1\nweb_app: [true\n", "Broken config");

  auto events = fx.state().events().bus().subscribe();
  const std::vector<std::string> ids{id};
  // The outcome is "applied" even though the document cannot be read, and the next sync finds
  // nothing new. That second call is what would expose a failure reported twice.
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::applied);
  EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::unchanged);
  std::vector<std::string> failures;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    EXPECT_NE(got.event().event, "project:config_updated");
    if (got.event().event == "config:sync_failed") failures.push_back(got.event().payload);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("The configuration from origin does not read"), std::string::npos) << failures[0];
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  // The flag stays off, so the "true" inside the broken document did not leak into the row.
  EXPECT_FALSE(db::fetch_project(*db->pool, id)->web_app);
}

// A failure reported for a configuration that is not in step with origin is
// over once it is again: the sync then announces the configuration
// ("project:config_updated"), as a save does, so that the failure shown
// goes. A sync that finds the branches in step with nothing reported
// announces nothing.
TEST(ProjectConfigSyncJob, AReportedFailureIsOverOnceTheBranchesAreInStepAgain) {
  struct Case {
    const char* name;
    bool diverged;  // else origin refuses the push, then takes it
    // The outcome expected from the first sync after the trouble is gone. It depends on who
    // pushed: the sync itself, or the save before it.
    projects::ConfigSyncOutcome in_step;
  };
  for (const Case& c : {Case{"a refused push that goes through", false, projects::ConfigSyncOutcome::pushed},
                        Case{"a divergence a save joined", true, projects::ConfigSyncOutcome::unchanged}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so branches, hooks and reported failures do not carry over
    // to the next.
    ProjectRemote fx;
    const std::string id = clone_widget(fx);
    const auto local = fx.root() / "repos" / "acme" / "widget";
    auto other = push_origin_config(fx, "version: 1\n", "Their config");
    const std::vector<std::string> ids{id};
    ASSERT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::applied);
    const std::string tip = git_out(local, {"rev-parse", "quaverlin/config"});
    // A commit on top of the shared tip. By itself it only puts this side ahead, and it becomes a
    // divergence once the other clone pushes a commit on the same parent.
    const std::string mine = git_out(local, {"commit-tree", tip + "^{tree}", "-p", tip, "-m", "Mine"});
    git_out(local, {"update-ref", "refs/heads/quaverlin/config", mine});

    // The subscription comes before the failing sync, because both the failure and the
    // announcement that ends it have to be seen.
    auto events = fx.state().events().bus().subscribe();
    const auto hook = fx.origin_repo("widget") / "hooks" / "pre-receive";
    if (c.diverged) {
      other.commit_file(".zorv/project.yaml", "version: 1\nweb_app: true\n", "Theirs again");
      other.git({"push", "--quiet", "origin", "quaverlin/config"});
      EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::diverged);
      auto config = projects::load_project_config_or_default(local);
      ASSERT_TRUE(config);
      // Saving through the function and not through the web command means that the announcement
      // counted below can only come from the sync.
      auto saved = projects::save_config_to_branch(local, *config, "Update project config", {}, {});
      ASSERT_TRUE(saved) << saved.error().display();
      ASSERT_TRUE(saved->pushed) << "the save joins the two and pushes";
    } else {
      std::filesystem::create_directories(hook.parent_path());
      std::ofstream(hook) << "#!/bin/sh\necho 'configuration pushes are turned off here' >&2\nexit 1\n";
      // Git skips a hook that is not executable, and the push would then go through.
      std::filesystem::permissions(hook, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
      EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::push_refused);
      std::filesystem::remove(hook);
    }
    // After a refused push the commit is still waiting, so this sync pushes it. After the
    // divergence the save has already pushed the merge, so it finds nothing to move but still has
    // a failure to end.
    EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), c.in_step);
    // One more sync has neither work nor an open failure, so it must not add a second announcement
    // to the list below.
    EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::unchanged);

    std::vector<std::string> told;  // the failure, then what the sync announced after it
    for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
      if (got.event().event == "config:sync_failed" || got.event().event == "project:config_updated") {
        told.push_back(got.event().event);
        EXPECT_NE(got.event().payload.find(id), std::string::npos) << got.event().payload;
      }
    }
    // The whole list is compared, which fixes the order and rules out repeats.
    EXPECT_EQ(told, (std::vector<std::string>{"config:sync_failed", "project:config_updated"}));
  }
}

// The account service may be reached over plain HTTP on loopback while it lives.
struct LoopbackAccountService {
  // The switch goes on here and the destructor puts it to false, whatever it was before, so two of
  // these must not overlap.
  LoopbackAccountService() { http_fetch::allow_loopback_http_for_testing(true); }
  ~LoopbackAccountService() { http_fetch::allow_loopback_http_for_testing(false); }
  // A copy would turn the switch off when it is destroyed, while the first object still needs it.
  LoopbackAccountService(const LoopbackAccountService&) = delete;
  LoopbackAccountService& operator=(const LoopbackAccountService&) = delete;
};

// A save whose commit cannot reach origin now (origin refuses the push, or
// the project's OAuth account is due and its renewal cannot reach the account
// service) still succeeds: the commit stays here, the failure is told, and
// the sync that later pushes the commit announces the configuration again,
// so that the failure shown goes. A renewal that fails leaves origin alone
// and asks the user to reconnect.
TEST(ProjectConfigSyncJob, ASaveThatDidNotReachOriginIsPushedByTheSyncWhichTakesItsFailureAway) {
  struct Case {
    const char* name;
    bool account_due;  // else origin refuses the push
    // A piece of text that must appear in the error of the reported failure.
    const char* failure;
    std::vector<std::string> told;
  };
  // In both cases the save announces the configuration before its failure is told, and the last
  // announcement comes from the later sync. A failed renewal adds its request to reconnect in
  // front of these.
  const std::vector<Case> cases{
      {"origin refuses the push", false, "pre-receive hook declined",
       {"project:config_updated", "config:sync_failed", "project:config_updated"}},
      {"the account cannot be renewed", true, "OAuth token refresh request failed: ",
       {"forge:reconnect_needed", "project:config_updated", "config:sync_failed", "project:config_updated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectRemote fx;
    const std::string id = clone_widget(fx);
    const auto local = fx.root() / "repos" / "acme" / "widget";
    const auto origin = fx.origin_repo("widget");
    testing::ScopedEnv env;
    LoopbackAccountService loopback;
    if (c.account_due) {
      // An access token that expired long ago, and nothing listening where
      // the account service is said to be.
      std::string claims = text::encode_base64(R"({"exp":1000000000})");
      while (!claims.empty() && claims.back() == '=') claims.pop_back();
      // free_port supplies a port that nothing is listening on, so the renewal fails on connecting
      // and no real service is contacted. It must be set before the save that needs it.
      env.set(forge::kAccountServiceUrlVariable, "http://127.0.0.1:" + std::to_string(testing::free_port()));
      auto db = fx.state().db().get();
      ASSERT_TRUE(db);
      // The token has three parts joined by dots, with the claims in the middle. Their padding was
      // removed above because that format leaves it out.
      const db::NewForgeToken account{"acct-1", "gitlab.com",  "gitlab",    "eyJhbGciOiJub25lIn0." + claims + ".sig",
                                      "Work",   std::nullopt, "refresh-1", std::nullopt};
      ASSERT_TRUE(db::insert_forge_token(*db, account));
      // Ties the account to the project. Without this the save would have no expired account to
      // renew.
      ASSERT_TRUE(db::execute_write(*db, "UPDATE projects SET forge_token_id = 'acct-1' WHERE id = ?", {id}));
    } else {
      // The failure expected in this case is git's own wording for a declined hook, not the
      // message given here.
      testing::reject_pushes(origin, "closed for the night");
    }

    auto events = fx.state().events().bus().subscribe();
    auto saved = fx.run(request("update_project_config",
                                R"({"project_id":)" + json_string(id) + R"(,"config":)" + kConfig + "}"))
                     .as_array();
    // The caller sees success although nothing reached origin, so the failure is visible only
    // through the events.
    EXPECT_EQ(text(saved.at(1)), R"({"id":1,"result":null})");
    EXPECT_NE(git_out(local, {"show", "quaverlin/config:.zorv/project.yaml"}).find("npm run dev"), std::string::npos)
        << "committed here";
    // for-each-ref prints nothing when the branch does not exist, while rev-parse would end with
    // an error.
    EXPECT_EQ(git_out(origin, {"for-each-ref", "refs/heads/quaverlin/config"}), "") << "not at origin";

    // The account renews, or origin takes pushes again.
    std::filesystem::remove(origin / "hooks" / "pre-receive");
    const std::vector<std::string> ids{id};
    // The sync finds the commit that the save left behind and delivers it, without the
    // configuration being saved again.
    EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::pushed);
    EXPECT_EQ(git_out(origin, {"rev-parse", "quaverlin/config"}), git_out(local, {"rev-parse", "quaverlin/config"}));
    EXPECT_EQ(projects::sync_project_config(fx.state(), local, ids, {}), projects::ConfigSyncOutcome::unchanged);

    std::vector<std::string> told;
    for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
      const std::string& name = got.event().event;
      // Other events may travel over the same bus, and only these three belong to the order being
      // checked.
      if (name != "config:sync_failed" && name != "project:config_updated" && name != "forge:reconnect_needed") {
        continue;
      }
      told.push_back(name);
      if (name == "config:sync_failed") {
        auto payload = json::parse(got.event().payload);
        ASSERT_TRUE(payload) << got.event().payload;
        EXPECT_EQ(payload->find("project_id")->as_string(), id);
        EXPECT_EQ(payload->find("project_name")->as_string(), "widget");
        // The failed push did not undo the save, and the payload has to say so, because the commit
        // is still on the local branch.
        EXPECT_FALSE(payload->find("reverted")->as_bool());
        EXPECT_NE(payload->find("error")->as_string().find(c.failure), std::string::npos) << got.event().payload;
      }
    }
    EXPECT_EQ(told, c.told);
  }
}

TEST(SubstrateSyncJob, FetchesFastForwardsAndReportsOnlyChangesOfStatus) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  const auto local = fx.root() / "repos" / "acme" / "widget";
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  // This commit is on origin only, so the project's main is one commit behind and can be moved
  // forward without a merge.
  other.commit_file("NEWS.md", "news\n", "second");
  other.git({"push", "--quiet", "origin", "main"});

  auto synced = projects::sync_project_substrate(local, {}, false, fx.origin->url("acme/widget.git"));
  EXPECT_TRUE(synced.remotes_fetched);
  EXPECT_EQ(synced.error, std::nullopt);
  // Equal hashes show that the local branch itself moved, not just what was fetched from the
  // remote.
  EXPECT_EQ(git_out(local, {"rev-parse", "main"}), other.rev("HEAD"));

  const std::vector<std::string> ids{id};
  // The answer lists the projects whose status changed. The four calls pass no error, "offline",
  // "offline" and no error, so only the second and the fourth return the id.
  EXPECT_TRUE(projects::record_fetch_status(fx.state(), ids, local, std::nullopt).empty());
  EXPECT_EQ(projects::record_fetch_status(fx.state(), ids, local, std::string("offline")), ids);
  EXPECT_TRUE(projects::record_fetch_status(fx.state(), ids, local, std::string("offline")).empty());
  EXPECT_EQ(projects::record_fetch_status(fx.state(), ids, local, std::nullopt), ids);
  // After recovery the entry is still there and holds no error. at() would throw if it had been
  // removed.
  EXPECT_EQ(fx.state().fetch_status().at(id), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::project_commands

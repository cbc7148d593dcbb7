// Importing a folder to the end over the web remote: the branches go to an
// origin over HTTP without force, the request's branches and commands are
// committed on the configuration branch, and OAuth accounts are renewed at a
// stand-in account service before their token is used for the forge.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "db/forge_tokens.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/clone.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/stop_while_held.hpp"
#include "text/base64.hpp"

namespace quaverlin::project_commands {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using web_remote::json_string;

// A JSON Web Token that expired an hour ago: due for renewal.
std::string expired_token() {
  // JWT segments carry no base64 padding, so trailing "=" signs are dropped. These claims are 18
  // bytes and encode to exactly 24 characters without padding, so the loop removes nothing until
  // the claims change to a length that is not a multiple of three.
  std::string claims = text::encode_base64(R"({"exp":1000000000})");
  while (!claims.empty() && claims.back() == '=') claims.pop_back();
  // The signature is just the text "sig", so the token suits only code that reads the expiry from
  // the claims without verifying the token. The exp claim counts seconds since the Unix epoch, and
  // this one lies decades in the past, so the token is due for renewal on any sane clock.
  return "eyJhbGciOiJub25lIn0." + claims + ".sig";
}

// A GitHub stand-in making "acme/<name>.git" at the test's origin, the
// account service, and two accounts: "plain" (a personal token) and "oauth"
// (an expired OAuth token with its refresh token).
struct ImportFixture {
  ImportFixture()
      : forge([this](const RecordedRequest& request) {
          // Only a repository creation is answered. Tests that expect exactly one forge request
          // therefore also prove that the import asked the forge for nothing else.
          if (request.method != "POST" || request.target != "/user/repos") return CannedReply{404, "{}"};
          const std::string name = json::parse(request.body).value().find("name")->as_string();
          // The repository must exist before the reply leaves, because the import may clone or
          // push to clone_url as soon as it has read it.
          fx.add_empty_origin_repo("acme/" + name);
          // The hook goes in after the repository is made, since it is written inside it, and
          // before the reply, so that the very first push already meets it.
          if (refuse_pushes) refuse_every_push(fx.origin_repo("acme/" + name));
          // The owner is fixed to "acme" whatever account asks. A request for "blank" is answered
          // with full_name "acme/blank" and the origin's URL for "acme/blank.git", which is why
          // the tests look for the project under repos/acme/blank.
          return CannedReply{201, R"({"full_name":"acme/)" + name + R"(","name":)" + json_string(name) +
                                      R"(,"clone_url":)" + json_string(fx.origin->url("acme/" + name + ".git")) +
                                      R"(,"private":true,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"acme"}})"};
        }),
        accounts([this](const RecordedRequest&) {
          std::function<void()> hold;
          {
            // The hook is copied under the lock but called outside it. A hook that blocks while
            // holding the mutex would also block answer_renewals_with and hold_renewals_with on
            // the test's thread.
            std::lock_guard lock(reply_mutex);
            hold = hold_renewal;
          }
          if (hold) hold();
          // The reply is read only after the hold ends, so a reply set while a renewal is held is
          // the one that gets sent.
          std::lock_guard lock(reply_mutex);
          return account_reply;
        }) {
    // This and the loopback permission are set through free functions rather than kept in the
    // fixture, so they would outlast it; the destructor takes both back for the next test.
    EXPECT_TRUE(forge::set_api_origin_for_testing(forge.origin()));
    http_fetch::allow_loopback_http_for_testing(true);
    env.set(forge::kAccountServiceUrlVariable, accounts.origin());
    const auto db = fx.state().db().get().value();
    // A personal token without a refresh token, for tests where the account should work without
    // the account service.
    EXPECT_TRUE(db::insert_forge_token(db, {"plain", "github.com", "github", "token-1", std::string("Work"),
                                            std::nullopt, std::nullopt, std::nullopt}));
    // "refresh-1" is what a renewal must send to the account service. The default reply replaces
    // it with "refresh-2", so a test can tell whether the new pair was stored.
    EXPECT_TRUE(db::insert_forge_token(db, {"oauth", "github.com", "github", expired_token(), std::nullopt,
                                            std::nullopt, std::string("refresh-1"), std::nullopt}));
  }
  ~ImportFixture() {
    forge::set_api_origin_for_testing("");
    http_fetch::allow_loopback_http_for_testing(false);
  }

  // Builds one request operation. The extra text is spliced in as raw JSON after the path, so it
  // must be empty or start with a comma: ,"push_branches":true gives
  // {"path":"...","push_branches":true}. No comma follows the operation, so callers that append
  // another one start it with a comma themselves.
  static std::string import(const std::filesystem::path& folder, const std::string& extra = "") {
    return R"({"op":"request","conn":"a","command":"import_project","params":{"request":{"path":)" +
           json_string(folder.string()) + extra + "}}}";
  }
  // Keeps the order of the frames and any repeats, so comparing the result with a full list also
  // catches a stage that is reported twice or out of turn.
  static std::vector<std::string> stages(const json::Value& drained) {
    std::vector<std::string> out;
    for (const auto& frame : drained.as_array()) {
      if (frame.find("event")->as_string() == "import:progress") {
        out.push_back(frame.find("payload")->find("stage")->as_string());
      }
    }
    return out;
  }
  // Reads the file out of the branch's commit instead of a working tree, so it works in the
  // project's bare repository and sees only what was really committed.
  std::string config_yaml(const std::filesystem::path& repo) {
    return git_out(repo, {"show", "quaverlin/config:.zorv/project.yaml"});
  }

  void answer_renewals_with(CannedReply reply) {
    std::lock_guard lock(reply_mutex);
    account_reply = std::move(reply);
  }
  // Runs on the account service's thread before each renewal is answered.
  void hold_renewals_with(std::function<void()> hold) {
    std::lock_guard lock(reply_mutex);
    hold_renewal = std::move(hold);
  }

  // A pre-receive hook that turns every push away.
  static void refuse_every_push(const std::filesystem::path& repo) {
    const auto hook = repo / "hooks" / "pre-receive";
    std::filesystem::create_directories(hook.parent_path());
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it can run. A non-zero exit from pre-receive makes git reject the whole push before any ref
    // is updated.
    std::ofstream(hook) << "#!/bin/sh\necho 'pushes are closed here' >&2\nexit 1\n";
    // Git ignores a hook that is not executable; without this step the pushes would go through.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  std::size_t rows_named(const std::string& name) {
    auto db = fx.state().db().get();
    if (!db) return 0;
    auto all = db::fetch_projects(*db->pool);
    if (!all) return 0;
    return static_cast<std::size_t>(
        std::count_if(all->begin(), all->end(), [&](const db::Project& project) { return project.name == name; }));
  }

  // Declared first so that it is built before the two servers and destroyed after them: the
  // forge's handler creates repositories through it.
  ProjectRemote fx;
  testing::RecordingHttpServer forge;
  // Once set, a repository the forge creates refuses every push.
  std::atomic<bool> refuse_pushes{false};
  // The mutex, the reply and the hook are declared before the account server, which is therefore
  // destroyed first and cannot reach them once they are gone.
  std::mutex reply_mutex;  // the account service's reply, read on its thread
  CannedReply account_reply{200, R"({"access_token":"renewed-token","refresh_token":"refresh-2"})"};
  // Empty by default, in which case renewals are answered at once.
  std::function<void()> hold_renewal;
  testing::RecordingHttpServer accounts;
  testing::ScopedEnv env;
};

TEST(ImportCompletion, PushesTheNamedBranchesAndCommitsTheImportConfiguration) {
  ImportFixture f;
  f.fx.add_empty_origin_repo("acme/app");
  auto repo = testing::RepoBuilder::init(f.fx.root() / "app");
  repo.commit_file("src/app.cpp", "int main() {}\n", "work");
  repo.git({"remote", "add", "--", "origin", f.fx.origin->url("acme/app.git")});
  // This helper keeps git's trailing newline while git_out drops it, hence the "\n" added in the
  // comparison below and the "false\n" expected in other tests.
  const std::string head = repo.git({"rev-parse", "HEAD"});
  auto results =
      f.fx.run(f.import(repo.path(),
                        R"(,"development_branch":"develop","production_branch":"release","push_branches":true,)"
                        R"("startup_commands":[{"name":"web","command":"npm start","shared":true}])") +
               R"(,{"op":"drain_events","conn":"a","until":"projects:created"})")
          .as_array();
  // Index 1 holds the answer to the import and index 2 the drained events; the test's own
  // operations start after the first entry.
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  // With an origin and a commit already there, the import reports neither creating_repository nor
  // initial_commit, unlike the import of an empty folder further down.
  EXPECT_EQ(f.stages(results.at(2)), (std::vector<std::string>{"cloning", "pushing", "registering"}));
  EXPECT_EQ(project->find("source")->as_string(), "cloned");
  EXPECT_EQ(project->find("clone_url")->as_string(), f.fx.origin->url("acme/app.git"));

  const auto origin = f.fx.origin_repo("acme/app");
  // The folder has a single commit and never made develop or release, so the import has to create
  // both, and all three branches end at that commit.
  for (const char* branch : {"main", "develop", "release"}) {
    EXPECT_EQ(git_out(origin, {"rev-parse", std::string("refs/heads/") + branch}) + "\n", head) << branch;
  }
  // The configuration is committed in the project's repository, not pushed;
  // the user's folder does not get it.
  const auto bare = f.fx.root() / "repos" / "acme" / "app";
  EXPECT_EQ(project->find("path")->as_string(), bare.string());
  const std::string yaml = f.config_yaml(bare);
  EXPECT_NE(yaml.find("development_branch: develop"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("production_branch: release"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("npm start"), std::string::npos) << yaml;
  // The comparison covers the whole log, so it also proves that the branch holds exactly one
  // commit.
  EXPECT_EQ(git_out(bare, {"log", "--format=%s", "quaverlin/config"}), "Save import config");
  EXPECT_EQ(repo.git({"branch", "--list", "quaverlin/config"}), "");

  // Importing the registered folder again changes no row and commits nothing new.
  auto again = f.fx.run(f.import(repo.path(), R"(,"development_branch":"develop","production_branch":"release",)"
                                              R"("startup_commands":[{"name":"web","command":"npm start","shared":true}])"))
                   .as_array();
  ASSERT_NE(again.at(1).find("result"), nullptr) << text(again.at(1));
  // The same id shows that the existing row was returned instead of a second one being added.
  EXPECT_EQ(again[1].find("result")->find("id")->as_string(), project->find("id")->as_string());
  EXPECT_EQ(git_out(bare, {"rev-list", "--count", "quaverlin/config"}), "1");
}

TEST(ImportCompletion, ABranchThatOriginRefusesStopsTheImportWithTheFolderIntact) {
  ImportFixture f;
  // Origin's main moved on with a commit the folder does not have.
  f.fx.add_origin_repo("acme/shared");
  const auto origin = f.fx.origin_repo("acme/shared");
  // Taken before the import, to compare with afterwards. The two main branches share no history,
  // so a plain push is rejected as not a fast-forward, and only a forced one could move origin's
  // branch.
  const std::string origin_main = git_out(origin, {"rev-parse", "main"});
  auto repo = testing::RepoBuilder::init(f.fx.root() / "shared");
  repo.commit_file("mine.txt", "local history\n", "local");
  repo.git({"remote", "add", "--", "origin", f.fx.origin->url("acme/shared.git")});

  auto results = f.fx.run(f.import(repo.path(), R"(,"push_branches":true)") +
                          R"(,{"op":"request","conn":"a","command":"list_projects","params":{}})")
                     .as_array();
  const auto* error = results.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(results.at(1));
  EXPECT_NE(error->as_string().find("Git error"), std::string::npos) << error->as_string();
  EXPECT_EQ(git_out(origin, {"rev-parse", "main"}), origin_main) << "nothing forced over origin's branch";
  // The user's folder must still be an ordinary repository with its files in place, not turned
  // into a bare one.
  EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(repo.path() / "mine.txt"));
  for (const auto& listed : results.at(2).find("result")->as_array()) {
    EXPECT_NE(listed.find("name")->as_string(), "shared") << "the refused import registered nothing";
  }
}

// The program's stop while origin holds the import's push ends the import at
// once, under the real silence limit, as closing: the folder stays as it was
// and nothing is registered.
TEST(ImportCompletion, TheProgramsStopWhileOriginHoldsThePushEndsTheImportAsClosing) {
  using namespace std::chrono_literals;
  ImportFixture f;
  f.fx.add_empty_origin_repo("acme/held");
  auto repo = testing::RepoBuilder::init(f.fx.root() / "held");
  repo.commit_file("mine.txt", "local history\n", "local");
  repo.git({"remote", "add", "--", "origin", f.fx.origin->url("acme/held.git")});
  // Only the command's parameters, without the surrounding operation, because this test calls the
  // command table directly instead of going through the remote's script of operations.
  const auto params =
      json::parse(R"({"request":{"path":)" + json_string(repo.path().string()) + R"(,"push_branches":true}})").value();
  const auto table = project_table();
  // The first function is the import to be held, the second the stop issued meanwhile. The stop
  // goes through the runtime's shutdown, as the test is about closing the program and not about
  // cancelling one import.
  auto stopped = testing::stop_while_origin_holds<commands::RemoteAnswer>(
      *f.fx.origin, [&] { return table->dispatch_web_remote(f.fx.state(), "import_project", params); },
      [&] { (void)f.fx.state().runtime().shutdown(5s); });
  // Checked first: if origin was never asked, the stop did not meet a running push and the checks
  // below would prove nothing.
  ASSERT_TRUE(stopped.origin_was_asked);
  EXPECT_TRUE(stopped.ended_in_time) << "the import went on waiting for a silent origin after the stop";
  ASSERT_FALSE(stopped.result) << text(*stopped.result);
  EXPECT_EQ(stopped.result.error(), "Importing stopped: Quaverlin is closing. Import again once it has started again.");
  // No ref at all on origin means that the held push left nothing behind there.
  EXPECT_EQ(git_out(f.fx.origin_repo("acme/held"), {"for-each-ref"}), "");
  EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(repo.path() / "mine.txt"));
  // The "acme" part comes from origin's URL; the folder's own path does not contain it.
  const auto target = f.fx.root() / "repos" / "acme" / "held";
  EXPECT_FALSE(std::filesystem::exists(target)) << "the stopped import left its copy behind";
  auto db = f.fx.state().db().get();
  ASSERT_TRUE(db);
  auto registered = db->pool->fetch_all("SELECT id FROM projects WHERE path = ?", {target.string()},
                                        [](db::Row& r) { return r.text("id"); });
  // A failed query must not pass for an empty one, so the read is asserted before its rows are
  // looked at.
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->empty()) << "the stopped import registered the project";
}

TEST(ImportCompletion, AnEmptyFolderWithAnOAuthAccountIsRenewedPublishedAndRegistered) {
  ImportFixture f;
  const auto folder = f.fx.root() / "blank";
  std::filesystem::create_directories(folder);
  auto results = f.fx.run(f.import(folder, R"(,"token_id":"oauth","repo_name":"blank")") +
                          R"(,{"op":"drain_events","conn":"a","until":"projects:created"})")
                     .as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  // Without an origin the repository is made on the forge first. It is cloned while still empty,
  // so the first commit is made in the clone and then pushed.
  EXPECT_EQ(f.stages(results.at(2)), (std::vector<std::string>{"creating_repository", "cloning", "initial_commit",
                                                                 "pushing", "registering"}));
  bool announced = false;
  // The token event may come anywhere among the progress frames, so the whole list is searched.
  for (const auto& frame : results.at(2).as_array()) {
    announced = announced || frame.find("event")->as_string() == "forge:tokens_changed";
  }
  EXPECT_TRUE(announced) << text(results.at(2));

  // Renewed once at the account service; the forge saw only the new token.
  const auto renewals = f.accounts.requests();
  // One renewal serves the whole import, although it both creates a repository and pushes to it.
  ASSERT_EQ(renewals.size(), 1U);
  EXPECT_EQ(renewals[0].target, "/api/oauth/refresh/github");
  // Parsing and writing the body again makes the comparison independent of its spacing.
  EXPECT_EQ(json::to_string(json::parse(renewals[0].body).value()), R"({"refresh_token":"refresh-1"})");
  const auto created = f.forge.requests();
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].headers.at("authorization"), "Bearer renewed-token");
  // The outer value() fails on a database error, the inner one on a missing account.
  const auto stored = db::get_forge_token(*f.fx.state().db().get().value().pool, "oauth").value().value();
  EXPECT_EQ(stored.token, "renewed-token");
  // The refresh token has to be replaced together with the access token, because the next renewal
  // sends the stored one.
  EXPECT_EQ(stored.refresh_token, "refresh-2");

  EXPECT_EQ(project->find("forge_token_id")->as_string(), "oauth");
  // The empty folder stays empty: the project starts from the new repository.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  const auto bare = f.fx.root() / "repos" / "acme" / "blank";
  EXPECT_EQ(project->find("path")->as_string(), bare.string());
  // The branch name is read from the repository, so the test does not depend on git's default
  // branch name.
  const std::string branch = git_out(bare, {"symbolic-ref", "--short", "HEAD"});
  EXPECT_EQ(git_out(f.fx.origin_repo("acme/blank"), {"log", "--format=%s", branch}), "Initial commit");
  EXPECT_EQ(git_out(bare, {"ls-tree", "--name-only", branch}), ".gitignore");
}

// An OAuth account whose renewal is refused stops every command that needs
// its token, before anything is created, and asks the user to reconnect.
TEST(ImportCompletion, ARefusedRenewalStopsCloneCreateAndImport) {
  ImportFixture f;
  // Set before any call, so that no renewal in this test can succeed.
  f.answer_renewals_with({401, R"({"error":"invalid_grant"})"});
  f.fx.add_origin_repo("acme/lib");
  auto repo = testing::RepoBuilder::init(f.fx.root() / "local");
  repo.commit_file("a.txt", "a\n", "a");
  // The message repeats the service's status and body word for word, then tells the user what to
  // do.
  const std::string expected =
      R"(OAuth token refresh failed for github (401 Unauthorized): {"error":"invalid_grant"}. )"
      "You may need to reconnect your account in Settings.";
  const auto empty = f.fx.root() / "empty";
  std::filesystem::create_directories(empty);
  // The calls share one fixture and run in turn. Each gets the same error, so an earlier refusal
  // must leave the account in a state where the next command tries and fails alike.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"import", f.import(repo.path(), R"(,"token_id":"oauth")")},
      {"import of an empty folder", f.import(empty, R"(,"token_id":"oauth")")},
      {"create", R"({"op":"request","conn":"a","command":"create_new_project","params":{"request":)"
                 R"({"token_id":"oauth","repo_name":"fresh","is_personal":true,"private":true}}})"},
      {"clone", R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                    json_string(f.fx.origin->url("acme/lib.git")) + R"(,"owner":"acme","repo_name":"lib",)"
                    R"("token_id":"oauth"}})"},
  };
  for (const auto& [name, call] : calls) {
    auto results = f.fx.run(call + R"(,{"op":"drain_events","conn":"a","until":"forge:reconnect_needed"})").as_array();
    const auto* error = results.at(1).find("error");
    ASSERT_NE(error, nullptr) << name << ": " << text(results.at(1));
    EXPECT_EQ(error->as_string(), expected) << name;
    const auto& drained = results.at(2).as_array();
    // Must stop the test here, since back() on an empty list is undefined.
    ASSERT_FALSE(drained.empty()) << name;
    // Draining ends at the reconnect event, so it is the last frame. It names the account by id
    // because its label is null.
    EXPECT_EQ(text(drained.back()),
              R"({"event":"forge:reconnect_needed","payload":{"forge_type":"github","label":null,"token_id":"oauth"}})")
        << name;
  }
  // Checked once after the loop, so it covers the four commands together.
  EXPECT_TRUE(f.forge.requests().empty()) << "no forge request with an expired token";
  EXPECT_FALSE(std::filesystem::exists(f.fx.root() / "repos" / "acme" / "lib"));
  EXPECT_EQ(repo.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_EQ(repo.git({"remote"}), "") << "no origin was added";
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "no repository was made in the empty folder";
}

// An import that pushes nothing leaves origin as it was, for a folder
// without any commit too: its first commit stays in the project's repository.
TEST(ImportCompletion, AFolderWithoutCommitsGetsAFirstCommitThatOriginDoesNotGet) {
  ImportFixture f;
  f.fx.add_empty_origin_repo("acme/vacant");
  auto repo = testing::RepoBuilder::init(f.fx.root() / "vacant");
  repo.git({"remote", "add", "--", "origin", f.fx.origin->url("acme/vacant.git")});
  // push_branches is left out, which is what keeps origin untouched here.
  auto results = f.fx.run(f.import(repo.path())).as_array();
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  EXPECT_EQ(git_out(f.fx.origin_repo("acme/vacant"), {"for-each-ref"}), "") << "origin was pushed to";
  const auto bare = f.fx.root() / "repos" / "acme" / "vacant";
  // Neither the folder nor origin had a commit, so this one can only have been made by the import.
  EXPECT_EQ(git_out(bare, {"log", "--format=%s", "HEAD"}), "Initial commit");
}

// A folder without origin gets a new repository on the forge. Whatever
// fails after that says that the repository stays there (a retry under the
// same name is refused by the forge), and leaves nothing here.
TEST(ImportCompletion, AFailureAfterTheForgeRepositoryWasMadeSaysItStaysThere) {
  // One way for the import to fail once the repository exists on the forge. The name serves as
  // folder, repository and target name alike.
  struct Case {
    std::string name;
    bool refuse_pushes;
    bool target_taken;
    std::string said;  // the error's start
  };
  // In "refused" the new repository's hook rejects the push; in "taken" the project's target
  // folder already holds the user's file.
  const std::vector<Case> cases{
      {"refused", true, false, "Git error: "},
      {"taken", false, true, "Invalid operation: Folder "},
  };
  for (const auto& c : cases) {
    ImportFixture f;
    // Must be set before the import runs, because the forge reads it at the moment it creates the
    // repository.
    f.refuse_pushes = c.refuse_pushes;
    auto repo = testing::RepoBuilder::init(f.fx.root() / c.name);
    repo.commit_file("a.txt", "a\n", "first");
    const auto target = f.fx.root() / "repos" / "acme" / c.name;
    if (c.target_taken) {
      std::filesystem::create_directories(target);
      std::ofstream(target / "notes.txt") << "the user's\n";
    }
    // The request does not ask for push_branches, yet the "refused" case fails on a push: a newly
    // made repository is pushed to regardless.
    auto results = f.fx.run(f.import(repo.path(), R"(,"token_id":"plain","repo_name":)" + json_string(c.name)))
                       .as_array();
    const auto* error = results.at(1).find("error");
    ASSERT_NE(error, nullptr) << c.name << ": " << text(results.at(1));
    const std::string said = error->as_string();
    const std::string note =
        " (the repository " + f.fx.origin->url("acme/" + c.name + ".git") + " was created on the forge and stays there)";
    // rfind from position 0 tests for a prefix. Together with the ending checked next, it leaves
    // the middle of the message, with git's own words or the folder's path, open.
    EXPECT_EQ(said.rfind(c.said, 0), 0U) << said;
    EXPECT_TRUE(said.ends_with(note)) << said;
    // One request in the "taken" case too: the occupied folder ends the import only after the
    // repository was made.
    EXPECT_EQ(f.forge.requests().size(), 1U) << c.name;
    EXPECT_EQ(f.rows_named(c.name), 0U) << c.name;
    // Works in both directions: the refused import must leave no target folder, while the folder
    // that was there beforehand must survive.
    EXPECT_EQ(std::filesystem::exists(target), c.target_taken) << c.name;
    EXPECT_EQ(repo.git({"remote"}), "") << "the user's folder got no origin";
  }
}

// A Cancel while the clone still renews its account (before any transfer)
// stops it: nothing is cloned or registered. The Cancel names the clone, or
// none and stops every clone running.
TEST(ImportCompletion, ACloneCancelledWhileItsAccountIsRenewedStopsBeforeItsTransfer) {
  using namespace std::chrono_literals;
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the Cancel names the clone" : "the Cancel names none");
    ImportFixture f;
    f.fx.add_origin_repo("acme/lib");
    // Two signals order the threads: "asked" tells the test that a renewal has arrived, and
    // "release" lets the account service answer it after the Cancel was sent.
    std::promise<void> asked;
    std::once_flag first;
    std::promise<void> release;
    // Shared, because the hook is stored in a std::function and copied before each call, which a
    // move-only future would not allow.
    auto released = release.get_future().share();
    f.hold_renewals_with([&asked, &first, released] {
      // A second set_value on the same promise throws, so a repeated renewal must not signal
      // again. The wait that follows is bounded, so the server's thread comes free even if the
      // test never releases it.
      std::call_once(first, [&asked] { asked.set_value(); });
      (void)released.wait_for(30s);
    });
    // Runs on its own thread, since the clone blocks in its renewal while this thread sends the
    // Cancel. The last field, "ui-1", is the clone id that the named Cancel refers to.
    auto cloning = std::async(std::launch::async, [&f] {
      return projects::clone_repository(
          f.fx.state(), projects::CloneRequest{f.fx.origin->url("acme/lib.git"), "acme", "lib", "oauth", "ui-1"});
    });
    // The outcome is only stored here. A failed assertion at this point would leave before the
    // release, and the destructor of the async future would then wait for the clone while its
    // renewal is still held.
    const bool renewing = asked.get_future().wait_for(30s) == std::future_status::ready;
    const std::string params = named ? R"({"clone_id":"ui-1"})" : "{}";
    auto cancelled =
        f.fx.run(R"({"op":"request","conn":"a","command":"cancel_clone","params":)" + params + "}").as_array();
    // The renewal now succeeds with the default reply, so only the Cancel can be what stops the
    // clone.
    release.set_value();
    ASSERT_TRUE(renewing) << "the clone never renewed its account";
    EXPECT_NE(cancelled.at(1).find("result"), nullptr) << text(cancelled.at(1));
    auto cloned = cloning.get();
    ASSERT_FALSE(cloned) << "the cancelled clone registered " << cloned->path;
    EXPECT_EQ(cloned.error().text(), "Clone cancelled");
    // Looks at the owner's folder and not just at "lib" inside it, so an empty parent left behind
    // fails the test as well.
    EXPECT_FALSE(std::filesystem::exists(f.fx.root() / "repos" / "acme")) << "the cancelled clone left a folder";
    EXPECT_EQ(f.rows_named("lib"), 0U);
  }
}

}  // namespace
}  // namespace quaverlin::project_commands

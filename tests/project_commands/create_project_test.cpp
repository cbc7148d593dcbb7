// Creating a new project over the web remote: the repository is created on a
// fake forge (its REST API on loopback), and the forge's clone URL is the git
// origin over HTTP that the pushes reach.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "environment/remote_deadline.hpp"
#include "forge/api_base.hpp"
#include "json/parse.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::project_commands {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using web_remote::json_string;

// A GitHub stand-in whose "POST /user/repos" makes an empty bare repository
// "acme/<name>.git" at the test's git origin and answers its clone URL.
struct ForgeProject {
  ForgeProject()
      : forge([this](const RecordedRequest& request) {
          if (request.method != "POST" || request.target != "/user/repos") return CannedReply{404, R"({"message":"Not Found"})"};
          const auto body = json::parse(request.body).value();
          const std::string name = body.find("name")->as_string();
          if (std::filesystem::exists(fx.origin_repo("acme/" + name))) {
            return CannedReply{422, R"({"message":"Repository creation failed.","errors":[{"message":"name already exists on this account"}]})"};
          }
          fx.add_empty_origin_repo("acme/" + name);
          if (refuse_pushes) refuse_every_push(fx.origin_repo("acme/" + name));
          if (silent_origin) fx.origin->stall(true);
          return CannedReply{201, R"({"full_name":"acme/)" + name + R"(","name":)" + json_string(name) +
                                      R"(,"clone_url":)" + json_string(fx.origin->url("acme/" + name + ".git")) +
                                      R"(,"private":true,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"acme"}})"};
        }) {
    EXPECT_TRUE(forge::set_api_origin_for_testing(forge.origin()));
    db::NewForgeToken account{"acct-1", "github.com", "github", "token-1", std::string("Work"), std::nullopt,
                              std::nullopt, std::nullopt};
    EXPECT_TRUE(db::insert_forge_token(fx.state().db().get().value(), account));
  }
  ~ForgeProject() { forge::set_api_origin_for_testing(""); }

  std::string create(const std::string& request) {
    return R"({"op":"request","conn":"a","command":"create_new_project","params":{"request":)" + request + "}}";
  }

  // A pre-receive hook that turns every push away.
  static void refuse_every_push(const std::filesystem::path& repo) {
    const auto hook = repo / "hooks" / "pre-receive";
    std::filesystem::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\necho 'pushes are closed here' >&2\nexit 1\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }

  ProjectRemote fx;
  // Once set, origin takes the connections of the first pushes and says
  // nothing back.
  std::atomic<bool> silent_origin{false};
  // Once set, a repository the forge creates refuses every push.
  std::atomic<bool> refuse_pushes{false};
  testing::RecordingHttpServer forge;
};

TEST(CreateNewProject, ForgeRepositoryBareCloneFirstCommitPushedBranchesRowAndConfiguration) {
  ForgeProject p;
  const std::string request =
      R"({"token_id":"acct-1","repo_name":"fresh","is_personal":true,"private":true,)"
      R"("development_branch":"develop","production_branch":"main",)"
      R"("startup_commands":[{"name":"dev","command":"npm run dev","shared":false}],)"
      R"("init_commands":[{"name":"deps","command":"npm ci","shared":false}]})";
  std::string steps = p.create(request);
  for (const char* stage : {"creating_repository", "initializing_git", "initial_commit", "pushing", "registering"}) {
    steps += R"(,{"op":"await_event","conn":"a","event":"import:progress"})";
    (void)stage;
  }
  steps += R"(,{"op":"await_event","conn":"a","event":"projects:created"})";
  auto results = p.fx.run(steps).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  std::vector<std::string> stages;
  for (std::size_t i = 2; i < 7; ++i) stages.push_back(results.at(i).find("payload")->find("stage")->as_string());
  EXPECT_EQ(stages, (std::vector<std::string>{"creating_repository", "initializing_git", "initial_commit", "pushing",
                                              "registering"}));
  EXPECT_EQ(results.at(7).find("payload")->find("id")->as_string(), project->find("id")->as_string());

  const auto local = p.fx.root() / "repos" / "acme" / "fresh";
  EXPECT_EQ(project->find("path")->as_string(), local.string());
  EXPECT_EQ(project->find("source")->as_string(), "cloned");
  EXPECT_EQ(project->find("forge_token_id")->as_string(), "acct-1");
  EXPECT_EQ(project->find("clone_url")->as_string(), p.fx.origin->url("acme/fresh.git"));

  EXPECT_EQ(git_out(local, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_out(local, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git_out(local, {"config", "--local", "core.longpaths"}), "true");
  EXPECT_EQ(git_out(local, {"config", "remote.origin.url"}), p.fx.origin->url("acme/fresh.git"));
  EXPECT_EQ(git_out(local, {"rev-list", "--count", "main"}), "1");
  EXPECT_EQ(git_out(local, {"ls-tree", "--name-only", "main"}), ".gitignore");
  EXPECT_EQ(git_out(local, {"cat-file", "-s", "main:.gitignore"}), "0");

  // The forge got main and develop at the first commit; production "main" once.
  const auto origin = p.fx.origin_repo("acme/fresh");
  const std::string first = git_out(local, {"rev-parse", "main"});
  EXPECT_EQ(git_out(origin, {"rev-parse", "main"}), first);
  EXPECT_EQ(git_out(origin, {"rev-parse", "develop"}), first);
  const std::string yaml = git_out(local, {"show", "quaverlin/config:.zorv/project.yaml"});
  EXPECT_NE(yaml.find("development_branch: develop"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("production_branch: main"), std::string::npos) << yaml;
  EXPECT_LT(yaml.find("npm run dev"), yaml.find("npm ci")) << "startup commands first";
  EXPECT_EQ(git_out(local, {"log", "--format=%s", "quaverlin/config"}), "Save import config");
  // Made here by the user: its commands are allowed to run, whatever they become.
  auto config = projects::load_project_config(local);
  ASSERT_TRUE(config && *config);
  auto consent = session_registry::read_project_code_consent(*p.fx.state().db().get().value().pool,
                                                             project->find("id")->as_string(), **config);
  ASSERT_TRUE(consent) << consent.error().display();
  EXPECT_TRUE(consent->granted);
  EXPECT_EQ(consent->mode, "any");

  const auto seen = p.forge.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(json::to_string(json::parse(seen[0].body).value()), R"({"name":"fresh","private":true,"auto_init":false})");

  // The same name again: the forge refuses it, its message reaches the caller.
  auto again = p.fx.run(p.create(request)).as_array();
  ASSERT_NE(again.at(1).find("error"), nullptr) << text(again.at(1));
  EXPECT_EQ(again[1].find("error")->as_string(), "name already exists on this account");
}

TEST(CreateNewProject, RefusalsBeforeAnythingIsCreated) {
  ForgeProject p;
  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases{
      {"parent folder", R"({"token_id":"acct-1","repo_name":"..","is_personal":true,"private":true})",
       "Repository name must be a plain folder name, not '..'"},
      {"nested name", R"({"token_id":"acct-1","repo_name":"a/b","is_personal":true,"private":true})",
       "Repository name must be a plain folder name, not 'a/b'"},
      {"option as branch",
       R"({"token_id":"acct-1","repo_name":"ok","is_personal":true,"private":true,"development_branch":"--force"})",
       "Invalid branch name: '--force'"},
      {"unknown account", R"({"token_id":"nobody","repo_name":"ok","is_personal":true,"private":true})",
       "Account not found"},
      {"missing flag", R"({"token_id":"acct-1","repo_name":"ok","private":true})", "missing field `is_personal`"},
  };
  for (const auto& c : cases) {
    auto results = p.fx.run(p.create(c.request)).as_array();
    const auto* error = results.at(1).find("error");
    ASSERT_NE(error, nullptr) << c.name << ": " << text(results.at(1));
    EXPECT_NE(error->as_string().find(c.error), std::string::npos) << c.name << ": " << error->as_string();
  }
  EXPECT_TRUE(p.forge.requests().empty()) << "no forge request for a refused call";
  EXPECT_FALSE(std::filesystem::exists(p.fx.root() / "repos" / "acme"));

  // A folder already in the way, or a link to one: the forge repository is
  // made, the folder (the link and what it leads to) kept.
  namespace fs = std::filesystem;
  const auto owner = p.fx.root() / "repos" / "acme";
  fs::create_directories(owner / "taken");
  std::ofstream(owner / "taken" / "keep.txt") << "mine";
  fs::create_directories(p.fx.root() / "elsewhere");
  std::ofstream(p.fx.root() / "elsewhere" / "keep.txt") << "mine";
  fs::create_directory_symlink(p.fx.root() / "elsewhere", owner / "linked");
  for (const std::string name : {"taken", "linked"}) {
    auto taken = p.fx.run(p.create(R"({"token_id":"acct-1","repo_name":)" + json_string(name) +
                                   R"(,"is_personal":true,"private":true})"))
                     .as_array();
    ASSERT_NE(taken.at(1).find("error"), nullptr) << name;
    EXPECT_EQ(taken[1].find("error")->as_string(),
              "Invalid operation: Directory already exists: " + (owner / name).string() + " (the repository " +
                  p.fx.origin->url("acme/" + name + ".git") + " was created on the forge and stays there)");
    EXPECT_TRUE(fs::is_regular_file(owner / name / "keep.txt")) << name;
  }
  EXPECT_TRUE(fs::is_symlink(owner / "linked"));
  EXPECT_TRUE(fs::is_regular_file(p.fx.root() / "elsewhere" / "keep.txt"));
}

// A first push origin refuses ends the creation: the error says the forge
// repository stays there, the folders the creation made are gone, and once
// the user deleted the repository on the forge, the same name is created
// again without a folder in its way.
TEST(CreateNewProject, AFirstPushRefusedLeavesNoFolderAndTellsOfTheForgeRepository) {
  namespace fs = std::filesystem;
  ForgeProject p;
  p.refuse_pushes = true;
  const std::string request = R"({"token_id":"acct-1","repo_name":"fresh","is_personal":true,"private":true})";
  const auto local = p.fx.root() / "repos" / "acme" / "fresh";
  auto refused = p.fx.run(p.create(request) + R"(,{"op":"request","conn":"a","command":"list_projects","params":{}})")
                     .as_array();
  const auto* error = refused.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(refused.at(1));
  EXPECT_NE(error->as_string().find("pre-receive hook declined"), std::string::npos) << error->as_string();
  EXPECT_TRUE(error->as_string().ends_with(" (the repository " + p.fx.origin->url("acme/fresh.git") +
                                           " was created on the forge and stays there)"))
      << error->as_string();
  EXPECT_EQ(text(*refused.at(2).find("result")), "[]");
  EXPECT_TRUE(fs::is_directory(p.fx.origin_repo("acme/fresh"))) << "the forge repository stays";
  EXPECT_FALSE(fs::exists(fs::symlink_status(local))) << "the first commit's folder stayed behind";
  EXPECT_FALSE(fs::exists(fs::symlink_status(local.parent_path()))) << "the empty owner folder stayed behind";

  fs::remove_all(p.fx.origin_repo("acme/fresh"));
  p.refuse_pushes = false;
  auto again = p.fx.run(p.create(request)).as_array();
  const auto* project = again.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(again.at(1));
  EXPECT_EQ(project->find("path")->as_string(), local.string());
  EXPECT_EQ(git_out(p.fx.origin_repo("acme/fresh"), {"rev-parse", "main"}), git_out(local, {"rev-parse", "main"}));
}

TEST(ImportProject, AFolderWithoutOriginIsPublishedToANewForgeRepositoryFirst) {
  ForgeProject p;
  auto folder = testing::RepoBuilder::init(p.fx.root() / "local-only");
  folder.commit_file("src/app.cpp", "int main() {}\n", "work");
  const std::string head = folder.git({"rev-parse", "HEAD"});
  auto import = [&](const std::string& extra) {
    return R"({"op":"request","conn":"a","command":"import_project","params":{"request":{"path":)" +
           json_string(folder.path().string()) + extra + "}}}";
  };
  // An account that does not exist: refused before the folder changes.
  auto refused = p.fx.run(import(R"(,"token_id":"nobody")")).as_array();
  ASSERT_NE(refused.at(1).find("error"), nullptr) << text(refused.at(1));
  EXPECT_EQ(refused[1].find("error")->as_string(), "Not found: Account not found");
  EXPECT_EQ(folder.git({"rev-parse", "--is-bare-repository"}), "false\n");

  auto results = p.fx.run(import(R"(,"token_id":"acct-1","repo_name":"published","private":false)") +
                          R"(,{"op":"await_event","conn":"a","event":"import:progress"})" +
                          R"(,{"op":"await_event","conn":"a","event":"import:progress"})" +
                          R"(,{"op":"request","conn":"a","command":"list_projects","params":{}})")
                     .as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  EXPECT_EQ(results.at(2).find("payload")->find("stage")->as_string(), "creating_repository");
  EXPECT_EQ(results.at(3).find("payload")->find("stage")->as_string(), "cloning");
  EXPECT_EQ(project->find("forge_token_id")->as_string(), "acct-1");
  EXPECT_EQ(project->find("clone_url")->as_string(), p.fx.origin->url("acme/published.git"));
  bool listed = false;
  for (const auto& shown : results.at(4).find("result")->as_array()) {
    listed = listed || shown.find("id")->as_string() == project->find("id")->as_string();
  }
  EXPECT_TRUE(listed) << "the imported project is listed";
  EXPECT_EQ(folder.git({"rev-parse", "--is-bare-repository"}), "false\n");
  EXPECT_EQ(folder.git({"remote"}), "") << "the user's folder gets no origin";
  EXPECT_EQ(project->find("path")->as_string(), (p.fx.root() / "repos" / "acme" / "published").string());
  EXPECT_EQ(git_out(p.fx.origin_repo("acme/published"), {"rev-parse", "HEAD"}) + "\n", head);
  const auto seen = p.forge.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(json::to_string(json::parse(seen[0].body).value()),
            R"({"name":"published","private":false,"auto_init":false})");
}

// The first pushes of a new project, and of a folder imported to a new
// forge repository, end with an error that says origin went silent; no
// project is registered for a push that never happened.
TEST(ProjectFirstPushes, AnOriginThatGoesSilentEndsTheCreationWithAClearError) {
  using namespace std::chrono_literals;
  environment::set_default_remote_silence_for_testing(300ms);
  struct Reset {
    ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
  } reset;
  const auto folder = [](ForgeProject& p) {
    auto local = testing::RepoBuilder::init(p.fx.root() / "local-only");
    local.commit_file("src/app.cpp", "int main() {}\n", "work");
    return local.path().string();
  };
  for (const std::string kind : {"create", "import"}) {
    ForgeProject p;
    const std::string params =
        kind == "create"
            ? R"({"token_id":"acct-1","repo_name":"fresh","is_personal":true,"private":true,"development_branch":"develop"})"
            : R"({"path":)" + json_string(folder(p)) + R"(,"token_id":"acct-1","repo_name":"fresh","private":false})";
    const std::string command = kind == "create" ? "create_new_project" : "import_project";
    p.silent_origin = true;
    auto answered = std::async(std::launch::async, [&] {
      return text(p.fx.run(R"({"op":"request","conn":"a","command":")" + command + R"(","params":{"request":)" +
                           params + "}}")
                      .as_array()
                      .at(1));
    });
    const bool ended = answered.wait_for(30s) == std::future_status::ready;
    p.fx.origin->stall(false);
    ASSERT_TRUE(ended) << kind << ": the first push went on waiting for a silent origin";
    const std::string answer = answered.get();
    EXPECT_TRUE(answer.starts_with(R"({"id":1,"error":"Git)")) << kind << ": " << answer;
    EXPECT_NE(answer.find("sent nothing for 0.3 s"), std::string::npos) << kind << ": " << answer;
    EXPECT_EQ(git_out(p.fx.origin_repo("acme/fresh"), {"for-each-ref"}), "") << kind;
    auto listed = p.fx.run(R"({"op":"request","conn":"a","command":"list_projects","params":{}})").as_array();
    EXPECT_EQ(text(*listed.at(1).find("result")), "[]") << kind;
  }
}

}  // namespace
}  // namespace quaverlin::project_commands

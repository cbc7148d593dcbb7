// Cloning over the web remote: progress events in order, a bare repository
// with core.longpaths, a first commit for an empty remote, refused names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "commands/command_table.hpp"
#include "db/forge_tokens.hpp"
#include "environment/remote_deadline.hpp"
#include "json/write.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/clone.hpp"
#include "projects/url_redaction.hpp"
#include "support/git_http_server.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

std::string clone_step(const std::string& url, const std::string& owner, const std::string& name) {
  return R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" + json_string(url) +
         R"(,"owner":)" + json_string(owner) + R"(,"repo_name":)" + json_string(name) + "}}";
}

TEST(CloneRepository, SendsProgressInOrderAndLeavesABareRepositoryWithLongPaths) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  auto results = fx.run(clone_step(fx.origin->url("acme/widget.git"), "acme", "widget") + "," +
                        R"({"op":"drain_events","conn":"a","until":"projects:created"})")
                     .as_array();
  ASSERT_EQ(results.size(), 3U);
  const auto* result = results[1].find("result");
  ASSERT_NE(result, nullptr) << text(results[1]);
  const auto target = fx.root() / "repos" / "acme" / "widget";
  EXPECT_EQ(result->find("path")->as_string(), target.string());
  EXPECT_EQ(result->find("source")->as_string(), "cloned");

  const auto& events = results[2].as_array();
  ASSERT_GE(events.size(), 3U) << text(results[2]);
  EXPECT_EQ(text(events.front()), R"({"event":"clone:progress","payload":{"stage":"cloning","percent":0}})");
  EXPECT_EQ(text(events[events.size() - 2]),
            R"({"event":"clone:progress","payload":{"stage":"complete","percent":100}})");
  EXPECT_EQ(events.back().find("event")->as_string(), "projects:created");
  // Each share once: the library's report of every object it received and
  // indexed is not an event to every client.
  double previous = -1;
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("payload")->find("stage")->as_string(), "downloading") << text(events[i]);
    const double percent = events[i].find("payload")->find("percent")->as_double();
    EXPECT_GT(percent, previous) << text(results[2]);
    previous = percent;
  }

  EXPECT_EQ(git_out(target, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_out(target, {"config", "--local", "--get", "core.longpaths"}), "true");
  EXPECT_EQ(git_out(target, {"log", "-1", "--format=%s", "main"}), "first");
}

TEST(CloneRepository, AnEmptyRemoteGetsItsInitialCommitPushed) {
  ProjectRemote fx;
  fx.add_empty_origin_repo("blank");
  auto results = fx.run(clone_step(fx.origin->url("acme/blank.git"), "acme", "blank")).as_array();
  ASSERT_NE(results[1].find("result"), nullptr) << text(results[1]);
  const auto target = fx.root() / "repos" / "acme" / "blank";
  EXPECT_EQ(git_out(target, {"log", "--format=%s", "main"}), "Initial commit");
  EXPECT_EQ(git_out(target, {"ls-tree", "--name-only", "main"}), ".gitignore");
  EXPECT_EQ(git_out(fx.origin_repo("blank"), {"log", "--format=%s", "main"}), "Initial commit");
}

// A server repository made with `git init --bare` whose HEAD names a branch
// nobody pushed is not empty: the clone starts from main, else master, else
// the only branch, and nothing is committed or pushed to origin. Several
// other branches are left for the user to choose.
TEST(CloneRepository, AnOriginWhoseHeadNamesAMissingBranchStartsFromOneOfItsBranches) {
  struct Case {
    const char* name;
    const char* origin_head;
    std::vector<std::string> pushed;
    const char* chosen;  // null: none chosen
  };
  const Case cases[] = {
      {"main-only", "master", {"main"}, "main"},
      {"master-and-topic", "trunk", {"master", "topic"}, "master"},
      {"main-and-master", "trunk", {"master", "main"}, "main"},
      {"only-develop", "master", {"develop"}, "develop"},
      {"two-others", "master", {"one", "two"}, nullptr},
  };
  // The clones go through the command table on this thread: each is several
  // round trips to the HTTP server, longer than a web-remote step may take
  // on a busy machine.
  const auto table = project_table();
  ProjectRemote fx(table);
  for (const auto& c : cases) {
    const auto origin = fx.origin_repo(c.name);
    testing::RepoBuilder::init_bare(origin, c.origin_head);
    auto seed = testing::RepoBuilder::init(fx.root() / (std::string("seed-") + c.name));
    seed.commit_file("README.md", "hello\n", "first");
    for (const auto& branch : c.pushed) {
      seed.git({"push", "--quiet", "--", origin.string(), "HEAD:refs/heads/" + branch});
    }
    const std::string origin_refs = git_out(origin, {"for-each-ref"});
    json::Object params;
    params.insert_or_assign("clone_url", json::Value(fx.origin->url(std::string("acme/") + c.name + ".git")));
    params.insert_or_assign("owner", json::Value("acme"));
    params.insert_or_assign("repo_name", json::Value(c.name));
    auto cloned = table->dispatch_web_remote(fx.state(), "clone_repository", json::Value(std::move(params)));
    ASSERT_TRUE(cloned) << c.name << ": " << cloned.error();
    const auto local = fx.root() / "repos" / "acme" / c.name;
    EXPECT_EQ(git_out(origin, {"for-each-ref"}), origin_refs) << c.name << ": origin was changed";
    EXPECT_EQ(git_out(local, {"log", "--all", "--format=%s"}).find("Initial commit"), std::string::npos) << c.name;
    if (c.chosen != nullptr) {
      EXPECT_EQ(git_out(local, {"symbolic-ref", "HEAD"}), std::string("refs/heads/") + c.chosen) << c.name;
      EXPECT_EQ(git_out(local, {"log", "-1", "--format=%s", "HEAD"}), "first") << c.name;
    } else {
      EXPECT_THROW(git_out(local, {"rev-parse", "--verify", "--quiet", "HEAD"}), std::runtime_error) << c.name;
    }
  }
}

TEST(CloneRepository, RefusesNamesThatLeaveTheCloneFolderAndRegistersAnExistingRepositoryOnce) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  const std::string url = fx.origin->url("acme/widget.git");
  auto results = fx.run(clone_step(url, "..", "widget") + "," + clone_step(url, "acme", "a/b") + "," +
                        clone_step(url, "acme", "widget") + "," + clone_step(url, "acme", "widget"))
                     .as_array();
  ASSERT_EQ(results.size(), 5U);
  EXPECT_NE(results[1].find("error"), nullptr);
  EXPECT_NE(results[2].find("error"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "repos" / "widget"));
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "repos" / "acme" / "a"));
  ASSERT_NE(results[3].find("result"), nullptr) << text(results[3]);
  ASSERT_NE(results[4].find("result"), nullptr) << text(results[4]);
  // The second clone finds the folder registered and answers the same project.
  EXPECT_EQ(text(*results[3].find("result")), text(*results[4].find("result")));
}

// A GitLab subgroup's repository maps below its parent group's namesake
// ("acme/tools/cli" inside "acme/tools"): whichever of the two is cloned
// first, the other would share its folder, so deleting one with its files
// would take the other's along. It is refused; the first stays as it was.
TEST(CloneRepository, RefusesAFolderInsideOrHoldingAnotherProjectsFolder) {
  struct Case {
    std::string first;
    std::string second;
    std::string owner;  // as the dialog takes it from the second URL
    std::string said;
  };
  const std::vector<Case> cases{
      {"acme/tools", "acme/tools/cli", "tools", " lies inside the folder "},
      {"acme/tools/cli", "acme/tools", "acme", " holds the folder "},
  };
  for (const auto& c : cases) {
    ProjectRemote fx;
    fx.add_origin_repo(c.first);
    fx.add_origin_repo(c.second);
    const auto first = fx.root() / "repos" / c.first;
    const auto second = fx.root() / "repos" / c.second;
    const std::string name = c.second.substr(c.second.rfind('/') + 1);
    auto results = fx.run(clone_step(fx.origin->url(c.first + ".git"), "acme", c.first.substr(c.first.rfind('/') + 1)) +
                          "," + clone_step(fx.origin->url(c.second + ".git"), c.owner, name))
                       .as_array();
    ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
    const auto* error = results.at(2).find("error");
    ASSERT_NE(error, nullptr) << c.second << ": " << text(results.at(2));
    EXPECT_EQ(error->as_string().rfind("Clone failed: the folder " + second.string() + c.said + first.string() +
                                           " of the project '",
                                       0),
              0U)
        << error->as_string();
    EXPECT_EQ(git_out(first, {"log", "-1", "--format=%s", "main"}), "first");
    auto db = fx.state().db().get().value();
    EXPECT_EQ(db::fetch_projects(*db.pool).value().size(), 2U) << "the fixture's project and the first only";
    if (c.second.size() > c.first.size()) {
      EXPECT_FALSE(std::filesystem::exists(second)) << "a clone inside the first";
    }
  }
}

// Every file and folder under `root`, relative to it and sorted: none when
// `root` is not there.
std::vector<std::string> entries_under(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    found.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(CloneRepository, AFailedCloneSaysWhyInWordsWithTheNextStepAndLeavesNoFolder) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  testing::GitHttpServer guarded(
      testing::GitHttpServerOptions{fx.origin_root(), "127.0.0.1", testing::BasicCredentials{"user", "secret"}});
  std::filesystem::create_directories(fx.root() / "repos" / "acme" / "taken");
  std::ofstream(fx.root() / "repos" / "acme" / "taken" / "notes.txt") << "the user's\n";
  struct Case {
    std::string url;
    std::string said;
  };
  const std::vector<Case> cases{
      {fx.origin->url("acme/missing.git"), "Clone failed: there is no repository at " + fx.origin->url("acme/missing.git") +
                                               ". Check the owner and the repository name"},
      {(fx.root() / "disk" / "acme" / "nowhere.git").string(), "Clone failed: there is no repository at "},
      {guarded.url("acme/widget.git"),
       "Clone failed: 127.0.0.1:" + std::to_string(guarded.port()) + " asks to sign in for this repository, and no account is connected for it. Connect an "
       "account"},
      {"http://127.0.0.1:1/acme/widget.git", "Clone failed: 127.0.0.1:1 could not be reached. Check the address"},
      {fx.origin->url("acme/taken.git"), "Clone failed: the folder " + (fx.root() / "repos" / "acme" / "taken").string() +
                                             " already exists and holds no git repository. Move it away"},
      {"ftp://example.com/acme/widget.git", "Cannot use the clone URL ftp://example.com/acme/widget.git: it must name"},
  };
  for (const auto& c : cases) {
    auto results = fx.run(clone_step(c.url, "acme", "x")).as_array();
    const auto* error = results.at(1).find("error");
    ASSERT_NE(error, nullptr) << c.url << ": " << text(results.at(1));
    const std::string said = error->as_string();
    EXPECT_EQ(said.rfind(c.said, 0), 0U) << said;
    for (const char* raw : {"class=", "status code", "Git error", "git2"}) EXPECT_EQ(said.find(raw), std::string::npos) << said;
  }
  // Only the user's own folder is there; a failed clone leaves none behind.
  EXPECT_EQ(entries_under(fx.root() / "repos"), (std::vector<std::string>{"acme", "acme/taken", "acme/taken/notes.txt"}));
}

// A remote that takes the request and never answers ends the clone at the
// silence limit, and the program's stop ends it at once; either says what
// happened, in words, with no folder left behind.
TEST(CloneRepository, ASilentRemoteOrTheProgramsStopEndsTheCloneWithAnErrorThatSaysSo) {
  using namespace std::chrono_literals;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the program stops" : "the remote stays silent");
    ProjectRemote fx;
    std::promise<void> asked;
    std::once_flag first;
    std::future<Result<db::Project>> cloning;
    std::string remote;
    bool ended = false;
    {
      testing::SilentRemote silent([&] { std::call_once(first, [&] { asked.set_value(); }); });
      remote = "127.0.0.1:" + std::to_string(silent.port());
      // Stopped, the clone must end long before the real silence limit.
      if (!stop) environment::set_default_remote_silence_for_testing(300ms);
      cloning = std::async(std::launch::async, [&fx, url = silent.url("acme/widget.git")] {
        return projects::clone_repository(fx.state(), projects::CloneRequest{url, "acme", "widget", std::nullopt});
      });
      if (stop && asked.get_future().wait_for(30s) == std::future_status::ready) fx.state().runtime().shutdown(5s);
      ended = cloning.wait_for(30s) == std::future_status::ready;
      environment::set_default_remote_silence_for_testing(std::nullopt);
    }  // Closing the remote's connections ends a clone that waits on.
    auto cloned = cloning.get();
    ASSERT_TRUE(ended) << "the clone went on waiting for a silent remote";
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().text(),
              stop ? "Clone stopped: Quaverlin is closing. Clone again once it has started again."
                   : "Clone failed: the remote " + remote +
                         " sent nothing for 0.3 s. Check the network connection, then clone again.");
    // Neither the owner's folder nor a temporary clone beside the target.
    EXPECT_EQ(entries_under(fx.root() / "repos"), std::vector<std::string>{});
  }
}

// A Cancel ends a clone whose remote went silent at once, long before the
// silence limit, and leaves no folder behind.
TEST(CloneRepository, ACancelEndsACloneWhoseRemoteIsSilentAtOnce) {
  using namespace std::chrono_literals;
  ProjectRemote fx;
  std::promise<void> asked;
  std::once_flag first;
  std::future<Result<db::Project>> cloning;
  bool ended = false;
  {
    testing::SilentRemote silent([&] { std::call_once(first, [&] { asked.set_value(); }); });
    cloning = std::async(std::launch::async, [&fx, url = silent.url("acme/widget.git")] {
      return projects::clone_repository(fx.state(), projects::CloneRequest{url, "acme", "widget", std::nullopt});
    });
    ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
    auto cancelled = fx.run(R"({"op":"request","conn":"a","command":"cancel_clone","params":{}})").as_array();
    EXPECT_NE(cancelled.at(1).find("result"), nullptr) << text(cancelled.at(1));
    ended = cloning.wait_for(30s) == std::future_status::ready;
  }  // Closing the remote's connections ends a clone that waits on.
  auto cloned = cloning.get();
  ASSERT_TRUE(ended) << "the clone went on waiting for a silent remote";
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().text(), "Clone cancelled");
  EXPECT_EQ(entries_under(fx.root() / "repos"), std::vector<std::string>{});
}

// A repository that asks to sign in is cloned with the account saved for its
// host when the user named none; with several for that host the user is
// asked to pick one.
TEST(CloneRepository, TakesTheOneAccountSavedForTheHostWhenNoneIsNamed) {
  struct Case {
    std::vector<std::string> accounts;  // ids, each with the server's password as its token
    std::string said;                   // the error's start; empty for a clone that works
  };
  const std::vector<Case> cases{
      {{"work"}, ""},
      {{"work", "home"}, " asks to sign in for this repository, and 2 accounts are connected for it. Pick the account"},
  };
  for (const auto& c : cases) {
    ProjectRemote fx;
    fx.add_origin_repo("widget");
    testing::GitHttpServer guarded(
        testing::GitHttpServerOptions{fx.origin_root(), "127.0.0.1", testing::BasicCredentials{"user", "secret"}});
    const std::string host = "127.0.0.1:" + std::to_string(guarded.port());
    auto db = fx.state().db().get().value();
    for (const auto& id : c.accounts) {
      ASSERT_TRUE(db::insert_forge_token(db, {id, host, "github", "secret", id, std::nullopt, std::nullopt,
                                              std::nullopt}));
    }
    auto results = fx.run(clone_step(guarded.url("acme/widget.git"), "acme", "widget")).as_array();
    if (c.said.empty()) {
      const auto* project = results.at(1).find("result");
      ASSERT_NE(project, nullptr) << text(results.at(1));
      EXPECT_EQ(project->find("forge_token_id")->as_string(), "work");
      EXPECT_TRUE(std::filesystem::is_directory(fx.root() / "repos" / "acme" / "widget"));
    } else {
      const auto* error = results.at(1).find("error");
      ASSERT_NE(error, nullptr) << text(results.at(1));
      EXPECT_EQ(error->as_string(), "Clone failed: " + host + c.said +
                                        " that can read the repository, then clone again.");
    }
  }
}

// A forge served under a path of its host has its accounts saved for that
// site: a clone below the path takes its account, one elsewhere on the host
// the host's own.
TEST(CloneRepository, AUrlUnderASitesPathTakesTheAccountSavedForThatSite) {
  struct Case {
    std::string repo;      // as served, below the server's root
    std::string expected;  // the account the project records
  };
  const std::vector<Case> cases{{"gitlab/acme/widget", "site"}, {"acme/widget", "root"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    ProjectRemote fx;
    fx.add_origin_repo(c.repo);
    testing::GitHttpServer guarded(
        testing::GitHttpServerOptions{fx.origin_root(), "127.0.0.1", testing::BasicCredentials{"user", "secret"}});
    const std::string host = "127.0.0.1:" + std::to_string(guarded.port());
    auto db = fx.state().db().get().value();
    // Only the expected account holds the server's password.
    for (const auto& [id, saved_for] : {std::pair{"site", host + "/gitlab"}, std::pair{"root", host}}) {
      const std::string token = id == c.expected ? "secret" : "wrong";
      ASSERT_TRUE(db::insert_forge_token(db, {id, saved_for, "gitlab", token, std::string(id), std::nullopt,
                                              std::nullopt, std::nullopt}));
    }
    auto results = fx.run(clone_step(guarded.url(c.repo + ".git"), "acme", "widget")).as_array();
    const auto* project = results.at(1).find("result");
    ASSERT_NE(project, nullptr) << text(results.at(1));
    EXPECT_EQ(project->find("forge_token_id")->as_string(), c.expected);
    const auto attempts = guarded.credential_attempts();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front().password, "secret");
  }
}

TEST(CloneUrlInLogs, LosesItsUserInfo) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://user:tok3n@example.com/a/b.git", "https://example.com/a/b.git"},
      {"https://tok3n@example.com/a/b.git?x=1", "https://example.com/a/b.git?x=1"},
      {"https://example.com/a@b.git", "https://example.com/a@b.git"},
      {"git@example.com:a/b.git", "git@example.com:a/b.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::url_without_userinfo(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace quaverlin::project_commands

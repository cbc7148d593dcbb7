// Registering a cloned or imported repository folder: the row keeps no token
// of the URL (the repository's origin does), and two registrations of one
// folder at once give it one row.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "project_commands/project_remote_fixture.hpp"
#include "projects/clone.hpp"
#include "projects/clone_url.hpp"
#include "projects/import_folder.hpp"
#include "projects/initial_commit.hpp"
#include "support/held_log_message.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web_remote::json_string;

std::string clone_step(const std::string& url) {
  return R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" + json_string(url) +
         R"(,"owner":"acme","repo_name":"widget"}})";
}

std::string import_step(const fs::path& folder) {
  return R"({"op":"request","conn":"a","command":"import_project","params":{"request":{"path":)" +
         json_string(folder.string()) + "}}}";
}

std::size_t rows_at(ProjectRemote& fx, const fs::path& folder) {
  auto all = db::fetch_projects(*fx.state().db().get().value().pool).value();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const db::Project& p) { return p.path == folder.string(); }));
}

// A token in the URL of a clone, or of an imported folder's origin, stays in
// the repository's origin (which signs in with it) and out of the row every
// client is shown; a clone of the URL without it, or with it again, is the
// same repository.
TEST(CloneRegistration, TheRowKeepsNoTokenOfTheUrlAndTheUrlWithoutItIsTheSameRepository) {
  for (const bool imported : {false, true}) {
    SCOPED_TRACE(imported ? "an imported folder's origin" : "a clone URL");
    ProjectRemote fx;
    fx.add_origin_repo("widget");
    testing::GitHttpServer guarded(
        testing::GitHttpServerOptions{fx.origin_root(), "127.0.0.1", testing::BasicCredentials{"user", "secret"}});
    const std::string plain = guarded.url("acme/widget.git");
    const std::string token_url = "http://user:secret@" + plain.substr(std::string("http://").size());
    std::string first;
    if (imported) {
      auto work = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "work");
      work.git({"remote", "set-url", "--", "origin", token_url});
      first = import_step(work.path());
    } else {
      first = clone_step(token_url);
    }
    auto results = fx.run(first + "," + clone_step(plain) + "," + clone_step(token_url) +
                          R"(,{"op":"request","conn":"a","command":"list_projects","params":{}})")
                       .as_array();
    const auto* project = results.at(1).find("result");
    ASSERT_NE(project, nullptr) << text(results.at(1));
    EXPECT_EQ(project->find("clone_url")->as_string(), plain);
    const auto bare = fx.root() / "repos" / "acme" / "widget";
    EXPECT_EQ(git_out(bare, {"config", "remote.origin.url"}), token_url);

    for (const std::size_t again : {2U, 3U}) {
      const auto* same = results.at(again).find("result");
      ASSERT_NE(same, nullptr) << text(results.at(again));
      EXPECT_EQ(same->find("id")->as_string(), project->find("id")->as_string());
    }
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(text(results[i]).find("secret"), std::string::npos) << text(results[i]);
    }
    auto stored = db::fetch_project(*fx.state().db().get().value().pool, project->find("id")->as_string()).value();
    EXPECT_EQ(stored.clone_url, plain);
  }
}

// The clone folder setting moved to a link of the folder it was (a data
// disk mounted elsewhere): a clone of a URL cloned before lands in the same
// folder spelled otherwise, and answers that project's row, no second one.
TEST(CloneRegistration, ACloneIntoTheSameFolderSpelledThroughALinkAnswersItsProject) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  const std::string url = fx.origin->url("acme/widget.git");
  auto first = fx.run(clone_step(url)).as_array();
  const auto* project = first.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(first.at(1));

  const fs::path linked = fx.root() / "linked-repos";
  fs::create_directory_symlink(fx.root() / "repos", linked);
  auto config = fx.state().settings()->current();
  config.repositories.clone_directory = linked.string();
  fx.state().publish_settings(config);

  auto again = fx.run(clone_step(url)).as_array();
  const auto* same = again.at(1).find("result");
  ASSERT_NE(same, nullptr) << text(again.at(1));
  EXPECT_EQ(same->find("id")->as_string(), project->find("id")->as_string());
  EXPECT_EQ(rows_at(fx, linked / "acme" / "widget"), 0U) << "no second row for the folder";
  EXPECT_EQ(rows_at(fx, fx.root() / "repos" / "acme" / "widget"), 1U);
}

// One repository is one project whatever form its URL takes: a second clone
// of it, or an import of a checkout of it, answers the project. The same
// owner and name on another host would take the same folder: refused, naming
// both hosts, and the project stays as it was.
TEST(CloneRegistration, EveryFormOfARepositorysUrlIsItsProjectAndAnotherHostIsRefusedByName) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  const std::string url = fx.origin->url("acme/widget.git");
  const std::string hostport = url.substr(std::string("http://").size(), url.find("/acme/") - 7);
  const std::string host = hostport.substr(0, hostport.find(':'));
  auto first = fx.run(clone_step(url)).as_array();
  const auto* project = first.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(first.at(1));
  const std::string id = project->find("id")->as_string();
  const fs::path bare = fx.root() / "repos" / "acme" / "widget";
  const std::string head = git_out(bare, {"rev-parse", "main"});

  struct Case {
    std::string url;
    bool same;
  };
  const std::vector<Case> cases{
      {"http://" + hostport + "/acme/widget", true},
      {"http://" + hostport + "/acme/widget/", true},
      {"http://" + hostport + "/ACME/Widget.git", true},
      {"http://someone@" + hostport + "/acme/widget.git", true},
      {"https://" + host + "/acme/widget.git", true},
      {"ssh://git@" + host + ":2222/acme/widget.git", true},
      {"git@" + host + ":acme/widget.git", true},
      {"https://git.company.example/acme/widget.git", false},
      {"git@Mirror.Example.org:acme/widget", false},
  };
  for (const bool imported : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((imported ? "an import of a checkout with origin " : "a clone of ") + c.url);
      std::string step = clone_step(c.url);
      if (imported) {
        const fs::path work = fx.root() / "work" / std::to_string(&c - cases.data());
        auto checkout = testing::RepoBuilder::clone(url, work);
        checkout.git({"remote", "set-url", "--", "origin", c.url});
        step = import_step(checkout.path());
      }
      auto results = fx.run(step).as_array();
      if (c.same) {
        const auto* same = results.at(1).find("result");
        ASSERT_NE(same, nullptr) << text(results.at(1));
        EXPECT_EQ(same->find("id")->as_string(), id);
        continue;
      }
      const auto* error = results.at(1).find("error");
      ASSERT_NE(error, nullptr) << text(results.at(1));
      const auto parts = projects::parse_clone_url(c.url);
      ASSERT_TRUE(parts);
      EXPECT_NE(error->as_string().find(" on " + host + ","), std::string::npos) << error->as_string();
      EXPECT_NE(error->as_string().find(" on " + projects::host_name(parts->host) + " "), std::string::npos)
          << error->as_string();
    }
  }
  EXPECT_EQ(rows_at(fx, bare), 1U);
  auto stored = db::fetch_project(*fx.state().db().get().value().pool, id).value();
  EXPECT_EQ(stored.clone_url, url);
  EXPECT_EQ(git_out(bare, {"config", "remote.origin.url"}), url);
  EXPECT_EQ(git_out(bare, {"rev-parse", "main"}), head);
}

// A clone of a URL whose folder another clone (of an empty repository, busy
// with its first commit's push) or an import (busy pushing the folder's
// branch) has filled but not registered yet waits for it, and answers its
// row: one repository, one row.
TEST(CloneRegistration, ACloneWhileAnotherRegistrationOfItsFolderIsUnderWayAnswersThatOnesRow) {
  for (const bool import_first : {false, true}) {
    SCOPED_TRACE(import_first ? "an import first" : "a clone first");
    ProjectRemote fx;
    fx.add_empty_origin_repo("widget");
    // The first one's push is held, after its copy is in place and before its row.
    std::mutex mutex;
    std::condition_variable changed;
    bool pushing = false;
    bool go_on = false;
    testing::GitHttpServerOptions options{fx.origin_root()};
    options.before_answer = [&](const testing::HttpRequestRecord& request) {
      if (request.target.find("git-receive-pack") == std::string::npos) return;
      std::unique_lock lock(mutex);
      pushing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    };
    testing::GitHttpServer held(options);
    const auto let_go = [&] {
      std::lock_guard lock(mutex);
      go_on = true;
      changed.notify_all();
    };
    const std::string url = held.url("acme/widget.git");
    testing::HeldLogMessage waiting(projects::kProjectLogTarget, "Waiting for another clone or import");

    std::future<Result<db::Project>> first;
    std::optional<testing::RepoBuilder> work;
    if (import_first) {
      work = testing::RepoBuilder::init(fx.root() / "work");
      work->commit_file("a.txt", "a\n", "first");
      work->git({"remote", "add", "--", "origin", url});
      projects::ImportProjectRequest request;
      request.path = work->path().string();
      request.push_branches = true;
      first = std::async(std::launch::async, [&fx, request] { return projects::import_folder(fx.state(), request); });
    } else {
      first = std::async(std::launch::async, [&fx, url] {
        return projects::clone_repository(fx.state(), projects::CloneRequest{url, "acme", "widget"});
      });
    }
    bool first_pushing = false;
    {
      std::unique_lock lock(mutex);
      first_pushing = changed.wait_for(lock, 60s, [&] { return pushing; });
    }
    if (!first_pushing) let_go();
    ASSERT_TRUE(first_pushing) << "the first registration never pushed";

    auto second = std::async(std::launch::async, [&fx, url] {
      return projects::clone_repository(fx.state(), projects::CloneRequest{url, "acme", "widget"});
    });
    // The second either registers on its own or waits for the first.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !waiting.reached() && second.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until;) {
    }
    let_go();
    waiting.release();
    auto first_done = first.get();
    auto second_done = second.get();
    ASSERT_TRUE(first_done) << first_done.error().display();
    ASSERT_TRUE(second_done) << second_done.error().display();
    EXPECT_EQ(second_done->id, first_done->id);
    EXPECT_EQ(rows_at(fx, fx.root() / "repos" / "acme" / "widget"), 1U);
  }
}

}  // namespace
}  // namespace quaverlin::project_commands

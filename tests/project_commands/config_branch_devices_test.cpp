// The configuration branch shared by two clones of one origin: this device's
// project, and another device's clone writing through the same save. What
// one pushed is never taken back by the other's save, sync or commit.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_server_commands/recommendations.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/import_config.hpp"
#include "support/feature_session.hpp"

namespace quaverlin::project_commands {
namespace {

using namespace std::chrono_literals;
using web_remote::json_string;

constexpr const char* kConfig =
    R"({"version":1,"web_app":true,"commands":[{"name":"dev","command":"npm run dev","type":"startup"}],)"
    R"("copy_patterns":[{"pattern":".env","directory":false},{"pattern":"config/dev.json","directory":false}]})";

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

// This device's project "widget", its configuration `kConfig` saved and
// pushed unless `saved` is false; `seed` commits at origin before the clone.
struct Devices {
  explicit Devices(bool saved_config = true, const std::function<void(testing::RepoBuilder&)>& seed = {}) {
    fx.add_origin_repo("widget", seed);
    auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                         json_string(fx.origin->url("acme/widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                      .as_array();
    const auto* result = cloned.at(1).find("result");
    if (result == nullptr) throw std::runtime_error(text(cloned.at(1)));
    id = result->find("id")->as_string();
    if (!saved_config) return;
    auto saved = fx.run(request("update_project_config", R"({"project_id":)" + json_string(id) + R"(,"config":)" +
                                                              kConfig + "}"))
                     .as_array();
    if (saved.at(1).find("error") != nullptr) throw std::runtime_error(text(saved.at(1)));
  }

  // The other device's save: `edit` applied to origin's configuration,
  // pushed. Answers the commit pushed.
  std::string other_device_saves(const std::function<void(project_config::ProjectConfig&)>& edit) {
    if (!other) other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other-device");
    auto config = origin_has_config() ? origin_config() : project_config::make_default_project_config();
    edit(config);
    auto saved = projects::save_config_to_branch(other->path(), config, "Their edit", {}, {});
    if (!saved || !saved->pushed) throw std::runtime_error("the other device's save did not reach origin");
    return origin_tip();
  }

  bool origin_has_config() {
    return !git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/heads/quaverlin/config"}).empty();
  }
  std::string origin_tip() { return git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"}); }
  project_config::ProjectConfig origin_config() {
    auto decoded = project_config::decode_project_config(
        git_out(fx.origin_repo("widget"), {"show", "quaverlin/config:.zorv/project.yaml"}) + "\n");
    if (!decoded) throw std::runtime_error("origin's configuration does not read");
    return *decoded;
  }
  [[nodiscard]] std::filesystem::path folder() const { return fx.root() / "repos" / "acme" / "widget"; }
  bool stored(const std::string& pattern) {
    auto db = fx.state().db().get().value();
    auto row = db::fetch_copy_pattern_file(*db.pool, id, pattern);
    return row && row->has_value();
  }
  void store(const std::string& pattern) {
    auto db = fx.state().db().get().value();
    if (!db::upsert_copy_pattern_file(db, id, pattern, db::Bytes{'x'})) throw std::runtime_error("not stored");
  }
  // An open session of the project: its worktree.
  std::filesystem::path open_session() {
    auto db = fx.state().db().get().value();
    return testing::add_feature_session(db, folder(), paths::quaverlin_home_dir(), kSessionId, id).worktree;
  }
  // The answer of `update_project_config` with `config` read at `revision`.
  json::Value save(const json::Value& config, const json::Value& revision) {
    return fx.run(request("update_project_config", R"({"project_id":)" + json_string(id) + R"(,"config":)" +
                                                       json::to_string(config) + R"(,"revision":)" +
                                                       json::to_string(revision) + "}"))
        .as_array()
        .at(1);
  }

  ProjectRemote fx;
  std::string id;
  std::optional<testing::RepoBuilder> other;
};

bool lists_pattern(const project_config::ProjectConfig& config, const std::string& pattern) {
  return std::ranges::any_of(config.copy_patterns, [&](const auto& p) { return p.pattern == pattern; });
}

// The form is read, another device pushes a new copy pattern, then the form
// is saved with a new command and the revision it was read at: origin holds
// both, whether this device's sync took the other edit in before the save
// or the save's own fetch did.
TEST(ConfigBranchDevices, ASaveKeepsWhatAnotherDevicePushedSinceItsFormWasRead) {
  for (const bool synced_first : {false, true}) {
    SCOPED_TRACE(synced_first ? "synced before the save" : "taken in by the save");
    Devices d;
    auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
    const auto* form = read.at(1).find("result");
    ASSERT_NE(form, nullptr) << text(read.at(1));
    const auto* revision = form->find("revision");
    ASSERT_NE(revision, nullptr) << text(*form);
    EXPECT_EQ(revision->as_string(), d.origin_tip());

    d.other_device_saves([](auto& c) { c.copy_patterns.push_back({".env.local", false}); });
    if (synced_first) {
      EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}),
                projects::ConfigSyncOutcome::applied);
      // Stored by this device's watcher once the pattern came.
      d.store(".env.local");
    }

    auto edited = json::parse(json::to_string(*form)).value();
    edited.as_object().erase("revision");
    json::Object test_command;
    test_command.insert_or_assign("name", json::Value(std::string("test")));
    test_command.insert_or_assign("command", json::Value(std::string("npm test")));
    test_command.insert_or_assign("type", json::Value(std::string("init")));
    edited.as_object().find("commands")->as_array().push_back(json::Value(std::move(test_command)));
    auto saved = d.fx.run(request("update_project_config", R"({"project_id":)" + json_string(d.id) + R"(,"config":)" +
                                                               json::to_string(edited) +
                                                               R"(,"revision":)" + json::to_string(*revision) + "}"))
                     .as_array();
    ASSERT_EQ(text(saved.at(1)), R"({"id":1,"result":null})");

    const auto on_origin = d.origin_config();
    EXPECT_TRUE(lists_pattern(on_origin, ".env.local")) << "the other device's pattern is kept";
    ASSERT_EQ(on_origin.commands.size(), 2U);
    EXPECT_EQ(on_origin.commands[1].command, "npm test");
    if (synced_first) {
      EXPECT_TRUE(d.stored(".env.local")) << "a pattern the save kept keeps its stored file";
    }
  }
}

// The form is read before the project has any configuration; another device
// then pushes the first one: the form's save is refused (it shows the rows'
// rebuild, not that document), whether the sync took it in before or the
// save's fetch did. With nothing come since, the same save goes through.
TEST(ConfigBranchDevices, AFormReadBeforeAnyConfigurationNeverReplacesOneThatCameSince) {
  struct Case {
    const char* name;
    bool other_device_saves;
    bool synced_first;
  };
  for (const Case& c : {Case{"taken in by the save", true, false}, Case{"synced before the save", true, true},
                        Case{"nothing came since", false, false}}) {
    SCOPED_TRACE(c.name);
    Devices d(false);
    auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
    const auto* form = read.at(1).find("result");
    ASSERT_NE(form, nullptr) << text(read.at(1));
    const auto* revision = form->find("revision");
    ASSERT_NE(revision, nullptr) << text(*form);
    EXPECT_EQ(revision->as_string(), projects::kNoConfigRevision);

    if (c.other_device_saves) {
      d.other_device_saves([](auto& config) { config.commands.push_back({"dev", "npm run dev", "startup", false}); });
    }
    if (c.synced_first) {
      EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}),
                projects::ConfigSyncOutcome::applied);
    }
    const std::string before = d.origin_has_config() ? d.origin_tip() : "";

    auto edited = json::parse(json::to_string(*form)).value();
    edited.as_object().erase("revision");
    edited.as_object().insert_or_assign("web_app", json::Value(true));
    auto saved = d.fx.run(request("update_project_config", R"({"project_id":)" + json_string(d.id) + R"(,"config":)" +
                                                               json::to_string(edited) +
                                                               R"(,"revision":)" + json::to_string(*revision) + "}"))
                     .as_array();
    if (!c.other_device_saves) {
      ASSERT_EQ(text(saved.at(1)), R"({"id":1,"result":null})");
      EXPECT_TRUE(d.origin_config().web_app);
      continue;
    }
    const auto* error = saved.at(1).find("error");
    ASSERT_NE(error, nullptr) << text(saved.at(1));
    EXPECT_NE(text(*error).find(projects::kConfigCreatedMeanwhile), std::string::npos) << text(*error);
    EXPECT_EQ(d.origin_tip(), before);
    ASSERT_EQ(d.origin_config().commands.size(), 1U) << "the other device's configuration stays";
    EXPECT_EQ(d.origin_config().commands[0].name, "dev");
  }
}

// A form read of another project (its answer came after the user moved on)
// carries a revision this repository does not hold: the save is refused
// rather than writing that project's document over this one's.
TEST(ConfigBranchDevices, ASaveReadAtARevisionOfAnotherRepositoryIsRefused) {
  Devices d;
  const std::string before = d.origin_tip();
  auto elsewhere = testing::RepoBuilder::init(d.fx.root() / "another-project");
  elsewhere.commit_file("README.md", "x\n", "first");
  const std::string foreign = git_out(elsewhere.path() / ".git", {"rev-parse", "HEAD"});
  auto saved = d.fx.run(request("update_project_config", R"({"project_id":)" + json_string(d.id) +
                                                             R"(,"config":{"version":1},"revision":)" +
                                                             json_string(foreign) + "}"))
                   .as_array();
  const auto* error = saved.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(saved.at(1));
  EXPECT_NE(text(*error).find("not read from this project"), std::string::npos) << text(*error);
  EXPECT_EQ(d.origin_tip(), before);
  EXPECT_EQ(d.origin_config().commands.size(), 1U);
}

// A configuration taken from origin without a pattern, by the sync or joined
// in by a save of this device's form, leaves this device's stored file of it
// and its copies in the worktrees alone (a .env's secrets are kept nowhere
// else); a new worktree is seeded only with the patterns listed now.
TEST(ConfigBranchDevices, AnotherDevicesConfigurationWithoutAPatternKeepsItsStoredFile) {
  for (const bool by_sync : {true, false}) {
    SCOPED_TRACE(by_sync ? "taken in by the sync" : "joined in by a save");
    Devices d;
    const auto worktree = d.open_session();
    auto written = d.fx.run(request("write_env_file", R"({"project_id":)" + json_string(d.id) +
                                                          R"(,"pattern":".env","entries":[{"key":"K","value":"V"}]})"))
                       .as_array();
    ASSERT_NE(written.at(1).find("result"), nullptr) << text(written.at(1));
    ASSERT_TRUE(std::filesystem::exists(worktree / ".env"));
    d.store("config/dev.json");
    auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
    const auto* form = read.at(1).find("result");
    ASSERT_NE(form, nullptr) << text(read.at(1));

    d.other_device_saves([](auto& c) { c.copy_patterns = {{".env.local", false}}; });
    if (by_sync) {
      EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}),
                projects::ConfigSyncOutcome::applied);
    } else {
      auto edited = json::parse(json::to_string(*form)).value();
      edited.as_object().erase("revision");
      edited.as_object().insert_or_assign("web_app", json::Value(false));
      const auto saved = d.save(edited, *form->find("revision"));
      ASSERT_EQ(text(saved), R"({"id":1,"result":null})");
      ASSERT_FALSE(lists_pattern(d.origin_config(), ".env")) << "the other device's edit is joined in";
    }

    auto env = d.fx.run(request("read_env_file", R"({"project_id":)" + json_string(d.id) + R"(,"pattern":".env"})"))
                   .as_array();
    EXPECT_EQ(text(*env.at(1).find("result")), R"([{"key":"K","value":"V"}])") << text(env.at(1));
    EXPECT_TRUE(d.stored("config/dev.json"));
    EXPECT_TRUE(std::filesystem::exists(worktree / ".env")) << "the placed copy stays";

    // Its place free again, the worktree is seeded as a new one would be.
    std::filesystem::remove(worktree / ".env");
    projects::seed_worktree_from_db(d.fx.state(), d.id, worktree);
    EXPECT_FALSE(std::filesystem::exists(worktree / ".env")) << "a pattern no longer listed is not seeded";
    EXPECT_FALSE(std::filesystem::exists(worktree / "config" / "dev.json"));
  }
}

// A pattern this device's own form drops loses its stored file; the others
// keep theirs.
TEST(ConfigBranchDevices, APatternThisDevicesSaveDropsLosesItsStoredFile) {
  Devices d;
  d.store(".env");
  d.store("config/dev.json");
  auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
  const auto* form = read.at(1).find("result");
  ASSERT_NE(form, nullptr) << text(read.at(1));
  auto edited = json::parse(json::to_string(*form)).value();
  edited.as_object().erase("revision");
  auto& patterns = edited.as_object().find("copy_patterns")->as_array();
  std::erase_if(patterns, [](const json::Value& p) { return p.find("pattern")->as_string() == "config/dev.json"; });
  ASSERT_EQ(text(d.save(edited, *form->find("revision"))), R"({"id":1,"result":null})");
  EXPECT_FALSE(d.stored("config/dev.json"));
  EXPECT_TRUE(d.stored(".env"));
}

// The form is read, another device pushes a command edit, then the form is
// saved with its own: both adding a command at the end of the list keeps
// both; both changing the same command is refused and says why, origin
// keeping the other device's document. The same whether the sync took the
// other edit in first or the save's fetch did.
TEST(ConfigBranchDevices, ASaveJoinsAnotherDevicesCommandEditOrIsRefusedWhereBothChangedOne) {
  struct Case {
    const char* name;
    project_config::ProjectConfigCommand theirs;
    project_config::ProjectConfigCommand ours;  // replaces "dev" when named so, else added
    std::optional<std::vector<std::string>> saved;  // none: refused
  };
  const Case cases[] = {
      {"both added one", {"test", "npm test", "init", false}, {"lint", "npm run lint", "init", false},
       std::vector<std::string>{"npm run dev", "npm run lint", "npm test"}},
      {"both changed dev", {"dev", "npm start", "startup", false}, {"dev", "npm run dev -- --host", "startup", false},
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool synced_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (synced_first ? ", synced before the save" : ", taken in by the save"));
      Devices d;
      auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
      const auto* form = read.at(1).find("result");
      ASSERT_NE(form, nullptr) << text(read.at(1));
      const json::Value revision = *form->find("revision");

      const std::string theirs = d.other_device_saves([&](auto& config) {
        std::erase_if(config.commands, [&](const auto& k) { return k.name == c.theirs.name; });
        config.commands.push_back(c.theirs);
      });
      if (synced_first) {
        EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}),
                  projects::ConfigSyncOutcome::applied);
      }

      auto edited = json::parse(json::to_string(*form)).value();
      edited.as_object().erase("revision");
      json::Object command;
      command.insert_or_assign("name", json::Value(c.ours.name));
      command.insert_or_assign("command", json::Value(c.ours.command));
      command.insert_or_assign("type", json::Value(c.ours.type));
      auto& commands = edited.as_object().find("commands")->as_array();
      if (c.ours.name == "dev") commands.clear();
      commands.push_back(json::Value(std::move(command)));
      const auto saved = d.save(edited, revision);

      const auto on_origin = d.origin_config();
      std::vector<std::string> lines;
      for (const auto& k : on_origin.commands) lines.push_back(k.command);
      if (c.saved) {
        EXPECT_EQ(text(saved), R"({"id":1,"result":null})");
        EXPECT_EQ(lines, *c.saved);
        continue;
      }
      const auto* error = saved.find("error");
      ASSERT_NE(error, nullptr) << text(saved);
      EXPECT_NE(text(*error).find(projects::kConfigChangedMeanwhile), std::string::npos) << text(*error);
      EXPECT_EQ(d.origin_tip(), theirs);
      EXPECT_EQ(lines, std::vector<std::string>{c.theirs.command}) << "the other device's edit stays";
      EXPECT_EQ(git_out(d.folder(), {"rev-parse", "quaverlin/config"}), theirs) << "nothing committed here";
    }
  }
}

// Right after a clone (no local configuration branch yet, origin's copy
// fetched with the clone), a project server's recommendation is added to the
// team's configuration, never to the defaults in its place.
TEST(ConfigBranchDevices, ARecommendationRightAfterTheCloneKeepsTheTeamsConfiguration) {
  Devices d(false, [](testing::RepoBuilder& work) {
    work.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
    work.git({"rm", "-r", "--quiet", "--cached", "."});
    work.commit_file(".zorv/project.yaml", "commands:\n  - name: api\n    command: npm run api\n    type: startup\n",
                     "Team configuration");
    work.git({"checkout", "--quiet", "main"});
  });
  ASSERT_EQ(git_out(d.folder(), {"for-each-ref", "refs/heads/quaverlin/config"}), "") << "the clone has no local branch";
  ASSERT_NE(git_out(d.folder(), {"for-each-ref", "refs/remotes/origin/quaverlin/config"}), "");

  project_config::McpServerRecommendation recommendation;
  recommendation.registry_name = "io.example/search";
  recommendation.transport_type = "stdio";
  ASSERT_TRUE(mcp_server_commands::add_mcp_server_recommendation(d.folder(), recommendation));
  (void)projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {});

  const auto on_origin = d.origin_config();
  ASSERT_EQ(on_origin.commands.size(), 1U) << "the team's commands stay";
  EXPECT_EQ(on_origin.commands[0].name, "api");
  ASSERT_EQ(on_origin.mcp_servers.size(), 1U);
  EXPECT_EQ(on_origin.mcp_servers[0].registry_name, "io.example/search");
}

// The events named `name` received so far, by their payloads.
std::vector<std::string> received(events::EventReceiver& events, std::string_view name) {
  std::vector<std::string> payloads;
  for (auto got = events.try_recv(); got.is_event() || got.is_lagged(); got = events.try_recv()) {
    if (got.is_event() && got.event().event == name) payloads.push_back(got.event().payload);
  }
  return payloads;
}

// Whether the project's watcher follows `pattern`: a file written under it in
// the worktree is stored. A watcher restarts on a task of its own, and one
// started after the write never sees it: the file is written again (with new
// content) each time the watcher stays quiet.
bool followed(Devices& d, const std::filesystem::path& worktree, const std::string& pattern) {
  auto events = d.fx.state().events().bus().subscribe();
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int written = 0; std::chrono::steady_clock::now() < until; ++written) {
    std::ofstream(worktree / pattern) << "written " << written << "\n";
    for (auto got = events.recv_for(2s); got.is_event(); got = events.recv_for(2s)) {
      if (got.event().event == "project:files_synced" && d.stored(pattern)) return true;
    }
  }
  return false;
}

// Another device pushes a new copy pattern and turns the web app off; this
// device's configuration form is read, or a project MCP server's
// recommendation is added, before its background sync runs. That read
// fast-forwards the branch, so the sync finds it in step: what follows from
// a configuration come from origin (the row's web-app flag, the watcher on
// the new pattern, "project:config_updated") is done all the same, once. The
// form's read does it at once; the recommendation, made without the
// application's state, leaves it to the sync that pushes it.
TEST(ConfigBranchDevices, AConfigurationAReadTakesInFromOriginIsFollowedOnce) {
  struct Case {
    const char* name;
    std::function<void(Devices&)> read;
    bool at_once;
    projects::ConfigSyncOutcome synced;
  };
  const Case cases[] = {
      {"the configuration form's read",
       [](Devices& d) {
         auto read = d.fx.run(request("get_project_config", R"({"project_id":)" + json_string(d.id) + "}")).as_array();
         ASSERT_NE(read.at(1).find("result"), nullptr) << text(read.at(1));
       },
       true, projects::ConfigSyncOutcome::unchanged},
      {"a project MCP server's recommendation",
       [](Devices& d) {
         // A fetch brought origin's copy; this device's branch is where it was.
         git_out(d.folder(),
                 {"fetch", "--quiet", "origin", "+refs/heads/quaverlin/config:refs/remotes/origin/quaverlin/config"});
         project_config::McpServerRecommendation recommendation;
         recommendation.registry_name = "io.example/search";
         recommendation.transport_type = "stdio";
         ASSERT_TRUE(mcp_server_commands::add_mcp_server_recommendation(d.folder(), recommendation));
       },
       false, projects::ConfigSyncOutcome::pushed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d;
    auto manager = std::make_shared<projects::FileSyncManager>(d.fx.state());
    d.fx.state().publish_file_sync(manager);
    const struct Stop {
      std::shared_ptr<projects::FileSyncManager> manager;
      ~Stop() { manager->shutdown(); }
    } stop{manager};
    const auto worktree = d.open_session();
    manager->watch_project_files(d.id, d.folder().string());
    ASSERT_TRUE(manager->is_watching(d.id));

    const std::string theirs = d.other_device_saves([](auto& config) {
      config.web_app = false;
      config.copy_patterns.push_back({"local.json", false});
    });
    auto events = d.fx.state().events().bus().subscribe();
    c.read(d);
    if (c.at_once) {
      EXPECT_EQ(git_out(d.folder(), {"rev-parse", "quaverlin/config"}), theirs) << "the read took origin's in";
      EXPECT_EQ(received(events, "project:config_updated").size(), 1U);
    }
    EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}), c.synced);
    const auto announced = received(events, "project:config_updated");
    EXPECT_EQ(announced.size(), c.at_once ? 0U : 1U) << "announced once, by the read or by the sync";
    for (const auto& payload : announced) EXPECT_NE(payload.find(d.id), std::string::npos) << payload;

    auto db = d.fx.state().db().get().value();
    EXPECT_FALSE(db::fetch_project(*db.pool, d.id)->web_app) << "the row follows the web-app flag";
    EXPECT_TRUE(followed(d, worktree, "local.json")) << "the watcher follows the pattern that came";
    EXPECT_EQ(projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {}),
              projects::ConfigSyncOutcome::unchanged);
    EXPECT_TRUE(received(events, "project:config_updated").empty()) << "nothing is owed any more";
  }
}

// A commit on the branch made while the sync is taking origin's newer
// configuration in waits for it, and lands on what the sync took: nothing
// diverges, nothing of either is lost.
TEST(ConfigBranchDevices, ACommitWhileTheSyncMovesTheBranchWaitsForItsTurn) {
  struct Case {
    const char* name;
    std::function<Result<void>(const std::filesystem::path&)> commit;
    std::function<bool(const project_config::ProjectConfig&)> made;
  };
  const Case cases[] = {
      {"MCP recommendation",
       [](const std::filesystem::path& folder) {
         project_config::McpServerRecommendation recommendation;
         recommendation.registry_name = "io.example/search";
         recommendation.transport_type = "stdio";
         return mcp_server_commands::add_mcp_server_recommendation(folder, recommendation);
       },
       [](const project_config::ProjectConfig& c) { return c.mcp_servers.size() == 1; }},
      {"import configuration",
       [](const std::filesystem::path& folder) {
         projects::ImportConfigRequest imported;
         imported.development_branch = "develop";
         return projects::save_import_config(folder, imported);
       },
       [](const project_config::ProjectConfig& c) { return c.git && c.git->development_branch == "develop"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d;
    const std::string theirs = d.other_device_saves([](auto& config) { config.web_app = false; });
    d.fx.origin->stall(true);
    auto sync = std::async(std::launch::async, [&] {
      return projects::sync_project_config(d.fx.state(), d.folder(), {d.id}, {});
    });
    bool fetching = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; !fetching && std::chrono::steady_clock::now() < until;) {
      fetching = !d.fx.origin->held_requests().empty();
      if (!fetching) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fetching) << "the sync asked origin";
    auto committed = std::async(std::launch::async, [&] { return c.commit(d.folder()); });
    // Time for a commit that does not wait to land beside the sync.
    (void)committed.wait_for(300ms);
    d.fx.origin->stall(false);
    EXPECT_EQ(sync.get(), projects::ConfigSyncOutcome::applied);
    ASSERT_TRUE(committed.get());

    const std::string tip = git_out(d.folder(), {"rev-parse", "quaverlin/config"});
    EXPECT_EQ(git_out(d.folder(), {"rev-parse", tip + "^"}), theirs);
    auto local = project_config::decode_project_config(
        git_out(d.folder(), {"show", "quaverlin/config:.zorv/project.yaml"}) + "\n");
    ASSERT_TRUE(local);
    EXPECT_TRUE(c.made(*local));
    EXPECT_FALSE(local->web_app) << "the other device's edit is kept";
  }
}

}  // namespace
}  // namespace quaverlin::project_commands

// Deleting sessions over the web remote: soft delete with its clean-up and
// restore, permanent delete (only of a deleted session), the safety check,
// quarantined sessions and their safe delete.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "after_setup_pushes.hpp"
#include "db/app_settings.hpp"
#include "db/handle.hpp"
#include "db/session_state.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "paths/paths.hpp"
#include "projects/publish_session.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_remote_fixture.hpp"
#include "session_commands/session_deletion_commands.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "support/git_http_server.hpp"
#include "support/stop_while_held.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

std::string session_param(const std::string& id, const std::string& extra = "") {
  return R"({"session_id":)" + json_string(id) + extra + "}";
}

std::string created_id(SessionRemote& fx) {
  auto results = fx.run(fx.create_step()).as_array();
  return result_of(results[1]).find("id")->as_string();
}

bool has_ref(const fs::path& repo, const std::string& ref) {
  return !git_out(repo, {"for-each-ref", "--format=%(refname)", ref}).empty();
}

std::int64_t row_count(SessionRemote& fx, const std::string& id) {
  auto db = fx.state().db().get();
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE id = ?", {id}, [](db::Row& r) {
    return r.text("id");
  });
  return rows ? static_cast<std::int64_t>(rows->size()) : -1;
}

TEST(DeleteSession, SoftDeletesCleansUpAndRestores) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  const std::string sid = substrate::short_sid_for(id);
  auto results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")) +
                        "," + SessionRemote::drain("sessions:deleted") + "," +
                        SessionRemote::request("list_sessions", "{}") + "," +
                        SessionRemote::request("list_deleted_sessions",
                                               R"({"project_id":)" + json_string(fx.project_id) + "}"))
                     .as_array();
  EXPECT_EQ(text(result_of(results[1])), R"({"warnings":[]})");
  EXPECT_EQ(text(results[2].as_array().back()),
            R"({"event":"sessions:deleted","payload":{"session_id":")" + id + R"(","project_id":")" + fx.project_id +
                R"("}})");
  EXPECT_EQ(result_of(results[3]).as_array().size(), 0U);
  const auto& deleted = result_of(results[4]).as_array();
  ASSERT_EQ(deleted.size(), 1U);
  EXPECT_EQ(deleted[0].find("id")->as_string(), id);
  EXPECT_EQ(deleted[0].find("branch_status")->as_string(), "gone");

  // The clean-up after the answer: worktree gone, this device's marker written.
  const auto device = db::get_substrate_device_id(fx.state().db());
  ASSERT_TRUE(device);
  EXPECT_TRUE(SessionRemote::eventually([&] { return !fs::exists(fx.worktree_of(id)); }));
  EXPECT_TRUE(SessionRemote::eventually(
      [&] { return has_ref(fx.bare, "refs/quaverlin/users/" + *device + "/deleted/" + sid); }));
  EXPECT_EQ(row_count(fx, id), 1);
  // The marker reaches origin; a tombstone stands there too, as another
  // device's clean-up would have left it.
  const std::string marker = "refs/quaverlin/users/" + *device + "/deleted/" + sid;
  const std::string tombstone = "refs/quaverlin/deleted/" + sid;
  ASSERT_TRUE(SessionRemote::eventually([&] { return has_ref(fx.origin_repo(), marker); }));
  git_out(fx.origin_repo(), {"update-ref", tombstone, marker});
  ASSERT_TRUE(has_ref(fx.origin_repo(), tombstone));

  results = fx.run(SessionRemote::request("restore_session", session_param(id)) + "," +
                   SessionRemote::drain("sessions:restored") + "," + SessionRemote::request("list_sessions", "{}") +
                   "," + SessionRemote::request("restore_session", session_param(id)))
                .as_array();
  const auto& restored = result_of(results[1]);
  EXPECT_EQ(restored.find("id")->as_string(), id);
  EXPECT_EQ(text(*results[2].as_array().back().find("payload")), text(restored));
  ASSERT_EQ(result_of(results[3]).as_array().size(), 1U);
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(id) / "README.md"));
  EXPECT_FALSE(has_ref(fx.bare, marker));
  // Restoring takes both marks off origin, and nothing stays queued for them.
  EXPECT_FALSE(has_ref(fx.origin_repo(), marker));
  EXPECT_FALSE(has_ref(fx.origin_repo(), tombstone));
  EXPECT_FALSE(has_ref(fx.bare, "refs/quaverlin/outbox/lifecycle/delete/"));
  EXPECT_EQ(error_of(results[4]), "Not found: Deleted session not found: " + id);
}

// A terminal start that comes once the session is deleted (one that waited
// for its turn while the deletion ended the session's terminals) starts
// nothing: neither the agent nor another shell.
TEST(DeleteSession, NoTerminalStartsInTheSessionOnceItIsDeleted) {
  SessionRemote fx;
  auto terminals = std::make_shared<terminal::PtyManager>();
  fx.state().publish_terminals(terminals);
  const std::string id = created_id(fx);
  const auto spawn = [&](const std::string& terminal) {
    return SessionRemote::request("pty_spawn", R"({"session_id":)" + json_string(terminal) +
                                                   R"(,"command":"/bin/sleep","args":["30"],"cwd":)" +
                                                   json_string(fx.bare.string()) + R"(,"cols":80,"rows":24})");
  };
  auto results = fx.run(spawn(id + "::shell:1")).as_array();
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")) +
                   "," + spawn(id) + "," + spawn(id + "::shell:2"))
                .as_array();
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  EXPECT_EQ(error_of(results.at(2)), "Invalid operation: Session " + id + " was deleted: no terminal starts in it");
  EXPECT_EQ(error_of(results.at(3)), "Invalid operation: Session " + id + " was deleted: no terminal starts in it");
  EXPECT_FALSE(terminals->contains(id));
  EXPECT_FALSE(terminals->contains(id + "::shell:1"));
  EXPECT_FALSE(terminals->contains(id + "::shell:2"));
  terminals->shutdown_all();
}

TEST(PermanentlyDeleteSession, RefusesALiveSessionBeforeTouchingAnythingThenRemovesADeletedOne) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  const std::string sid = substrate::short_sid_for(id);
  const std::string permanent =
      SessionRemote::request("permanently_delete_session", session_param(id, R"(,"delete_remote_branch":true)"));
  auto results = fx.run(permanent).as_array();
  EXPECT_EQ(error_of(results[1]), "Not found: Deleted session not found: " + id);
  EXPECT_FALSE(has_ref(fx.bare, "refs/quaverlin/deleted/" + sid));
  EXPECT_TRUE(has_ref(fx.bare, "refs/quaverlin/sessions/" + sid + "/meta"));
  EXPECT_TRUE(fs::exists(fx.worktree_of(id)));
  EXPECT_EQ(row_count(fx, id), 1);
  ASSERT_TRUE(SessionRemote::eventually([&] { return has_ref(fx.origin_repo(), "refs/quaverlin/sessions/" + sid + "/meta"); }));

  results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")) +
                   "," + permanent + "," + SessionRemote::drain("sessions:deleted"))
                .as_array();
  EXPECT_EQ(text(result_of(results[2])), R"({"warnings":[]})") << text(results[2]);
  EXPECT_EQ(row_count(fx, id), 0);
  EXPECT_FALSE(fx.manager->get_session_state(id));
  // The permanent tombstone reaches origin, the session's refs leave it.
  EXPECT_TRUE(substrate::lifecycle::is_session_permanently_deleted(fx.origin_repo(), sid));
  EXPECT_FALSE(has_ref(fx.origin_repo(), "refs/quaverlin/sessions/" + sid));
  EXPECT_FALSE(has_ref(fx.bare, "refs/quaverlin/sessions/" + sid));
  EXPECT_TRUE(SessionRemote::eventually([&] { return !fs::exists(fx.worktree_of(id)); }));
}

// What the session's terminals showed (their histories, which may hold a
// token an agent printed) goes for good with the session, and no command
// serves it afterwards; another session's history stays.
TEST(PermanentlyDeleteSession, TakesTheHistoriesOfTheSessionsTerminalsWithIt) {
  SessionRemote fx;
  fx.state().publish_data_dir(fx.manager->data_dir());
  const std::string id = created_id(fx);
  const std::string other = created_id(fx);
  const auto append = [](const std::string& terminal) {
    return SessionRemote::request("pty_append_history", R"({"session_id":)" + json_string(terminal) +
                                                            R"(,"lines":[{"ts":1,"text":"TOKEN=s3cret"}]})");
  };
  const auto history = [](const std::string& terminal) {
    return SessionRemote::request("pty_get_history", session_param(terminal));
  };
  auto results = fx.run(append(id) + "," + append(id + "::shell:1") + "," + append(other)).as_array();
  for (std::size_t at = 1; at < results.size(); ++at) {
    ASSERT_NE(results[at].find("result"), nullptr) << text(results[at]);
  }
  const fs::path own = terminal::terminal_history_path(fx.manager->data_dir(), id);
  const fs::path shell = terminal::terminal_history_path(fx.manager->data_dir(), id + "::shell:1");
  ASSERT_TRUE(fs::exists(own));
  ASSERT_TRUE(fs::exists(shell));

  results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")) +
                   "," + SessionRemote::request("permanently_delete_session", session_param(id, R"(,"delete_remote_branch":false)")) +
                   "," + history(id) + "," + history(id + "::shell:1") + "," + history(other))
                .as_array();
  ASSERT_EQ(text(result_of(results[2])), R"({"warnings":[]})") << text(results[2]);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(shell));
  EXPECT_EQ(text(result_of(results[3])), "[]");
  EXPECT_EQ(text(result_of(results[4])), "[]");
  EXPECT_EQ(text(result_of(results[5])), R"([{"ts":1,"text":"TOKEN=s3cret"}])");
}

// The clean-up after a deletion removes the worktree after a build of it
// under way (the test holds the build's lock, as a file or checkpoint request
// for the session would), and no build afterwards brings it back.
TEST(DeleteSession, TheWorktreeGoesAfterABuildUnderWayAndIsNotBuiltAgain) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  const std::string sid = substrate::short_sid_for(id);
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  ASSERT_TRUE(fs::exists(fx.worktree_of(id)));
  auto& locks = fx.state().worktree_locks();
  std::optional<runtime::KeyedMutex<std::string>::Guard> building(locks.lock(sid));

  const std::string request =
      SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)"));
  auto results = fx.run(request).as_array();
  ASSERT_EQ(text(result_of(results[1])), R"({"warnings":[]})") << text(results[1]);
  while (locks.waiting(sid) == 0 && fs::exists(fx.worktree_of(id))) std::this_thread::yield();
  EXPECT_TRUE(fs::exists(fx.worktree_of(id))) << "the worktree went while it was being built";
  EXPECT_EQ(locks.waiting(sid), 1U);
  building.reset();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  EXPECT_FALSE(fs::exists(fx.worktree_of(id)));

  auto db = fx.state().db().get();
  auto project = db::fetch_project(*db->pool, fx.project_id);
  ASSERT_TRUE(project);
  auto again = session_workspace::materialize_session_worktree(fx.state(), id, *project);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: Session " + id + " was deleted");
  EXPECT_FALSE(fs::exists(fx.worktree_of(id)));
}

// The session's branch on origin, as a publish leaves it; answers its name.
std::string branch_on_origin(SessionRemote& fx, const std::string& id) {
  const auto record = fx.manager->get_session_state(id);
  if (!record || !record->branch_name) throw std::runtime_error("the session has no branch");
  const std::string branch = *record->branch_name;
  git_out(fx.bare, {"push", "--quiet", "origin", "refs/heads/main:refs/heads/" + branch});
  git_out(fx.bare, {"update-ref", "refs/remotes/origin/" + branch, "refs/heads/main"});
  return branch;
}

// While it runs, remote work is cut after 0.3 s of silence.
struct ShortSilence {
  ShortSilence() { environment::set_default_remote_silence_for_testing(std::chrono::milliseconds(300)); }
  ~ShortSilence() { environment::set_default_remote_silence_for_testing(std::nullopt); }
};

// The clean-up after a deletion (its marker push, the branch's delete at
// origin) ends on a silent origin instead of running for good; the branch
// stays there.
// The clean-up runs after the answer: a user who restores at once may come
// first. The clean-up then finds the session restored and removes nothing.
TEST(DeleteSession, ACleanUpThatComesAfterTheRestoreRemovesNothing) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  const std::string sid = substrate::short_sid_for(id);
  auto removed = session_registry::soft_delete_session(*fx.manager, id);
  ASSERT_TRUE(removed && *removed);
  auto restored = fx.run(SessionRemote::request("restore_session", session_param(id))).as_array();
  ASSERT_NE(restored.at(1).find("result"), nullptr) << text(restored.at(1));
  session_registry::UserDeleteOptions options;
  options.home = fx.home();
  const auto outcome = session_registry::user_delete_session(*fx.manager, id, **removed, options);
  EXPECT_TRUE(outcome.warnings.empty());
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(id) / "README.md"));
  const auto device = db::get_substrate_device_id(fx.state().db());
  ASSERT_TRUE(device);
  EXPECT_FALSE(has_ref(fx.bare, "refs/quaverlin/users/" + *device + "/deleted/" + sid));
}

// A deletion that takes the session's branch from origin too.
session_registry::UserDeleteOptions removing_the_branch(SessionRemote& fx) {
  session_registry::UserDeleteOptions options;
  options.remove_remote_branch = true;
  options.credentials = environment::account_token(std::nullopt);
  options.home = fx.home();
  return options;
}

TEST(DeleteSession, ASilentOriginEndsTheCleanUpsRemoteWork) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  // The stall is for the clean-up's pushes, not for the set-up's.
  const std::string id = create_after_setup_pushes(fx);
  const std::string branch = branch_on_origin(fx, id);
  auto removed = session_registry::soft_delete_session(*fx.manager, id);
  ASSERT_TRUE(removed && *removed);
  const auto options = removing_the_branch(fx);
  const ShortSilence silence;
  fx.origin->stall(true);
  auto cleaned = std::async(std::launch::async,
                            [&] { return session_registry::user_delete_session(*fx.manager, id, **removed, options); });
  const bool ended = cleaned.wait_for(30s) == std::future_status::ready;
  fx.origin->stall(false);
  ASSERT_TRUE(ended) << "the clean-up went on waiting for a silent origin";
  EXPECT_FALSE(fs::exists(fx.worktree_of(id)));
  EXPECT_TRUE(has_ref(fx.origin_repo(), "refs/heads/" + branch)) << "origin never took the deletion";
  // The branch that stays is told of.
  const auto outcome = cleaned.get();
  ASSERT_EQ(outcome.warnings.size(), 1U);
  EXPECT_TRUE(outcome.warnings[0].starts_with("The branch '" + branch + "' was not deleted on origin: "))
      << outcome.warnings[0];
}

// The branch at origin is one of the session's refs: its deletion waits for
// a push of them under way (a publish), and none runs beside it.
TEST(DeleteSession, TheBranchAtOriginGoesOnlyAfterAPushOfTheSessionUnderWay) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string branch = branch_on_origin(fx, id);
  auto removed = session_registry::soft_delete_session(*fx.manager, id);
  ASSERT_TRUE(removed && *removed);
  const auto options = removing_the_branch(fx);
  auto bare = environment::open_repository(fx.bare);
  ASSERT_TRUE(bare);
  const std::string sid = substrate::short_sid_for(id);
  auto held = substrate::publish::wait_for_push_turn(bare->get(), sid);
  ASSERT_TRUE(held);
  auto cleaned = std::async(std::launch::async,
                            [&] { return session_registry::user_delete_session(*fx.manager, id, **removed, options); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (substrate::publish::push_waiters(bare->get(), sid) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(substrate::publish::push_waiters(bare->get(), sid), 1u) << "the deletion waits for the push under way";
  EXPECT_TRUE(has_ref(fx.origin_repo(), "refs/heads/" + branch));
  held.reset();
  const auto outcome = cleaned.get();
  EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
  EXPECT_FALSE(has_ref(fx.origin_repo(), "refs/heads/" + branch));
}

// A session closed before its deletion is cleaned up from its row: the
// branch the user asked to delete goes from origin, the worktree goes.
TEST(DeleteSession, AClosedSessionIsCleanedUpToo) {
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string branch = branch_on_origin(fx, id);
  auto results = fx.run(SessionRemote::request("close_session", session_param(id)) + "," +
                        SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":true)")))
                     .as_array();
  ASSERT_EQ(text(result_of(results[2])), R"({"warnings":[]})") << text(results[2]);
  EXPECT_FALSE(has_ref(fx.origin_repo(), "refs/heads/" + branch));
  EXPECT_FALSE(fs::exists(fx.worktree_of(id)));
}

// A session anchored on the project's development branch, "main" (an older
// session, or one whose project changed its development branch); answers its id.
std::string session_on_main(SessionRemote& fx, const std::string& id) {
  session_registry::CreateSubstrateSessionRequest request;
  request.record.session_id = id;
  request.record.agent_config_id = "cfg-claude";
  request.record.environment_id = fx.environment_id;
  request.record.project_id = fx.project_id;
  request.record.project_name = "widget";
  request.record.branch_name = "main";
  request.record.base_branch = "main";
  request.bare = fx.bare;
  request.home = fx.home();
  auto made = session_registry::create_substrate_backed_session(*fx.manager, request);
  if (!made) throw std::runtime_error(made.error().display());
  return id;
}

// Origin turns away every deletion of a branch, as a forge's branch rule does.
void refuse_branch_deletions(const fs::path& origin) {
  const auto hook = origin / "hooks" / "update";
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\n"
                         "case \"$3\" in *[!0]*) exit 0 ;; esac\n"
                         "echo 'branches stay here' >&2\n"
                         "exit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
}

// A deletion that asks for the session's branch to go from origin answers
// once that was tried: a branch origin keeps (it refused, it asked for a
// sign-in the project has no account for, or the branch is protected here) is
// named in the answer's warnings, with the reason, and the session is deleted
// here all the same.
TEST(DeleteSession, TheAnswerWarnsOfTheBranchOriginKeeps) {
  struct Case {
    const char* name;
    bool on_main;
    bool refused;
    // Origin asks for a sign-in the project has no account for.
    bool signed_in;
    // The warning's start ("" for none), then a part of the reason.
    std::string warning;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"origin takes the deletion", false, false, false, "", ""},
      {"origin refuses it", false, true, false, "The branch '<branch>' was not deleted on origin: ",
       "Failed to delete remote branch '<branch>': refs/heads/<branch>: hook declined"},
      {"a protected branch", true, false, false, "The branch 'main' was not deleted on origin: ",
       "it is a protected branch of the project"},
      {"no credentials for origin", false, false, true, "The branch '<branch>' was not deleted on origin: ",
       "code=Auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRemote fx;
    const std::string id = c.on_main ? session_on_main(fx, "5b0c1d2e-0000-4000-8000-00000000000b") : created_id(fx);
    const std::string branch = c.on_main ? "main" : branch_on_origin(fx, id);
    const std::string tip = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/" + branch});
    if (c.refused) refuse_branch_deletions(fx.origin_repo());
    // The same repositories behind a sign-in.
    std::unique_ptr<quaverlin::testing::GitHttpServer> guarded;
    if (c.signed_in) {
      guarded = std::make_unique<quaverlin::testing::GitHttpServer>(quaverlin::testing::GitHttpServerOptions{
          fx.root() / "origin", "127.0.0.1", quaverlin::testing::BasicCredentials{"x", "secret"}});
      git_out(fx.bare, {"remote", "set-url", "origin", guarded->url("acme/widget.git")});
    }
    const auto named = [&](std::string text) {
      for (auto at = text.find("<branch>"); at != std::string::npos; at = text.find("<branch>", at + branch.size())) {
        text.replace(at, 8, branch);
      }
      return text;
    };

    auto results =
        fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":true)")))
            .as_array();
    const auto* warnings = result_of(results[1]).find("warnings");
    ASSERT_NE(warnings, nullptr) << text(results[1]);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings->as_array().empty()) << text(*warnings);
      EXPECT_FALSE(has_ref(fx.origin_repo(), "refs/heads/" + branch)) << "origin kept the branch";
    } else {
      ASSERT_EQ(warnings->as_array().size(), 1U) << text(*warnings);
      const std::string& warning = warnings->as_array()[0].as_string();
      EXPECT_TRUE(warning.starts_with(named(c.warning))) << warning;
      EXPECT_NE(warning.find(named(c.reason)), std::string::npos) << warning;
      EXPECT_EQ(git_out(fx.origin_repo(), {"rev-parse", "refs/heads/" + branch}), tip);
    }
    // Deleted here whatever origin did: the row marked, the worktree gone
    // by the time of the answer.
    EXPECT_FALSE(fx.manager->get_session_state(id));
    EXPECT_EQ(row_count(fx, id), 1);
    EXPECT_FALSE(fs::exists(fx.worktree_of(id)));
  }
}

// A permanent deletion that reaches a silent origin (the tombstone, the
// session's refs, its branch there) still removes the session here and
// answers, instead of holding the user's request for good; the branch stays
// on origin, and the answer says so.
TEST(PermanentlyDeleteSession, ASilentOriginEndsTheRemoteWorkAndTheSessionGoesHere) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  const std::string id = created_id(fx);
  const std::string sid = substrate::short_sid_for(id);
  const std::string branch = branch_on_origin(fx, id);
  auto results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")))
                     .as_array();
  ASSERT_EQ(text(result_of(results[1])), R"({"warnings":[]})");
  const auto device = db::get_substrate_device_id(fx.state().db());
  ASSERT_TRUE(device);
  ASSERT_TRUE(SessionRemote::eventually(
      [&] { return has_ref(fx.origin_repo(), "refs/quaverlin/users/" + *device + "/deleted/" + sid); }));

  const ShortSilence silence;
  fx.origin->stall(true);
  auto answered = std::async(std::launch::async, [&] {
    return text(fx.run(SessionRemote::request("permanently_delete_session",
                                              session_param(id, R"(,"delete_remote_branch":true)")))
                    .as_array()
                    .at(1));
  });
  const bool ended = answered.wait_for(30s) == std::future_status::ready;
  fx.origin->stall(false);
  ASSERT_TRUE(ended) << "the deletion went on waiting for a silent origin";
  const std::string answer = answered.get();
  EXPECT_TRUE(answer.starts_with(R"({"id":1,"result":{"warnings":["The session was deleted, but its branch ')" + branch +
                                 "' is still on origin: "))
      << answer;
  EXPECT_NE(answer.find("sent nothing for 0.3 s"), std::string::npos) << answer;
  EXPECT_EQ(row_count(fx, id), 0);
  EXPECT_FALSE(has_ref(fx.bare, "refs/heads/" + branch));
  EXPECT_TRUE(has_ref(fx.origin_repo(), "refs/heads/" + branch)) << "origin never took the deletion";
}

bool row_restored(SessionRemote& fx, const std::string& id) {
  auto db = fx.state().db().get();
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL", {id},
                                  [](db::Row& r) { return r.text("id"); });
  return rows && !rows->empty();
}

// Soft-deletes the session and waits for the clean-up after the answer to
// end (its marker on origin).
void delete_and_clean_up(SessionRemote& fx, const std::string& id) {
  auto results = fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")))
                     .as_array();
  ASSERT_EQ(text(result_of(results[1])), R"({"warnings":[]})");
  const auto device = db::get_substrate_device_id(fx.state().db());
  ASSERT_TRUE(device);
  ASSERT_TRUE(SessionRemote::eventually([&] {
    return has_ref(fx.origin_repo(), "refs/quaverlin/users/" + *device + "/deleted/" + substrate::short_sid_for(id));
  }));
}

// A permanent deletion holds the session's deletion turn to its end, pushes
// included: a restore asked while origin holds one of them waits, then finds
// the session gone. None runs in between, to leave a live session whose refs
// the queued deletion then takes away here and on origin.
TEST(PermanentlyDeleteSession, ARestoreAskedWhileItPushesWaitsAndFindsTheSessionGone) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string sid = substrate::short_sid_for(id);
  delete_and_clean_up(fx, id);
  if (HasFatalFailure()) return;

  fx.origin->stall(true);
  auto deleting = std::async(std::launch::async, [&] { return permanently_delete_session(fx.state(), id, false); });
  const bool pushing = SessionRemote::eventually([&] { return !fx.origin->held_requests().empty(); }, 30s);
  auto restoring = std::async(std::launch::async, [&] { return restore_session(fx.state(), id); });
  const bool reached = SessionRemote::eventually(
      [&] { return session_registry::deletion_turn_waiters(id) == 1 || row_restored(fx, id); }, 30s);
  const bool restored_meanwhile = row_restored(fx, id);
  fx.origin->stall(false);
  auto deleted = deleting.get();
  auto restored = restoring.get();
  ASSERT_TRUE(pushing) << "the deletion never pushed";
  ASSERT_TRUE(reached) << "the restore neither waited nor ran";
  EXPECT_FALSE(restored_meanwhile) << "the restore ran while the deletion pushed";
  ASSERT_TRUE(deleted) << deleted.error().display();
  ASSERT_FALSE(restored) << "a session whose refs are gone was restored";
  EXPECT_EQ(restored.error().display(), "Not found: Deleted session not found: " + id);
  EXPECT_EQ(row_count(fx, id), 0);
  EXPECT_FALSE(has_ref(fx.bare, "refs/quaverlin/sessions/" + sid));
  EXPECT_FALSE(has_ref(fx.origin_repo(), "refs/quaverlin/sessions/" + sid));
}

// A permanent deletion whose rows stayed (the database refused their
// removal, or the program stopped first) leaves the session deleted and the
// deletion of its refs queued. Restoring it takes that deletion out of the
// queue: a later flush leaves the restored session its refs.
TEST(DeletedSession, ARestoreTakesTheQueuedDeletionOfItsRefsBack) {
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string sid = substrate::short_sid_for(id);
  delete_and_clean_up(fx, id);
  if (HasFatalFailure()) return;
  session_registry::permanently_delete_substrate_session(*fx.manager, id, fx.bare, std::nullopt, {});
  const std::string queued = "refs/quaverlin/outbox/session-delete/" + sid;
  ASSERT_TRUE(has_ref(fx.bare, queued));

  auto restored = restore_session(fx.state(), id);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_FALSE(has_ref(fx.bare, queued));
  auto flushed = substrate::lifecycle::flush_lifecycle_outbox(fx.bare, environment::account_token(std::nullopt));
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_TRUE(has_ref(fx.bare, "refs/quaverlin/sessions/" + sid + "/meta"));
  EXPECT_TRUE(has_ref(fx.origin_repo(), "refs/quaverlin/sessions/" + sid + "/meta"));
  EXPECT_FALSE(substrate::lifecycle::tombstone_exists(fx.bare, sid));
}

// A restored session's worktree is built again where the session stood: on
// its newest checkpoint, past the one it published, and with the staging the
// user had when that checkpoint was taken (left unstaged, staged, added with
// intent to add), as a restore of the checkpoint gives it back.
TEST(DeletedSession, ARestoreBuildsTheWorktreeOnTheCheckpointItStoodOnWithItsStaging) {
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const auto worktree = fx.worktree_of(id);
  const auto save = [&](const std::string& title) {
    auto row = substrate::checkpoint::substrate_create_checkpoint({worktree, id, title});
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  };
  std::ofstream(worktree / "a.txt") << "published\n";
  save("published");
  auto published = projects::publish_session(fx.state(), id, false, {});
  ASSERT_TRUE(published) << published.error().display();
  std::ofstream(worktree / "a.txt") << "changed, not staged\n";
  std::ofstream(worktree / "after.txt") << "after\n";
  std::ofstream(worktree / "intended.txt") << "intended\n";
  std::ofstream(worktree / "untracked.txt") << "untracked\n";
  git_out(worktree, {"add", "after.txt"});
  git_out(worktree, {"add", "-N", "intended.txt"});
  const std::string latest = save("after the publish");
  const std::string index = git_out(worktree, {"ls-files", "--stage"});
  const std::string status = git_out(worktree, {"status", "--porcelain", "--untracked-files=all"});

  delete_and_clean_up(fx, id);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SessionRemote::eventually([&] { return !fs::exists(worktree); }));
  auto restored = restore_session(fx.state(), id);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(git_out(worktree, {"rev-parse", "HEAD"}), latest);
  EXPECT_TRUE(fs::is_regular_file(worktree / "after.txt"));
  EXPECT_EQ(git_out(worktree, {"ls-files", "--stage"}), index);
  EXPECT_EQ(git_out(worktree, {"status", "--porcelain", "--untracked-files=all"}), status);
}

// A recording that outlived its live file (a session synced from another
// device, or one whose recording went into its checkpoints) is still listed
// as kept when the checkpoint the session stood on holds it.
TEST(DeletedSession, IsListedWithTheRecordingItsCurrentCheckpointKeeps) {
  struct Case {
    const char* name;
    bool recorded;
  };
  for (const Case& c : {Case{"checkpoint with a recording", true}, Case{"checkpoint without one", false}}) {
    SCOPED_TRACE(c.name);
    SessionRemote fx;
    const std::string id = create_after_setup_pushes(fx);
    const auto worktree = fx.worktree_of(id);
    std::ofstream(worktree / "a.txt") << "work\n";
    substrate::checkpoint::CheckpointRequest request{worktree, id, "work"};
    if (c.recorded) {
      const fs::path tape = fx.root() / "tape.cast";
      std::ofstream(tape) << "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000}\n"
                          << "[0.5, \"o\", \"$ make\\r\\n\"]\n";
      request.recording = tape;
      request.recording_started_at_ms = 1700000000000;
    }
    auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(checkpoint) << checkpoint.error().display();
    {
      auto db = fx.state().db().get();
      ASSERT_TRUE(db::write_session_current_checkpoint(*db, id, checkpoint->id));
    }
    delete_and_clean_up(fx, id);
    if (HasFatalFailure()) return;
    // No live recording file: the fixture's state has no data folder.
    ASSERT_TRUE(fx.state().data_dir().empty());

    auto listed = list_deleted_sessions(fx.state(), fx.project_id);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0].has_recording, c.recorded);
  }
}

// A deleted session's remote work cut by the program's stop.
struct StopCase {
  const char* name;
  // The user's request, once the session is deleted and its marker is on
  // origin.
  std::function<Result<std::vector<std::string>>(SessionRemote&, const std::string& id)> work;
  // What the request's answer warns of ("<branch>" for the session's branch).
  std::vector<std::string> warnings;
  // What stands here and on origin after the stop.
  std::function<void(SessionRemote&, const std::string& id, const std::string& branch)> after;
};

// The program's stop while origin holds the remote work of a permanent
// deletion or of a restore ends it at once, under the real silence limit:
// the request is done here, and what origin did not take stays queued in
// the outbox, as after a silence.
TEST(DeletedSession, TheProgramsStopEndsTheRemoteWorkAndLeavesItQueued) {
  using namespace std::chrono_literals;
  const std::vector<StopCase> cases = {
      {"permanent deletion",
       [](SessionRemote& fx, const std::string& id) -> Result<std::vector<std::string>> {
         auto deleted = permanently_delete_session(fx.state(), id, true);
         if (!deleted) return fail(deleted.error());
         return deleted->warnings;
       },
       {"The session was deleted, but its branch '<branch>' is still on origin: Quaverlin is closing"},
       [](SessionRemote& fx, const std::string& id, const std::string& branch) {
         const std::string sid = substrate::short_sid_for(id);
         EXPECT_EQ(row_count(fx, id), 0);
         EXPECT_FALSE(substrate::lifecycle::is_session_permanently_deleted(fx.origin_repo(), sid));
         EXPECT_TRUE(has_ref(fx.bare, "refs/quaverlin/outbox/")) << "the undelivered deletion left the outbox";
         EXPECT_TRUE(has_ref(fx.origin_repo(), "refs/heads/" + branch));
       }},
      {"restore",
       [](SessionRemote& fx, const std::string& id) -> Result<std::vector<std::string>> {
         auto restored = restore_session(fx.state(), id);
         if (!restored) return fail(restored.error());
         return std::vector<std::string>{};
       },
       {},
       [](SessionRemote& fx, const std::string& id, const std::string&) {
         const std::string sid = substrate::short_sid_for(id);
         const auto device = db::get_substrate_device_id(fx.state().db());
         ASSERT_TRUE(device);
         const std::string marker = "refs/quaverlin/users/" + *device + "/deleted/" + sid;
         EXPECT_TRUE(fx.manager->get_session_state(id));
         EXPECT_FALSE(has_ref(fx.bare, marker));
         EXPECT_TRUE(has_ref(fx.origin_repo(), marker));
         EXPECT_TRUE(has_ref(fx.bare, "refs/quaverlin/outbox/lifecycle/delete/"))
             << "the marker's undelivered removal left the outbox";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRemote fx;
    const std::string id = created_id(fx);
    const std::string sid = substrate::short_sid_for(id);
    const std::string branch = branch_on_origin(fx, id);
    auto results =
        fx.run(SessionRemote::request("delete_session", session_param(id, R"(,"delete_remote_branch":false)")))
            .as_array();
    ASSERT_EQ(text(result_of(results[1])), R"({"warnings":[]})");
    const auto device = db::get_substrate_device_id(fx.state().db());
    ASSERT_TRUE(device);
    ASSERT_TRUE(SessionRemote::eventually(
        [&] { return has_ref(fx.origin_repo(), "refs/quaverlin/users/" + *device + "/deleted/" + sid); }));

    auto stopped = quaverlin::testing::stop_while_origin_holds<Result<std::vector<std::string>>>(
        *fx.origin, [&] { return c.work(fx, id); }, [&] { (void)fx.state().runtime().shutdown(5s); });
    ASSERT_TRUE(stopped.origin_was_asked);
    EXPECT_TRUE(stopped.ended_in_time) << "the request went on waiting for a silent origin after the stop";
    ASSERT_TRUE(stopped.result) << stopped.result.error().display();
    std::vector<std::string> warnings = c.warnings;
    for (auto& warning : warnings) {
      if (const auto at = warning.find("<branch>"); at != std::string::npos) warning.replace(at, 8, branch);
    }
    EXPECT_EQ(*stopped.result, warnings);
    c.after(fx, id, branch);
  }
}

TEST(DeletionSafety, CountsUncommittedWorkInTheSessionsOwnWorktree) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  std::ofstream(fx.worktree_of(id) / "notes.txt") << "unsaved\n";
  std::ofstream(fx.worktree_of(id) / "README.md") << "changed\n";
  auto results = fx.run(SessionRemote::request("check_session_deletion_safety", session_param(id)) + "," +
                        SessionRemote::request("check_session_deletion_safety", session_param("missing")))
                     .as_array();
  const auto& check = result_of(results[1]);
  EXPECT_TRUE(check.find("has_uncommitted_changes")->as_bool());
  EXPECT_EQ(check.find("uncommitted_file_count")->as_unsigned(), 2U);
  EXPECT_EQ(check.find("base_branch")->as_string(), "main");
  EXPECT_FALSE(check.find("has_remote_branch")->as_bool());
  EXPECT_FALSE(check.find("is_protected_branch")->as_bool());
  EXPECT_FALSE(check.find("other_devices_attached")->as_bool());
  EXPECT_TRUE(check.find("pr_number")->is_null());
  EXPECT_EQ(error_of(results[2]), "Not found: Session not found: missing");
}

TEST(QuarantinedSession, IsListedAsSuchAndSafeDeletedWithoutTouchingItsBranch) {
  SessionRemote fx;
  const std::string plain = created_id(fx);
  const std::string quarantined = session_on_main(fx, "5b0c1d2e-0000-4000-8000-00000000000a");
  const std::string main_tip = git_out(fx.bare, {"rev-parse", "refs/heads/main"});

  auto results = fx.run(SessionRemote::request("list_sessions", "{}") + "," +
                        SessionRemote::request("safe_delete_quarantined_session", session_param(plain)) + "," +
                        SessionRemote::request("safe_delete_quarantined_session", session_param(quarantined)) +
                        "," + SessionRemote::drain("sessions:deleted") + "," +
                        SessionRemote::request("list_sessions", "{}"))
                     .as_array();
  const auto& listed = result_of(results[1]).as_array();
  ASSERT_EQ(listed.size(), 2U);
  for (const auto& s : listed) {
    EXPECT_EQ(s.find("quarantined")->as_bool(), s.find("id")->as_string() == quarantined);
  }
  EXPECT_NE(error_of(results[2]).find("Use delete_session instead"), std::string::npos) << error_of(results[2]);
  EXPECT_EQ(text(result_of(results[3])), "null") << text(results[3]);
  ASSERT_EQ(result_of(results[5]).as_array().size(), 1U);
  EXPECT_EQ(row_count(fx, quarantined), 0);
  EXPECT_FALSE(fs::exists(fx.worktree_of(quarantined)));
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", "refs/heads/main"}), main_tip);
  EXPECT_EQ(git_out(fx.origin_repo(), {"rev-parse", "refs/heads/main"}), main_tip);
}

// A safe delete holds the session's deletion turn from its soft delete to
// the removal of its rows: a restore asked while it pushes the deleted
// marker waits for all of it and finds the session gone, instead of
// bringing the session back between the clean-up and the removal, which
// would then erase it.
TEST(QuarantinedSession, ARestoreAskedDuringTheSafeDeleteComesAfterIt) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  const std::string id = session_on_main(fx, "5b0c1d2e-0000-4000-8000-00000000000c");
  fx.origin->stall(true);
  auto deleting = std::async(std::launch::async, [&] { return safe_delete_quarantined_session(fx.state(), id); });
  const bool pushing = SessionRemote::eventually([&] { return !fx.origin->held_requests().empty(); }, 30s);
  auto restoring = std::async(std::launch::async, [&] { return restore_session(fx.state(), id); });
  const bool waiting = SessionRemote::eventually([&] { return session_registry::deletion_turn_waiters(id) == 1; }, 30s);
  bool past_clean_up = false;
  {
    // The rows wait for the database until the deletion is past its
    // clean-up, which the second removal of the worktree (made again here)
    // marks: a restore let through there reads the session as deleted still.
    auto db = fx.state().db().get();
    const db::WriteGuard writes = db::lock_db_writes(*db);
    fs::create_directories(fx.worktree_of(id));
    fx.origin->stall(false);
    past_clean_up = SessionRemote::eventually([&] { return !fs::exists(fx.worktree_of(id)); }, 30s);
  }
  auto deleted = deleting.get();
  auto restored = restoring.get();
  ASSERT_TRUE(pushing) << "the safe delete never pushed its marker";
  ASSERT_TRUE(waiting) << "the restore did not wait for the deletion";
  EXPECT_TRUE(past_clean_up);
  ASSERT_TRUE(deleted) << deleted.error().display();
  ASSERT_FALSE(restored) << "the restore ran in the middle of the deletion";
  EXPECT_EQ(restored.error().display(), "Not found: Deleted session not found: " + id);
  EXPECT_EQ(row_count(fx, id), 0);
}

// A permanent deletion's rows go together and only while the session is
// still deleted: one restored as its guest agents go (the trigger stands
// for that restore) keeps its rows and its recordings.
TEST(PermanentlyDeleteSession, ASessionRestoredAsItsRowsGoKeepsThemAndItsRecordings) {
  SessionRemote fx;
  const std::string id = created_id(fx);
  ASSERT_TRUE(session_registry::soft_delete_session(*fx.manager, id));
  auto db = fx.state().db().get();
  ASSERT_TRUE(db::execute_write(*db,
                                "INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, "
                                "created_at) VALUES ('guest', ?, 'cfg-claude', 'claude-code', 'pty', ?)",
                                {id, std::string("2024-01-01T00:00:00Z")}));
  ASSERT_TRUE(db::execute_write(*db,
                                "CREATE TRIGGER restored_meanwhile BEFORE DELETE ON guest_agents BEGIN UPDATE "
                                "sessions_v2 SET deleted_at = NULL WHERE id = OLD.parent_session_id; END",
                                {}));
  // Beside the fixture's home: the fixture's state has no data folder.
  const fs::path recordings = fx.home() / "recordings";
  const fs::path recording = terminal::session_recording_path(recordings, id);
  fs::create_directories(recording.parent_path());
  std::ofstream(recording) << "recorded\n";

  session_registry::PermanentDeleteOptions options;
  options.keep_branch = true;
  options.home = fx.home();
  options.recordings = recordings;
  auto done = session_registry::permanently_delete_session_rows(*fx.manager, id, options);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("was restored while it was being deleted"), std::string::npos)
      << done.error().display();
  EXPECT_EQ(row_count(fx, id), 1);
  auto guests = db->pool->fetch_all("SELECT id FROM guest_agents WHERE parent_session_id = ?", {id},
                                    [](db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(guests);
  EXPECT_EQ(guests->size(), 1U);
  EXPECT_TRUE(fs::exists(recording));
}

TEST(SessionVisibility, ASessionTombstonedInTheSubstrateLeavesTheList) {
  SessionRemote fx;
  const std::string kept = created_id(fx);
  const std::string gone = created_id(fx);
  ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(fx.bare, substrate::short_sid_for(gone), std::nullopt,
                                                            "elsewhere", false));
  auto results = fx.run(SessionRemote::request("list_sessions", "{}") + "," +
                        SessionRemote::request("get_session", session_param(gone)) + "," +
                        SessionRemote::request("get_session", session_param(kept)))
                     .as_array();
  const auto& listed = result_of(results[1]).as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].find("id")->as_string(), kept);
  EXPECT_EQ(text(result_of(results[2])), "null");
  EXPECT_EQ(result_of(results[3]).find("id")->as_string(), kept);
}

// A page remembers which sessions a project's refs name between listings:
// a session created or tombstoned since is seen by the next page, however
// long the folders of those names had stood still before.
TEST(SessionVisibility, APageFollowsSessionsCreatedAndTombstonedSinceTheLastPage) {
  SessionRemote fx;
  const std::string first = created_id(fx);
  auto settle = [&] {
    const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* folder : {"sessions", "deleted"}) {
      const auto path = fx.bare / "refs" / "quaverlin" / folder;
      std::filesystem::create_directories(path);
      std::filesystem::last_write_time(path, hour_ago);
    }
  };
  auto page = [&] {
    auto results = fx.run(SessionRemote::request("list_sessions", R"({"offset":0,"limit":10})")).as_array();
    std::set<std::string> ids;
    for (const auto& s : result_of(results.at(1)).as_array()) ids.insert(s.find("id")->as_string());
    return ids;
  };
  settle();
  EXPECT_EQ(page(), std::set<std::string>{first});
  const std::string second = created_id(fx);
  EXPECT_EQ(page(), (std::set<std::string>{first, second}));
  settle();
  EXPECT_EQ(page(), (std::set<std::string>{first, second}));
  ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(fx.bare, substrate::short_sid_for(first), std::nullopt,
                                                            "elsewhere", false));
  EXPECT_EQ(page(), std::set<std::string>{second});
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

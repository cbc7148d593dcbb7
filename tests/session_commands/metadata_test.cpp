// Changing a session's metadata over the web remote: title, model, branch
// name, closing; each announced with "sessions:updated".

#include <gtest/gtest.h>
#include <optional>
#include <future>

#include <fstream>

#include "session_commands/session_metadata_commands.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/ids.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(SessionMetadata, RenamesRecordsTheModelAndTheBranchThenCloses) {
  SessionRemote fx;
  auto created = fx.run(fx.create_step()).as_array();
  const std::string id = result_of(created[1]).find("id")->as_string();
  const std::string sid = substrate::short_sid_for(id);
  const std::string session = R"({"session_id":)" + json_string(id);
  // The program's own branches, here and at origin, are neither offered nor taken.
  run_git(fx.root() / "seed", {"push", "-q", "--", fx.origin_repo().string(), "HEAD:refs/heads/quaverlin/config"});
  run_git(fx.bare, {"fetch", "-q", "origin", "+refs/heads/quaverlin/config:refs/remotes/origin/quaverlin/config"});
  run_git(fx.bare, {"branch", "quaverlin/deleted/1700000000/feature/old", "main"});
  auto results =
      fx.run(SessionRemote::request("rename_session", session + R"(,"title":"Login form"})") + "," +
             SessionRemote::drain("sessions:updated") + "," +
             SessionRemote::request("update_session_model", session + R"(,"model":"opus"})") + "," +
             SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":"main"})") + "," +
             SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":"feature/login-form"})") +
             "," + SessionRemote::request("get_session", session + "}") + "," +
             SessionRemote::request("get_session_branch_context", session + "}") + "," +
             SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":"bad name"})") + "," +
             SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":"quaverlin/config"})") +
             "," +
             SessionRemote::request("switch_session_branch",
                                    session + R"(,"target_branch":"quaverlin/deleted/1700000000/feature/old"})") +
             "," + SessionRemote::request("close_session", session + "}") + "," +
             SessionRemote::request("list_sessions", "{}") + "," +
             SessionRemote::request("is_session_closed_cmd", session + "}"))
          .as_array();
  EXPECT_EQ(text(results[2].as_array().back()),
            R"({"event":"sessions:updated","payload":{"session_id":")" + id + R"(","title":"Login form"}})");
  EXPECT_EQ(text(result_of(results[3])), "null");
  EXPECT_NE(error_of(results[4]).find("it is the development branch"), std::string::npos) << error_of(results[4]);
  const auto& renamed = result_of(results[5]);
  EXPECT_TRUE(renamed.find("local_renamed")->as_bool());
  EXPECT_FALSE(renamed.find("subdomain_updated")->as_bool());
  const auto& got = result_of(results[6]);
  EXPECT_EQ(got.find("title")->as_string(), "Login form");
  EXPECT_EQ(got.find("model")->as_string(), "opus");
  EXPECT_EQ(got.find("branch_name")->as_string(), "feature/login-form");
  auto meta = substrate::read_session_meta(fx.bare, sid);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Login form");
  EXPECT_EQ(meta->branch_name, "feature/login-form");
  EXPECT_EQ(text(result_of(results[7])),
            R"({"local_branches":["main"],"remote_branches":["feature/login","main"],"has_remote":true})");
  EXPECT_EQ(error_of(results[8]), "Invalid operation: Branch name cannot contain spaces");
  for (int i : {9, 10}) {
    EXPECT_NE(error_of(results[i]).find("the program keeps its own records on it"), std::string::npos)
        << error_of(results[i]);
  }
  EXPECT_EQ(text(result_of(results[11])), "null");
  EXPECT_TRUE(result_of(results[12]).as_array().empty());
  EXPECT_FALSE(result_of(results[13]).as_bool());
  auto db = fx.state().db().get();
  auto status = db->pool->fetch_optional("SELECT status FROM sessions_v2 WHERE id = ?", {id},
                                         [](db::Row& r) { return r.text("status"); });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, "closed");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

namespace quaverlin::session_commands::testing {
namespace {

TEST(SessionBaseBranch, MovesACleanUntouchedWorktreeAndKeepsUncommittedWork) {
  SessionRemote fx;
  const std::string id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(id);
  const std::string session = R"({"session_id":)" + json_string(id);
  const std::string login_tip = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/feature/login"});

  std::ofstream(worktree / "draft.txt") << "unsaved\n";
  auto results = fx.run(SessionRemote::request("update_session_base_branch",
                                               session + R"(,"base_branch":"feature/login"})"))
                     .as_array();
  EXPECT_NE(error_of(results[1]).find("uncommitted changes"), std::string::npos) << error_of(results[1]);
  EXPECT_TRUE(std::filesystem::exists(worktree / "draft.txt"));
  std::filesystem::remove(worktree / "draft.txt");

  results = fx.run(SessionRemote::request("update_session_base_branch", session + R"(,"base_branch":"feature/login"})") +
                   R"(,{"op":"await_event","conn":"a","event":"session:metadata_updated"},)" +
                   SessionRemote::request("get_session", session + "}"))
                .as_array();
  EXPECT_EQ(text(result_of(results[1])), "null") << text(results[1]);
  EXPECT_EQ(text(*results[2].find("payload")),
            R"({"sessionId":")" + id + R"(","baseBranch":"feature/login"})");
  EXPECT_EQ(result_of(results[3]).find("base_branch")->as_string(), "feature/login");
  EXPECT_EQ(git_out(worktree, {"rev-parse", "HEAD"}), login_tip);
  EXPECT_TRUE(std::filesystem::is_regular_file(worktree / "login.txt"));

  // The reset moves the session's line: it waits for a writer of the
  // session's refs (a checkpoint being taken) to end.
  std::optional<substrate::SessionWriteLock> writer =
      substrate::SessionWriteLock::acquire(fx.bare, substrate::short_sid_for(id)).value();
  auto back = std::async(std::launch::async, [&] {
    return update_session_base_branch(fx.state(), id, std::string("main"));
  });
  EXPECT_EQ(back.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  writer.reset();
  auto moved = back.get();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(std::filesystem::exists(worktree / "login.txt"));
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

// Changing a session's metadata over the web remote: title, model, branch
// name, closing; each announced with "sessions:updated". The base change and
// the branch switch, which write into the session's worktree.

#include <gtest/gtest.h>
#include <optional>
#include <future>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "db/session_state.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_registry/state_refresh.hpp"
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
  // main is the development branch, which no session may stand on.
  EXPECT_EQ(text(result_of(results[7])),
            R"({"local_branches":[],"remote_branches":["feature/login"],"has_remote":true})");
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

namespace fs = std::filesystem;

std::string created_session(SessionRemote& fx) {
  return result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A write into the session's worktree that moves its line, index and files.
struct WorktreeWrite {
  const char* name;
  std::function<Result<void>(SessionRemote&, const std::string& id)> run;
};

std::vector<WorktreeWrite> worktree_writes() {
  return {
      {"base change",
       [](SessionRemote& fx, const std::string& id) {
         return update_session_base_branch(fx.state(), id, std::string("feature/login"));
       }},
      {"branch switch",
       [](SessionRemote& fx, const std::string& id) { return switch_session_branch(fx.state(), id, "feature/login"); }},
  };
}

// The agent writes its worktree's git folder: a link it leaves there (the
// reflog git appends to as HEAD moves) is taken away before git writes, and
// the file it named outside stays as it was.
TEST(SessionWorktreeWrites, NoneWritesThroughALinkInTheWorktreesGitFolder) {
  for (const auto& write : worktree_writes()) {
    SCOPED_TRACE(write.name);
    SessionRemote fx;
    const std::string id = created_session(fx);
    const fs::path git_dir = git_out(fx.worktree_of(id), {"rev-parse", "--absolute-git-dir"});
    const fs::path outside = fx.root() / "outside.json";
    std::ofstream(outside) << "{\"kept\": true}\n";
    fs::create_directories(git_dir / "logs");
    fs::remove(git_dir / "logs" / "HEAD");
    fs::create_symlink(outside, git_dir / "logs" / "HEAD");

    auto done = write.run(fx, id);
    EXPECT_EQ(file_text(outside), "{\"kept\": true}\n");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_FALSE(fs::is_symlink(git_dir / "logs" / "HEAD"));
    EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(id) / "login.txt"));
  }
}

// A `.git` the agent pointed at another session's git folder: the other
// session's line, HEAD, index and reflog stay as they were. The worktree,
// no longer on its own session's line, is set aside and built again before
// anything is written (one re-pointed after that is refused as the write
// opens it: see SwitchWorktreeBranch in the registry's tests), so what is
// written goes into the session's own git folder.
TEST(SessionWorktreeWrites, NoneWritesIntoAnotherSessionsGitFolder) {
  for (const auto& write : worktree_writes()) {
    SCOPED_TRACE(write.name);
    SessionRemote fx;
    const std::string id = created_session(fx);
    const std::string other = created_session(fx);
    const fs::path own_git_dir = git_out(fx.worktree_of(id), {"rev-parse", "--absolute-git-dir"});
    const fs::path other_worktree = fx.worktree_of(other);
    const fs::path other_git_dir = git_out(other_worktree, {"rev-parse", "--absolute-git-dir"});
    const std::string other_line = git_out(other_worktree, {"symbolic-ref", "HEAD"});
    const std::string other_tip = git_out(fx.bare, {"rev-parse", other_line});
    const std::string other_index = file_text(other_git_dir / "index");
    const std::string other_reflog = file_text(other_git_dir / "logs" / "HEAD");
    std::ofstream(fx.worktree_of(id) / ".git", std::ios::trunc) << "gitdir: " << other_git_dir.string() << "\n";

    auto done = write.run(fx, id);
    EXPECT_EQ(git_out(other_worktree, {"symbolic-ref", "HEAD"}), other_line);
    EXPECT_EQ(git_out(fx.bare, {"rev-parse", other_line}), other_tip);
    EXPECT_EQ(file_text(other_git_dir / "index"), other_index);
    EXPECT_EQ(file_text(other_git_dir / "logs" / "HEAD"), other_reflog);
    EXPECT_FALSE(fs::exists(other_worktree / "login.txt"));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(fs::path(git_out(fx.worktree_of(id), {"rev-parse", "--absolute-git-dir"})), own_git_dir);
    EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(id) / "login.txt"));
  }
}

// A new base ahead of the old one: the session now starts from its tip, so
// the behind-base probe finds it level with its base rather than behind it.
TEST(SessionBaseBranch, RecordsTheNewBasesTipTheSessionStartsFrom) {
  SessionRemote fx;
  const std::string id = created_session(fx);
  const std::string main_tip = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/main"});
  const std::string login_tip = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/feature/login"});
  ASSERT_EQ(git_out(fx.bare, {"merge-base", main_tip, login_tip}), main_tip) << "the new base is not ahead";
  const auto stamp = [&]() -> std::optional<std::string> {
    auto db = fx.state().db().get();
    auto row = db::fetch_session_transactional_state(*db->pool, id);
    if (!row || !*row) return std::nullopt;
    return (*row)->upstream_base_tip_oid;
  };
  ASSERT_EQ(stamp(), main_tip);

  auto moved = update_session_base_branch(fx.state(), id, std::string("feature/login"));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(stamp(), login_tip);
  auto record = fx.manager->get_session_state(id);
  ASSERT_TRUE(record);
  auto probed = session_registry::probe_session_behind_base(*fx.manager, *record);
  ASSERT_TRUE(probed) << probed.error().display();
  ASSERT_TRUE(*probed);
  EXPECT_FALSE((*probed)->behind);
  EXPECT_EQ(stamp(), login_tip);

  // Cleared, the base is only no longer recorded: the stamp stays.
  auto cleared = update_session_base_branch(fx.state(), id, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(stamp(), login_tip);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

// Remote work a user waits on, cut by the program's stop while origin says
// nothing: each ends at once with a failure that says Quaverlin is closing,
// never a success and never the remote's silence, and leaves nothing
// half done.

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/session_state.hpp"
#include "json/parse.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "support/stop_while_held.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

struct StopCase {
  const char* name;
  const char* command;
  // The command's parameters (a JSON object's text) for the session made by
  // `make_session`, after `prepare` ran.
  std::function<std::string(ProjectRemote&, const SourceSession&)> params;
  // The failure's text; "" for work that ends well here without origin.
  std::string error;
  // What must be as it was after the stop.
  std::function<void(ProjectRemote&, const SourceSession&)> unchanged;
  // Texts the answer of such work holds.
  std::vector<std::string> holds = {};
};

std::string path_of(const SourceSession& source) { return json_string(source.bare.string()); }

// A branch "topic" one commit ahead of main in the project's repository.
std::string add_topic(const SourceSession& source) {
  const std::string id = git_out(source.bare, {"commit-tree", "main^{tree}", "-p", "main", "-m", "topic work"});
  git_out(source.bare, {"update-ref", "refs/heads/topic", id});
  return id;
}

// Runs the case's command while origin holds its requests, stops the
// program once origin holds one, and checks what the command came to.
void check_stop(const StopCase& c) {
  using namespace std::chrono_literals;
  SCOPED_TRACE(c.name);
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  const json::Value params = json::parse(c.params(fx, source)).value();
  const auto table = project_table();
  // The real silence limit holds: only the stop ends the work in time.
  auto stopped = testing::stop_while_origin_holds<commands::RemoteAnswer>(
      *fx.origin, [&] { return table->dispatch_web_remote(fx.state(), c.command, params); },
      [&] { (void)fx.state().runtime().shutdown(5s); });
  ASSERT_TRUE(stopped.origin_was_asked) << "the work never reached origin";
  EXPECT_TRUE(stopped.ended_in_time) << "the work went on waiting for a silent origin after the stop";
  if (c.error.empty()) {
    ASSERT_TRUE(stopped.result) << stopped.result.error();
    const std::string answer = json::to_string(*stopped.result);
    for (const auto& held : c.holds) EXPECT_NE(answer.find(held), std::string::npos) << answer;
  } else {
    ASSERT_FALSE(stopped.result) << json::to_string(*stopped.result);
    EXPECT_EQ(stopped.result.error(), c.error);
  }
  c.unchanged(fx, source);
}

TEST(ProgramStop, EndsRemoteWorkTheUserWaitsOnAsClosingAndLeavesNothingHalfDone) {
  const std::vector<StopCase> cases = {
      {"push of a project branch", "push_project_branch",
       [](ProjectRemote&, const SourceSession& s) {
         add_topic(s);
         return R"({"project_id":)" + json_string(s.project_id) + R"(,"branch":"topic"})";
       },
       "Pushing 'topic' stopped: Quaverlin is closing. Push it again once it has started again.",
       [](ProjectRemote& fx, const SourceSession&) {
         EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/heads/topic"}), "");
       }},
      {"publish", "publish_session_branch",
       [](ProjectRemote&, const SourceSession& s) {
         std::ofstream(s.worktree / "work.txt") << "work\n";
         auto checkpoint = substrate::checkpoint::substrate_create_checkpoint({s.worktree, kSessionId, "work"});
         if (!checkpoint) throw std::runtime_error(checkpoint.error().display());
         return R"({"session_id":)" + json_string(kSessionId) + R"(,"target_checkpoint_id":)" +
                json_string(checkpoint->id) + "}";
       },
       "Publishing 'feature/x' stopped: Quaverlin is closing. Nothing was recorded as published; publish again once "
       "it has started again.",
       [](ProjectRemote& fx, const SourceSession& s) {
         EXPECT_EQ(git_out(s.bare, {"for-each-ref", substrate::published_ref_name(s.sid)}), "");
         EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/heads/feature/x"}), "");
         auto db = fx.state().db().get();
         ASSERT_TRUE(db);
         auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
         ASSERT_TRUE(row);
         EXPECT_FALSE(row->has_value() && ((*row)->publish_anchor_oid || (*row)->last_published_checkpoint_id));
       }},
      {"promotion", "git_promote_branch",
       [](ProjectRemote&, const SourceSession& s) {
         add_topic(s);
         return R"({"path":)" + path_of(s) + R"(,"project_id":)" + json_string(s.project_id) +
                R"(,"source_branch":"topic","target_branch":"main"})";
       },
       "Promoting 'topic' into 'main' stopped: Quaverlin is closing. Promote again once it has started again.",
       [](ProjectRemote& fx, const SourceSession& s) {
         // The stop came at the fetch, before anything merged.
         EXPECT_EQ(git_out(s.bare, {"rev-parse", "refs/heads/main"}),
                   git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/main"}));
       }},
      {"tag push", "git_create_tag",
       [](ProjectRemote& fx, const SourceSession& s) {
         // The tag's author, and the account its push needs.
         git_out(s.bare, {"config", "user.name", "Tagger"});
         git_out(s.bare, {"config", "user.email", "tagger@example.invalid"});
         auto db = fx.state().db().get().value();
         const db::NewForgeToken account{"acct-1",     "127.0.0.1",  "github",    "token",
                                         std::string("Work"), std::nullopt, std::nullopt, std::nullopt};
         if (!db::insert_forge_token(db, account) ||
             !db::execute_write(db, "UPDATE projects SET forge_token_id = 'acct-1' WHERE id = ?", {s.project_id})) {
           throw std::runtime_error("no account for the project");
         }
         return R"({"path":)" + path_of(s) + R"(,"project_id":)" + json_string(s.project_id) +
                R"(,"tag_name":"v1","message":"First release"})";
       },
       "Pushing tag 'v1' stopped: Quaverlin is closing. The tag is made here; push it once it has started again.",
       [](ProjectRemote& fx, const SourceSession&) {
         EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/tags/v1"}), "");
       }},
      {"fetch", "git_fetch",
       [](ProjectRemote&, const SourceSession& s) {
         return R"({"path":)" + path_of(s) + R"(,"project_id":)" + json_string(s.project_id) + "}";
       },
       "Fetching stopped: Quaverlin is closing. Fetch again once it has started again.",
       [](ProjectRemote&, const SourceSession&) {}},
      // The configuration is saved here; its push waits for the next sync.
      {"configuration save", "update_project_config",
       [](ProjectRemote&, const SourceSession& s) {
         return R"({"project_id":)" + json_string(s.project_id) + R"(,"config":{"copy_patterns":[{"pattern":".env"}]}})";
       },
       "",
       [](ProjectRemote& fx, const SourceSession& s) {
         EXPECT_NE(git_out(s.bare, {"for-each-ref", "--format=%(objectname)", "refs/heads/quaverlin/config"}),
                   git_out(fx.origin_repo("widget"),
                           {"for-each-ref", "--format=%(objectname)", "refs/heads/quaverlin/config"}));
       }},
      // What origin holds could not be seen, so the deletion is not safe.
      {"project deletion safety", "check_project_deletion_safety",
       [](ProjectRemote&, const SourceSession& s) { return R"({"project_id":)" + json_string(s.project_id) + "}"; },
       "", [](ProjectRemote&, const SourceSession&) {},
       {R"("can_safely_delete":false,)", R"("Origin's session refs could not be listed: Quaverlin is closing")"}},
  };
  for (const auto& c : cases) check_stop(c);
}

}  // namespace
}  // namespace quaverlin::project_commands

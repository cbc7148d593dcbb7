// Publishing a session over the web remote: its current checkpoint becomes
// the branch's tip on origin; a branch moved outside the system is refused.

#include <fstream>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "paths/paths.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

constexpr const char* kSessionId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

TEST(PublishSession, PublishesTheCurrentCheckpointAndRefusesToClobberOutsideCommits) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       json_string(fx.origin->url("widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                    .as_array();
  ASSERT_NE(cloned.at(1).find("result"), nullptr) << text(cloned.at(1));
  const std::string project_id = cloned[1].find("result")->find("id")->as_string();
  const auto bare = fx.root() / "repos" / "acme" / "widget";

  substrate::SubstrateCreateRequest create;
  create.session_id = kSessionId;
  create.branch_name = "feature/x";
  create.base_branch = "main";
  create.title = "A session";
  auto created = substrate::create_substrate_session(bare, create);
  ASSERT_TRUE(created) << created.error().message;
  const std::string sid = created->short_sid;
  auto worktree = substrate::worktree::ensure_session_worktree(bare, paths::quaverlin_home_dir(), sid);
  ASSERT_TRUE(worktree) << worktree.error().message;
  std::ofstream(*worktree / "feature.txt") << "feature\n";
  substrate::checkpoint::CheckpointRequest request{*worktree, kSessionId, "feature done"};
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();

  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::execute_write(*db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                     "updated_at) VALUES ('agent', 'Agent', 'claude', 'claude', 'now', 'now')",
                                {}));
  db::SessionRecord session;
  session.id = kSessionId;
  session.agent_config_id = "agent";
  session.agent_type = "claude";
  session.project_id = project_id;
  session.branch_name = "feature/x";
  ASSERT_TRUE(db::insert_session_row(*db, session));

  const std::string publish = R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                              json_string(kSessionId) + R"(,"target_checkpoint_id":)" + json_string(checkpoint->id) +
                              "}}";
  auto results = fx.run(R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                        json_string(kSessionId) + R"(,"target_checkpoint_id":"0000000"}},)" + publish + "," +
                        R"({"op":"await_event","conn":"a","event":"session:published"})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(results[1].find("error")->as_string().find("is not the session's current checkpoint"), std::string::npos);
  EXPECT_EQ(text(results[2]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(*results[3].find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(checkpoint->id) + "}");
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), checkpoint->id);

  // Someone pushes to the branch outside the system: publishing again refuses.
  auto outside = testing::RepoBuilder::clone(fx.origin->url("widget.git"), fx.root() / "outside");
  outside.checkout("feature/x");
  outside.commit_file("outside.txt", "x", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  auto again = fx.run(publish).as_array();
  ASSERT_NE(again.at(1).find("error"), nullptr) << text(again.at(1));
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), outside.rev("HEAD"));
}

}  // namespace
}  // namespace quaverlin::project_commands

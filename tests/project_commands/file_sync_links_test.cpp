// Copy-pattern files never pass through links or special files: a link (or
// a hard link) an agent plants under a copy pattern's name in its worktree
// carries nothing
// from outside into the database or the other worktrees, and an import of a
// FIFO is refused instead of waiting for a writer forever.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/file_sync_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/ids.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/worktree/checkout.hpp"
#include "support/file_text.hpp"

namespace quaverlin::project_commands {
namespace {

using namespace std::chrono_literals;

// A second open session of the project of `first`; answers its worktree.
std::filesystem::path add_second_session(ProjectRemote& fx, const SourceSession& first) {
  substrate::SubstrateCreateRequest create;
  create.session_id = "8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3";
  create.branch_name = "feature/y";
  create.base_branch = "main";
  create.title = "Another";
  auto created = substrate::create_substrate_session(first.bare, create);
  if (!created) throw std::runtime_error(created.error().message);
  auto tree = substrate::worktree::ensure_session_worktree(first.bare, paths::quaverlin_home_dir(), created->short_sid);
  if (!tree) throw std::runtime_error(tree.error().message);
  db::SessionRecord row;
  row.id = create.session_id;
  row.agent_config_id = "agent";
  row.agent_type = "claude";
  row.project_id = first.project_id;
  row.created_at = "2026-01-02T00:00:00+00:00";
  if (!db::insert_session_row(fx.state().db().get().value(), row)) throw std::runtime_error("session row");
  return *tree;
}

// The copies of overwritten files a sync kept for the worktree's session.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& worktree) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto recovery = substrate::worktree::session_recovery_dir(worktree);
  for (auto it = std::filesystem::recursive_directory_iterator(recovery, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

TEST(CopyPatternLinks, AWatchedLinkNeverCarriesAFileFromOutsideTheWorktree) {
  ProjectRemote fx;
  const SourceSession first = make_session(fx);
  const auto second = add_second_session(fx, first);
  const auto secret = fx.root() / "id_secret";
  std::ofstream(secret) << "PRIVATE KEY\n";

  projects::FileSyncManager manager(fx.state());
  manager.watch_project_files(first.project_id, first.bare.string());
  ASSERT_TRUE(manager.is_watching(first.project_id));
  std::filesystem::create_symlink(secret, first.worktree / ".env");
  std::this_thread::sleep_for(700ms);  // past the copy's settling time
  auto db = fx.state().db().get().value();
  EXPECT_FALSE(db::fetch_copy_pattern_file(*db.pool, first.project_id, ".env").value())
      << "the linked file is not stored";
  EXPECT_FALSE(std::filesystem::exists(second / ".env")) << "nor copied into the other worktree";

  // The same name as a plain file is taken as usual.
  std::filesystem::remove(first.worktree / ".env");
  std::ofstream(first.worktree / ".env") << "TOKEN=abc\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::read_file(second / ".env") != "TOKEN=abc\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::read_file(second / ".env"), "TOKEN=abc\n");
  manager.shutdown();

  // A link planted where the stored file is to be written is not written
  // through: the save answers which session's worktree did not get it, and
  // the target outside stays as it was.
  std::filesystem::remove(second / ".env");
  std::filesystem::create_symlink(secret, second / ".env");
  auto r = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" +
                  web_remote::json_string(first.project_id) +
                  R"(,"pattern":".env","entries":[{"key":"TOKEN","value":"new"}]}})")
               .as_array();
  const auto* warnings = r.at(1).find("result")->find("warnings");
  ASSERT_NE(warnings, nullptr) << text(r.at(1));
  ASSERT_EQ(warnings->as_array().size(), 1U) << text(r.at(1));
  const std::string warning = warnings->as_array()[0].as_string();
  EXPECT_TRUE(warning.starts_with(".env was not written to the worktree " + second.string() +
                                  " of session 8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3: "))
      << warning;
  EXPECT_EQ(testing::read_file(secret), "PRIVATE KEY\n");
  EXPECT_TRUE(std::filesystem::is_symlink(second / ".env"));
  EXPECT_EQ(testing::read_file(first.worktree / ".env"), "TOKEN=new\n");

  // A hard link is a second name of the outside file: not written either.
  std::filesystem::remove(second / ".env");
  std::filesystem::create_hard_link(secret, second / ".env");
  auto again = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" +
                      web_remote::json_string(first.project_id) +
                      R"(,"pattern":".env","entries":[{"key":"TOKEN","value":"newer"}]}})")
                   .as_array();
  EXPECT_EQ(again.at(1).find("result")->find("warnings")->as_array().size(), 1U) << text(again.at(1));
  EXPECT_EQ(testing::read_file(secret), "PRIVATE KEY\n");
}

TEST(CopyPatternSync, AWorktreeCopyChangedSinceTheLastSyncIsKeptAsideAndTheUserIsTold) {
  ProjectRemote fx;
  const SourceSession first = make_session(fx);
  const auto second = add_second_session(fx, first);
  auto write_env = [&](const std::string& value) {
    return fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" +
                  web_remote::json_string(first.project_id) +
                  R"(,"pattern":".env","entries":[{"key":"TOKEN","value":")" + value +
                  R"("}]}},{"op":"drain_events","conn":"a","until":"project:files_synced"})")
        .as_array();
  };
  write_env("one");
  ASSERT_EQ(testing::read_file(first.worktree / ".env"), "TOKEN=one\n");
  ASSERT_EQ(testing::read_file(second / ".env"), "TOKEN=one\n");
  // Edited in the second session since that sync.
  std::ofstream(second / ".env", std::ios::trunc) << "TOKEN=mine\n";

  auto replies = write_env("two");
  EXPECT_EQ(text(*replies.at(1).find("result")), R"({"warnings":[]})");
  EXPECT_EQ(testing::read_file(first.worktree / ".env"), "TOKEN=two\n");
  EXPECT_EQ(testing::read_file(second / ".env"), "TOKEN=two\n");
  // Kept in the session's recovery folder, outside the worktree.
  const auto kept = kept_copies(second);
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(testing::read_file(kept[0]), "TOKEN=mine\n");
  EXPECT_TRUE(kept_copies(first.worktree).empty()) << "an unchanged copy is simply replaced";
  std::string told;
  for (const auto& event : replies.at(2).as_array()) {
    if (event.find("event")->as_string() == "project:file_sync_kept") told = text(*event.find("payload"));
  }
  EXPECT_NE(told.find(web_remote::json_string(kept[0].string())), std::string::npos) << text(replies.at(2));
}

// The copied .env is the project's: neither a checkpoint nor a published
// branch of any session takes it (nor the copy a sync kept of an edited
// one), whether the project ignores .env or not.
TEST(CopyPatternSync, NoSessionCapturesOrPublishesTheCopiedFilesOrTheirKeptCopies) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "the project ignores .env" : "the project does not ignore .env");
    ProjectRemote fx;
    const SourceSession first = make_session(fx, {}, [&](testing::RepoBuilder& seed) {
      if (ignored) seed.commit_file(".gitignore", ".env\n", "ignore .env");
    });
    const auto second = add_second_session(fx, first);
    auto write_env = [&](const std::string& value) {
      auto r = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" +
                      web_remote::json_string(first.project_id) +
                      R"(,"pattern":".env","entries":[{"key":"API_TOKEN","value":")" + value + R"("}]}})")
                   .as_array();
      ASSERT_EQ(text(*r.at(1).find("result")), R"({"warnings":[]})");
    };
    write_env("only-for-session-one");
    ASSERT_EQ(testing::read_file(second / ".env"), "API_TOKEN=only-for-session-one\n");
    // Both sessions edit it; the next sync keeps the second's edit aside.
    std::ofstream(second / ".env", std::ios::trunc) << "API_TOKEN=edited-in-session-two\n";
    std::ofstream(first.worktree / ".env", std::ios::trunc) << "API_TOKEN=edited-in-session-one\n";
    write_env("two");
    ASSERT_EQ(kept_copies(second).size(), 1U);

    struct Session {
      std::string id;
      std::filesystem::path worktree;
      std::string branch;
    };
    const Session sessions[] = {{kSessionId, first.worktree, "feature/x"},
                                {"8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3", second, "feature/y"}};
    for (const auto& session : sessions) {
      std::ofstream(session.worktree / "work.txt") << "work of " << session.branch << "\n";
      // Nor does the status of the session's worktree list it as the user's.
      {
        auto repo = environment::open_repository(session.worktree);
        ASSERT_TRUE(repo) << repo.error().display();
        auto status = environment::get_repo_status(repo->get(), std::nullopt);
        ASSERT_TRUE(status) << status.error().display();
        std::vector<std::string> paths;
        for (const auto& file : status->files) paths.push_back(file.path);
        EXPECT_EQ(paths, std::vector<std::string>{"work.txt"});
        auto changed = environment::count_changed_files(repo->get());
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, 1U);
      }
      substrate::checkpoint::CheckpointRequest request;
      request.worktree = session.worktree;
      request.session_id = session.id;
      request.title = "work";
      auto row = substrate::checkpoint::substrate_create_checkpoint(request);
      ASSERT_TRUE(row) << row.error().display();
      const std::string sid = substrate::short_sid_for(session.id);
      ASSERT_TRUE(substrate::publish::publish_session_line(first.bare, sid, session.branch,
                                                           environment::account_token(std::nullopt), false));
      for (const auto& tree : {git_out(first.bare, {"ls-tree", "-r", "--name-only", row->id}),
                               git_out(fx.origin_repo("widget"), {"ls-tree", "-r", "--name-only", session.branch})}) {
        EXPECT_NE(tree.find("work.txt"), std::string::npos) << tree;
        EXPECT_EQ(tree.find(".env"), std::string::npos) << session.branch << ": " << tree;
      }
    }
  }
}

TEST(CopyPatternLinks, AnImportOfAFifoIsRefusedAtOnce) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const auto fifo = fx.root() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto table = project_table();
  const commands::InvokePayload import{json::parse(R"({"projectId":)" + web_remote::json_string(session.project_id) +
                                                   R"(,"pattern":".env","filePath":)" +
                                                   web_remote::json_string(fifo.string()) + "}")
                                           .value()};
  auto imported = table->invoke(fx.state(), "import_copy_pattern_file", import);
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->ok);
  EXPECT_NE(imported->json.find("Failed to read file: Not a regular file"), std::string::npos) << imported->json;
}

}  // namespace
}  // namespace quaverlin::project_commands

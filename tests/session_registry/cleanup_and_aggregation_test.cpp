// The orphan worktree clean-up keeps every worktree a session row claims and
// every one with uncommitted work; the deletion aggregation carries
// deletions between two devices sharing one origin over HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fstream>
#include <future>

#include "db/app_settings.hpp"
#include "db/project_tables.hpp"
#include "db/sessions.hpp"
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "events/event_emitter.hpp"
#include "session_fixture.hpp"
#include "session_registry/deletion_aggregation.hpp"
#include "session_registry/orphan_cleanup.hpp"
#include "session_registry/session_creation.hpp"
#include "sandbox/data_folders.hpp"
#include "session_registry/session_deletion.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/pasted_image.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = substrate::lifecycle;

const environment::ForgeTokenLookup kNoToken = environment::account_token(std::nullopt);

CreateSubstrateSessionRequest request_for(const std::string& id, const std::string& project_id,
                                          const fs::path& bare, const fs::path& home, const std::string& branch) {
  CreateSubstrateSessionRequest r;
  r.record.session_id = id;
  r.record.agent_config_id = "cfg-claude";
  r.record.project_id = project_id;
  r.record.project_name = "My App";
  r.record.branch_name = branch;
  r.record.base_branch = "main";
  r.bare = bare;
  r.home = home;
  return r;
}

// Short ids come from the first 16 hex digits of a session id: the ids of
// these tests differ there.

// A worktree of a session that has refs in the repository but no row anywhere.
fs::path substrate_only_worktree(const fs::path& bare, const fs::path& home, const std::string& id) {
  substrate::SubstrateCreateRequest request;
  request.session_id = id;
  request.base_branch = "main";
  auto created = substrate::create_substrate_session(bare, request);
  EXPECT_TRUE(created) << (created ? "" : created.error().message);
  auto worktree = substrate::worktree::ensure_session_worktree(bare, home, created->short_sid, created->line_id);
  EXPECT_TRUE(worktree) << (worktree ? "" : worktree.error().message);
  return *worktree;
}

class OrphanCleanup : public SessionProject {};

TEST_F(OrphanCleanup, RemovesOnlyCleanWorktreesNoSessionRowClaims) {
  auto open = create_substrate_backed_session(*manager_, request_for("101e2d3c-0000-4000-8000-000000000000",
                                                                     project_id_, bare_, home_, "feature/a"));
  auto deleted = create_substrate_backed_session(*manager_, request_for("201e2d3c-0000-4000-8000-000000000000",
                                                                        project_id_, bare_, home_, "feature/b"));
  auto closed = create_substrate_backed_session(*manager_, request_for("301e2d3c-0000-4000-8000-000000000000",
                                                                       project_id_, bare_, home_, "feature/c"));
  ASSERT_TRUE(open && deleted && closed);
  ASSERT_TRUE(soft_delete_session(*manager_, deleted->record.id));
  ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET status = 'closed' WHERE id = ?", {closed->record.id}));
  manager_->remove_session(closed->record.id);

  const fs::path clean = substrate_only_worktree(bare_, home_, "401e2d3c-0000-4000-8000-000000000000");
  const fs::path dirty = substrate_only_worktree(bare_, home_, "501e2d3c-0000-4000-8000-000000000000");
  std::ofstream(dirty / "work.txt") << "not committed anywhere\n";
  fs::create_directories(home_ / "w" / "not-a-short-id");

  const auto report = orphan_worktree_cleanup(*manager_, home_);
  EXPECT_EQ(report.removed, 1U);
  EXPECT_EQ(report.kept_dirty, 1U);
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_FALSE(fs::exists(bare_ / "worktrees" / clean.filename()));
  EXPECT_TRUE(fs::is_regular_file(dirty / "work.txt"));
  for (const auto* kept : {&*open, &*deleted, &*closed}) EXPECT_TRUE(fs::exists(kept->worktree)) << kept->record.id;
  EXPECT_TRUE(fs::exists(home_ / "w" / "not-a-short-id"));
}

// A creation cut short leaves a worktree with no row, whose checkout may be
// half written and whose index may be missing. Holding only what its commit
// has and the seeded copy-pattern files, it goes; an edit to either keeps it.
TEST_F(OrphanCleanup, AWorktreeCutShortWithOnlyItsCheckoutAndSeededFilesGoes) {
  const std::string stored = "API_KEY=stored\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(db_, project_id_, ".env",
                                           db::Bytes(stored.begin(), stored.end())));
  struct Case {
    const char* id;
    const char* readme;  // null: the checkout never wrote it
    const char* env;
    bool kept;
  };
  const Case cases[] = {
      {"601e2d3c-0000-4000-8000-000000000000", nullptr, "API_KEY=stored\n", false},
      {"701e2d3c-0000-4000-8000-000000000000", "hello\n", "API_KEY=stored\n", false},
      {"801e2d3c-0000-4000-8000-000000000000", nullptr, "API_KEY=mine\n", true},
      {"901e2d3c-0000-4000-8000-000000000000", "hello, edited\n", "API_KEY=stored\n", true},
      // Killed while the checkout wrote the file: the start of the commit's.
      {"a01e2d3c-0000-4000-8000-000000000000", "hel", "API_KEY=stored\n", false},
      {"b01e2d3c-0000-4000-8000-000000000000", "", "API_KEY=stored\n", false},
  };
  std::vector<fs::path> worktrees;
  for (const auto& c : cases) {
    const fs::path worktree = substrate_only_worktree(bare_, home_, c.id);
    // Cut short before the index was written.
    fs::remove(bare_ / "worktrees" / worktree.filename() / "index");
    if (c.readme == nullptr) {
      fs::remove(worktree / "README.md");
    } else {
      std::ofstream(worktree / "README.md", std::ios::trunc) << c.readme;
    }
    std::ofstream(worktree / ".env") << c.env;
    worktrees.push_back(worktree);
  }

  const auto report = orphan_worktree_cleanup(*manager_, home_);
  EXPECT_EQ(report.removed, 4U);
  EXPECT_EQ(report.kept_dirty, 2U);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fs::exists(worktrees[i]), cases[i].kept) << cases[i].id;
  }
}

// Files git ignores are work as much as untracked ones: an edited ".env" or
// a local database exists nowhere else. A seeded file with its stored
// content and the program's own command logs are not.
TEST_F(OrphanCleanup, AnIgnoredFileIsWorkUnlessSeededOrTheProgramsLog) {
  const std::string stored = "API_KEY=stored\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(db_, project_id_, ".env", db::Bytes(stored.begin(), stored.end())));
  // Git reads a linked worktree's excludes from the shared repository.
  fs::create_directories(bare_ / "info");
  std::ofstream(bare_ / "info" / "exclude", std::ios::app) << ".env\nlocal/\n.zorv/logs/\n";
  struct Case {
    const char* id;
    const char* file;
    const char* content;
    bool kept;
  };
  const Case cases[] = {
      {"1a1e2d3c-0000-4000-8000-000000000000", ".env", "API_KEY=mine\n", true},
      {"2a1e2d3c-0000-4000-8000-000000000000", "local/app.db", "rows", true},
      {"3a1e2d3c-0000-4000-8000-000000000000", ".env", "API_KEY=stored\n", false},
      {"4a1e2d3c-0000-4000-8000-000000000000", ".zorv/logs/setup.log", "started\n", false},
  };
  std::vector<fs::path> worktrees;
  for (const auto& c : cases) {
    const fs::path worktree = substrate_only_worktree(bare_, home_, c.id);
    fs::create_directories((worktree / c.file).parent_path());
    std::ofstream(worktree / c.file) << c.content;
    worktrees.push_back(worktree);
  }
  const auto report = orphan_worktree_cleanup(*manager_, home_);
  EXPECT_EQ(report.removed, 2U);
  EXPECT_EQ(report.kept_dirty, 2U);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fs::is_regular_file(worktrees[i] / cases[i].file), cases[i].kept) << cases[i].file;
  }
}

// The program writes no agent configuration file into a worktree: one there
// is the agent's work, which a checkpoint would take. The deletion check
// counts it, and the clean-up keeps an orphan worktree holding one.
TEST_F(OrphanCleanup, AnAgentConfigurationFileIsWork) {
  auto session = create_substrate_backed_session(*manager_, request_for("c01e2d3c-0000-4000-8000-000000000000",
                                                                        project_id_, bare_, home_, "feature/d"));
  ASSERT_TRUE(session) << session.error().display();
  std::ofstream(session->worktree / "opencode.json") << "{}\n";
  const auto check = check_session_deletion_safety(*manager_, session->record.id, home_);
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(check->uncommitted_file_count, 1U);
  EXPECT_TRUE(check->has_uncommitted_changes);

  const std::pair<const char*, const char*> orphans[] = {
      {"d01e2d3c-0000-4000-8000-000000000000", ".mcp.json"},
      {"e01e2d3c-0000-4000-8000-000000000000", ".claude/settings.local.json"},
      {"f01e2d3c-0000-4000-8000-000000000000", ".codex/config.toml"},
  };
  for (const auto& [id, file] : orphans) {
    const fs::path worktree = substrate_only_worktree(bare_, home_, id);
    fs::create_directories((worktree / file).parent_path());
    std::ofstream(worktree / file) << "{}\n";
  }
  const auto report = orphan_worktree_cleanup(*manager_, home_);
  EXPECT_EQ(report.removed, 0U);
  EXPECT_EQ(report.kept_dirty, std::size(orphans));
}

// A second device: its own database, home, bare clone of the same origin,
// and registry.
struct Device {
  Device(const fs::path& root, const std::string& origin_url, const std::string& project_path_name) {
    home = root / "home";
    bare = home / "repos" / project_path_name;
    fs::create_directories(bare.parent_path());
    run_git(root, {"clone", "-q", "--bare", "--", origin_url, bare.string()});
    run_git(bare, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    run_git(bare, {"fetch", "-q", "origin"});
    auto handle = db::initialize_database(root / "data");
    EXPECT_TRUE(handle);
    db = *handle;
    EXPECT_TRUE(db::execute_write(db,
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES ('cfg-claude', 'Claude', 'claude-code', '/c', 't', 't')",
                                  {}));
    auto project = db::insert_project_row(db, db::CreateProject{.name = "My App", .path = bare.string(),
                                                                .clone_url = origin_url});
    EXPECT_TRUE(project);
    project_id = project->id;
    auto slot = std::make_shared<db::DbSlot>();
    slot->publish(db);
    manager = std::make_unique<SessionManager>(root / "data", slot);
    manager->register_agent_connection("cfg-claude", "claude-code");
    app = std::make_shared<events::EventEmitter>();
    manager->set_app_handle(app);
  }
  fs::path home, bare;
  db::DbHandle db;
  std::string project_id;
  std::unique_ptr<SessionManager> manager;
  std::shared_ptr<events::EventEmitter> app;
};

class DeletedSessionFiles : public SessionProject {};

// The images pasted into a deleted session's terminals go with it (and with
// its permanent deletion, for those an earlier deletion left); another
// session's stay, and nothing a link among them leads to is touched.
TEST_F(DeletedSessionFiles, ItsPastedImagesGoAndNothingBeyondThem) {
  auto deleted = create_substrate_backed_session(*manager_, request_for("601e2d3c-0000-4000-8000-000000000000",
                                                                        project_id_, bare_, home_, "feature/a"));
  auto kept = create_substrate_backed_session(*manager_, request_for("701e2d3c-0000-4000-8000-000000000000",
                                                                     project_id_, bare_, home_, "feature/b"));
  ASSERT_TRUE(deleted && kept);
  const std::string id = deleted->record.id;
  const fs::path data = temp_ / "data";
  const fs::path own = terminal::pasted_images_folder(data, id);
  const fs::path guest = terminal::pasted_images_folder(data, id + "::guest:g1");
  const fs::path other = terminal::pasted_images_folder(data, kept->record.id);
  for (const auto& folder : {own, guest, other}) ASSERT_TRUE(terminal::pty_paste_image(folder, "PNG", "image/png"));
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep";
  fs::create_symlink(elsewhere, own / "link");
  fs::create_symlink(elsewhere, terminal::pasted_images_folder(data, id + "::shell:s1"));

  auto removed = soft_delete_session(*manager_, id);
  ASSERT_TRUE(removed && *removed);
  UserDeleteOptions user;
  user.home = home_;
  (void)user_delete_session(*manager_, id, **removed, user);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(guest));

  ASSERT_TRUE(terminal::pty_paste_image(own, "PNG", "image/png"));
  PermanentDeleteOptions permanent;
  permanent.keep_branch = true;
  permanent.home = home_;
  ASSERT_TRUE(permanently_delete_session_rows(*manager_, id, permanent));
  EXPECT_FALSE(fs::exists(own));

  EXPECT_FALSE(fs::is_empty(other));
  EXPECT_EQ(quaverlin::testing::read_file(elsewhere / "keep.txt"), "keep");
}

// What the sandboxes of a deleted session kept in the data folder (its
// agents' reflogs, their starts' copies of settings) goes with its
// permanent deletion; another session's stays, and a link planted in the
// place of one of its folders goes as a link, what it names untouched.
TEST_F(DeletedSessionFiles, ItsSandboxesFoldersGoAndAnotherSessionsStay) {
  auto deleted = create_substrate_backed_session(*manager_, request_for("801e2d3c-0000-4000-8000-000000000000",
                                                                        project_id_, bare_, home_, "feature/a"));
  auto kept = create_substrate_backed_session(*manager_, request_for("901e2d3c-0000-4000-8000-000000000000",
                                                                     project_id_, bare_, home_, "feature/b"));
  ASSERT_TRUE(deleted && kept);
  const std::string id = deleted->record.id;
  const fs::path data = temp_ / "data";
  const auto folder = [&](sandbox::SandboxDataKind kind, sandbox::SandboxOwners owners) {
    auto made = sandbox::sandbox_data_folder(data, kind, owners);
    EXPECT_TRUE(made) << made.error().display();
    if (made) std::ofstream(*made / "HEAD") << "x";
    return made.value_or(fs::path());
  };
  const fs::path logs = folder(sandbox::SandboxDataKind::git_logs, {id, "0123456789abcdef"});
  const fs::path copies = folder(sandbox::SandboxDataKind::session_copies, {id, id});
  const fs::path other_logs = folder(sandbox::SandboxDataKind::git_logs, {kept->record.id, "fedcba9876543210"});
  const fs::path other_copies = folder(sandbox::SandboxDataKind::session_copies, {kept->record.id, kept->record.id});
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep";
  // Where its own npm cache would be.
  const fs::path planted =
      sandbox::sandbox_data_path(data, sandbox::SandboxDataKind::npm_caches, {sandbox::session_npm_cache_owner(id)});
  fs::create_directories(planted.parent_path());
  fs::create_directory_symlink(elsewhere, planted);

  auto removed = soft_delete_session(*manager_, id);
  ASSERT_TRUE(removed && *removed);
  PermanentDeleteOptions permanent;
  permanent.keep_branch = true;
  permanent.home = home_;
  ASSERT_TRUE(permanently_delete_session_rows(*manager_, id, permanent));

  EXPECT_FALSE(fs::exists(fs::symlink_status(logs.parent_path())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copies.parent_path())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_EQ(quaverlin::testing::read_file(elsewhere / "keep.txt"), "keep");
  EXPECT_EQ(quaverlin::testing::read_file(other_logs / "HEAD"), "x");
  EXPECT_EQ(quaverlin::testing::read_file(other_copies / "HEAD"), "x");
}

class TwoDevices : public SessionProject {
 protected:
  void SetUp() override {
    SessionProject::SetUp();
    ASSERT_TRUE(db::execute_write(db_, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                  {server_->url("project.git"), project_id_}));
    manager_->register_agent_connection("cfg-claude", "claude-code");
    other_ = std::make_unique<Device>(temp_ / "other", server_->url("project.git"), "project.git");
  }

  // A session of this device, pushed to origin and known here.
  std::string shared_session(const std::string& id, const std::string& branch) {
    auto created = create_substrate_backed_session(*manager_, request_for(id, project_id_, bare_, home_, branch));
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    const std::string sid = created->short_sid;
    const auto device = *db::ensure_device_id(db_);
    EXPECT_TRUE(lifecycle::mark_session_known(bare_, sid, device));
    EXPECT_TRUE(substrate::publish::push_session_refs(bare_, sid, kNoToken));
    EXPECT_TRUE(lifecycle::push_known_marker(bare_, sid, device, kNoToken));
    return sid;
  }

  // The other device fetches and opens the session as its own.
  fs::path open_on_other(const std::string& id, const std::string& sid) {
    EXPECT_TRUE(substrate::fetch_substrate_refs(other_->bare, server_->url("project.git"), kNoToken));
    SessionRecord record;
    record.id = id;
    record.agent_config_id = "cfg-claude";
    record.agent_type = "claude-code";
    record.project_id = other_->project_id;
    record.branch_name = "feature/" + sid;
    record.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(db::insert_session_row(other_->db, record));
    other_->manager->put_session(record);
    auto worktree = substrate::worktree::ensure_session_worktree(other_->bare, other_->home, sid);
    EXPECT_TRUE(worktree) << (worktree ? "" : worktree.error().message);
    const auto device = *db::ensure_device_id(other_->db);
    EXPECT_TRUE(lifecycle::mark_session_known(other_->bare, sid, device));
    EXPECT_TRUE(lifecycle::push_known_marker(other_->bare, sid, device, kNoToken));
    return *worktree;
  }

  std::unique_ptr<Device> other_;
};

TEST_F(TwoDevices, APermanentDeletionElsewhereRemovesACleanSessionAndKeepsUncommittedWork) {
  const std::string clean_id = "17a6b5c4-0000-4000-8000-000000000000";
  const std::string dirty_id = "27a6b5c4-0000-4000-8000-000000000000";
  const std::string clean_sid = shared_session(clean_id, "feature/clean");
  const std::string dirty_sid = shared_session(dirty_id, "feature/dirty");
  const fs::path clean_worktree = open_on_other(clean_id, clean_sid);
  const fs::path dirty_worktree = open_on_other(dirty_id, dirty_sid);
  std::ofstream(dirty_worktree / "draft.txt") << "only here\n";
  auto receiver = other_->app->bus().subscribe();

  // The local refs of a session's captures: its WIP captures, the staging
  // beside them and beside its checkpoints. Another session keeps its own.
  const std::string unrelated = "refs/quaverlin/staging/97a6b5c400000000/cafe";
  for (const std::string& ref : {"refs/quaverlin/wip/" + clean_sid + "/w1", "refs/quaverlin/wip-index/" + clean_sid + "/w1",
                                 "refs/quaverlin/staging/" + clean_sid + "/cafe", unrelated}) {
    quaverlin::testing::run_git(bare_, {"update-ref", ref, "HEAD"});
  }

  // This device deletes both for good.
  for (const auto& id : {clean_id, dirty_id}) {
    ASSERT_TRUE(soft_delete_session(*manager_, id));
    permanently_delete_substrate_session(*manager_, id, bare_, kNoToken, {});
  }
  EXPECT_TRUE(lifecycle::is_session_permanently_deleted(origin_, clean_sid));
  std::string left;
  for (const auto& ref : quaverlin::testing::lines_of(quaverlin::testing::run_git(
           bare_, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions/", "refs/quaverlin/wip/",
                   "refs/quaverlin/wip-index/", "refs/quaverlin/staging/"}))) {
    if (ref.find(clean_sid) != std::string::npos || ref == unrelated) left += ref + "\n";
  }
  EXPECT_EQ(left, unrelated + "\n");

  // The other device's cycle: fetch, then aggregate.
  ASSERT_TRUE(substrate::fetch_substrate_refs(other_->bare, server_->url("project.git"), kNoToken));
  // What still runs for each session ends once it is out of the registry,
  // while its worktree is still there.
  std::vector<std::string> ended;
  const auto report = aggregate_substrate_deletions(
      *other_->manager, other_->bare, {other_->project_id}, kNoToken, other_->home, [&](const SessionRecord& record) {
        EXPECT_FALSE(other_->manager->get_session_state(record.id));
        EXPECT_TRUE(fs::exists(record.id == clean_id ? clean_worktree : dirty_worktree));
        ended.push_back(record.id);
      });
  std::ranges::sort(ended);
  EXPECT_EQ(ended, (std::vector<std::string>{clean_id, dirty_id}));
  EXPECT_EQ(report.removed.size(), 2U);
  EXPECT_EQ(report.kept_worktree, std::vector<std::string>{dirty_id});
  EXPECT_FALSE(other_->manager->get_session_state(clean_id));
  EXPECT_FALSE(other_->manager->get_session_state(dirty_id));
  EXPECT_FALSE(fs::exists(clean_worktree));
  EXPECT_TRUE(fs::is_regular_file(dirty_worktree / "draft.txt"));
  auto deleted_rows = other_->db.pool->fetch_all("SELECT id FROM sessions_v2 WHERE deleted_at IS NOT NULL ORDER BY id",
                                                 {}, [](db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(deleted_rows);
  EXPECT_EQ(*deleted_rows, (std::vector<std::string>{clean_id, dirty_id}));

  // A second cycle finds nothing more to do.
  const auto again = aggregate_substrate_deletions(*other_->manager, other_->bare, {other_->project_id}, kNoToken,
                                                   other_->home);
  EXPECT_TRUE(again.removed.empty());
}

// A deletion made elsewhere keeps a worktree by the orphan clean-up's rule:
// the user's ignored files (a ".env.local") are work only it holds; the
// program's logs and a file the project seeded, as it seeded it, are not.
TEST_F(TwoDevices, APermanentDeletionElsewhereKeepsAWorktreeHoldingTheUsersIgnoredFiles) {
  const std::string seeded = "API_KEY=stored\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(other_->db, other_->project_id, ".env",
                                           std::vector<std::uint8_t>(seeded.begin(), seeded.end())));
  fs::create_directories(other_->bare / "info");
  std::ofstream(other_->bare / "info" / "exclude", std::ios::app) << ".env\n.env.local\n.zorv/logs/\n";
  struct Case {
    const char* id;
    const char* file;
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {"67a6b5c4-0000-4000-8000-000000000000", ".env.local", "API_KEY=mine\n", true},
      {"77a6b5c4-0000-4000-8000-000000000000", ".zorv/logs/setup.log", "started\n", false},
      {"87a6b5c4-0000-4000-8000-000000000000", ".env", seeded, false},
  };
  std::vector<fs::path> worktrees;
  for (const auto& c : cases) {
    const std::string sid = shared_session(c.id, std::string("feature/") + c.id);
    const fs::path worktree = open_on_other(c.id, sid);
    fs::create_directories((worktree / c.file).parent_path());
    std::ofstream(worktree / c.file) << c.content;
    worktrees.push_back(worktree);
    ASSERT_TRUE(soft_delete_session(*manager_, c.id));
    permanently_delete_substrate_session(*manager_, c.id, bare_, kNoToken, {});
  }
  ASSERT_TRUE(substrate::fetch_substrate_refs(other_->bare, server_->url("project.git"), kNoToken));
  const auto report = aggregate_substrate_deletions(*other_->manager, other_->bare, {other_->project_id}, kNoToken,
                                                    other_->home);
  EXPECT_EQ(report.removed.size(), std::size(cases));
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(fs::is_regular_file(worktrees[i] / c.file), c.kept) << c.file;
    EXPECT_EQ(fs::exists(worktrees[i]), c.kept) << c.file;
    if (c.kept) kept.emplace_back(c.id);
  }
  EXPECT_EQ(report.kept_worktree, kept);
}

// With origin silent, the pass's first marker push is cut and the pass
// pushes nothing more, ending after one limit; the markers it wrote wait in
// the lifecycle outbox and reach origin once it answers again.
TEST_F(TwoDevices, ASilentOriginEndsThePassAfterItsFirstCutPush) {
  using namespace std::chrono_literals;
  // Sessions on origin whose known markers this device has not written yet:
  // the pass writes both and pushes them.
  std::vector<std::string> sids;
  for (const auto& [id, branch] : {std::pair{"47a6b5c4-0000-4000-8000-000000000000", "feature/first"},
                                   std::pair{"57a6b5c4-0000-4000-8000-000000000000", "feature/second"}}) {
    auto created = create_substrate_backed_session(*manager_, request_for(id, project_id_, bare_, home_, branch));
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(substrate::publish::push_session_refs(bare_, created->short_sid, kNoToken));
    sids.push_back(created->short_sid);
  }
  const auto device = *db::ensure_device_id(db_);
  environment::set_default_remote_silence_for_testing(300ms);
  server_->stall(true);
  auto pass = std::async(std::launch::async, [&] {
    return aggregate_substrate_deletions(*manager_, bare_, {project_id_}, kNoToken, home_);
  });
  const bool ended = pass.wait_for(30s) == std::future_status::ready;
  std::size_t pushes = 0;
  for (const auto& target : server_->held_requests()) pushes += target.find("git-receive-pack") != std::string::npos;
  server_->stall(false);
  const auto report = pass.get();
  environment::set_default_remote_silence_for_testing(std::nullopt);
  ASSERT_TRUE(ended) << "the pass went on waiting for a silent origin";
  EXPECT_EQ(pushes, 1U) << "the pass went on pushing after origin went silent";
  EXPECT_TRUE(report.promoted.empty());
  EXPECT_TRUE(report.removed.empty());
  for (const auto& sid : sids) {
    EXPECT_TRUE(lifecycle::list_devices_knowing_session(bare_, sid).contains(device));
    EXPECT_FALSE(lifecycle::list_devices_knowing_session(origin_, sid).contains(device));
  }

  // The sync's flush of the outbox takes both markers to origin.
  ASSERT_TRUE(lifecycle::flush_lifecycle_outbox(bare_, kNoToken));
  for (const auto& sid : sids) {
    EXPECT_TRUE(lifecycle::list_devices_knowing_session(origin_, sid).contains(device)) << sid;
  }
}

TEST_F(TwoDevices, ASessionEveryDeviceDeletedGetsASoftTombstone) {
  const std::string id = "37a6b5c4-0000-4000-8000-000000000000";
  const std::string sid = shared_session(id, "feature/both");
  (void)open_on_other(id, sid);
  // Only this device deleted it: nothing is promoted yet.
  const auto here = *db::ensure_device_id(db_);
  ASSERT_TRUE(lifecycle::mark_session_deleted_on_device(bare_, sid, here));
  ASSERT_TRUE(lifecycle::push_deleted_marker(bare_, sid, here, kNoToken));
  ASSERT_TRUE(substrate::fetch_substrate_refs(bare_, server_->url("project.git"), kNoToken));
  EXPECT_TRUE(aggregate_substrate_deletions(*manager_, bare_, {project_id_}, kNoToken, home_).promoted.empty());

  // The other device deletes it too.
  const auto there = *db::ensure_device_id(other_->db);
  ASSERT_TRUE(lifecycle::mark_session_deleted_on_device(other_->bare, sid, there));
  ASSERT_TRUE(lifecycle::push_deleted_marker(other_->bare, sid, there, kNoToken));
  ASSERT_TRUE(substrate::fetch_substrate_refs(bare_, server_->url("project.git"), kNoToken));
  const auto report = aggregate_substrate_deletions(*manager_, bare_, {project_id_}, kNoToken, home_);
  EXPECT_EQ(report.promoted, std::vector<std::string>{sid});
  auto tombstone = lifecycle::read_session_tombstone(origin_, sid);
  ASSERT_TRUE(tombstone);
  EXPECT_FALSE(tombstone->permanent);
  EXPECT_EQ(tombstone->reason, "aggregation: all devices deleted");
}

}  // namespace
}  // namespace quaverlin::session_registry::testing

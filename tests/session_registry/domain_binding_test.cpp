// The on/off flag of a session's local domain, kept in the registry and in
// `sessions_v2`.

#include "session_registry/domain_binding.hpp"

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "session_registry/session_creation.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_registry {
namespace {

// Gives each test one session made with `web_app` set, in a new database under a temporary folder.
// Members are destroyed in reverse order, so the manager goes first and the folder given to the
// database goes last.
class DomainBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::initialize_database(temp_ / "data");
    ASSERT_TRUE(db) << db.error().display();
    db_ = *db;
    ASSERT_TRUE(db::execute_write(db_,
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES ('cfg', 'Claude', 'claude-code', '/c', 't', 't')",
                                  {}));
    auto project = db::insert_project_row(db_, db::CreateProject{.name = "Shop", .path = (temp_ / "p").string()});
    ASSERT_TRUE(project);
    // The manager reaches the database through this shared slot, so the handle has to be published
    // before `create_session_record` writes the session's row.
    slot_->publish(db_);
    manager_ = std::make_unique<SessionManager>(temp_ / "data", slot_);
    manager_->register_agent_connection("cfg", "claude-code");
    CreateSessionRecordRequest request;
    request.session_id = "11111111-2222-4333-8444-555555555555";
    request.agent_config_id = "cfg";
    request.project_id = project->id;
    request.project_name = "Shop";
    request.branch_name = "feature/cart";
    request.web_app = true;
    auto created = create_session_record(*manager_, request);
    ASSERT_TRUE(created) << created.error().display();
    id_ = created->id;
  }

  // Reads the flag from the row, past the registry. False also stands for a failed query or a
  // missing row, since all three levels are tested.
  bool stored_flag(const std::string& id) {
    auto row = db_.pool->fetch_optional("SELECT domain_active FROM sessions_v2 WHERE id = ?", {id},
                                        [](db::Row& r) { return r.flag("domain_active"); });
    return row && *row && **row;
  }

  quaverlin::testing::TempDir temp_;
  db::DbHandle db_;
  std::shared_ptr<db::DbSlot> slot_ = std::make_shared<db::DbSlot>();
  std::unique_ptr<SessionManager> manager_;
  std::string id_;
};

TEST_F(DomainBinding, FollowsTheFlagInMemoryAndInTheRow) {
  auto binding = get_session_domain_binding(*manager_, id_);
  ASSERT_TRUE(binding);
  // The last part of `feature/cart` and the project's name, in lower case, make `cart.shop`.
  EXPECT_EQ(binding->subdomain, "cart.shop");
  EXPECT_GE(binding->assigned_port, 20000);
  EXPECT_FALSE(binding->domain_active);
  ASSERT_TRUE(set_session_domain_active(*manager_, id_, true));
  // Setting the flag to the value it already has succeeds as well.
  ASSERT_TRUE(set_session_domain_active(*manager_, id_, true));
  EXPECT_TRUE(get_session_domain_binding(*manager_, id_)->domain_active);
  EXPECT_TRUE(stored_flag(id_));

  // Out of the registry: no binding, but switching off still reaches the row.
  manager_->remove_session(id_);
  EXPECT_FALSE(get_session_domain_binding(*manager_, id_));
  ASSERT_TRUE(set_session_domain_active(*manager_, id_, false));
  EXPECT_FALSE(stored_flag(id_));
}

TEST_F(DomainBinding, NeedsBothASubdomainAndAPortAndWorksInMemoryBeforeTheDatabase) {
  // The record keeps its subdomain and its flag is on, yet without a port there is no binding to
  // return.
  manager_->update_session(id_, [](SessionRecord& r) {
    r.assigned_port.reset();
    r.domain_active = true;
  });
  EXPECT_FALSE(get_session_domain_binding(*manager_, id_));
  manager_->update_session(id_, [](SessionRecord& r) { r.assigned_port = 20500; });

  // This manager's slot never gets a handle, so the call below can change the record in memory
  // only and still has to succeed.
  SessionManager early(temp_ / "data", std::make_shared<db::DbSlot>());
  early.put_session(*manager_->get_session_state(id_));
  ASSERT_TRUE(set_session_domain_active(early, id_, false));
  EXPECT_FALSE(get_session_domain_binding(early, id_)->domain_active);
  // `early` was given a copy, so the flag switched on above is still on in the first manager.
  EXPECT_TRUE(get_session_domain_binding(*manager_, id_)->domain_active);
}

}  // namespace
}  // namespace quaverlin::session_registry

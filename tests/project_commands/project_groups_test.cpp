// Project groups over the web remote: order, renames, membership and the
// deletion that ungroups the members first.

#include <set>

#include <gtest/gtest.h>

#include "project_commands/project_remote_fixture.hpp"
#include "projects/project_groups.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

std::string request(const std::string& command, const std::string& params = "{}") {
  return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
}
std::string await(const std::string& event) { return R"({"op":"await_event","conn":"a","event":")" + event + R"("})"; }

TEST(ProjectGroups, OrderedByPositionThenNameAndUngroupedOnDelete) {
  ProjectRemote fx;
  const std::string project = fx.remote.app.project_id();
  auto made = fx.run(request("create_project_group", R"({"name":"Work"})") + "," +
                     request("create_project_group", R"({"name":"Alpha"})"))
                  .as_array();
  const std::string work = made.at(1).find("result")->find("id")->as_string();
  const std::string alpha = made.at(2).find("result")->find("id")->as_string();
  EXPECT_EQ(made.at(1).find("result")->find("sort_order")->as_unsigned(), 0U);
  EXPECT_EQ(made.at(2).find("result")->find("sort_order")->as_unsigned(), 1U);

  auto r = fx.run(request("update_project_group", R"({"id":)" + json_string(alpha) + R"(,"sort_order":0})") + "," +
                  request("list_project_groups") + "," +
                  request("update_project_group", R"({"id":"nope"})") + "," +
                  request("set_project_group", R"({"project_id":)" + json_string(project) + R"(,"group_id":)" +
                                                   json_string(work) + "}") + "," +
                  await("projects:group_changed") + "," +
                  request("delete_project_group", R"({"id":)" + json_string(work) + "}") + "," +
                  await("project_groups:deleted") + "," +
                  request("delete_project_group", R"({"id":)" + json_string(work) + "}") + "," +
                  request("set_project_group", R"({"project_id":)" + json_string(project) + R"(,"group_id":)" +
                                                   json_string(work) + "}") + "," +
                  request("set_project_group", R"({"project_id":"nope","group_id":)" + json_string(alpha) + "}") +
                  "," + request("list_projects"))
               .as_array();
  std::vector<std::string> names;
  for (const auto& group : r.at(2).find("result")->as_array()) names.push_back(group.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Work"})) << "equal positions fall back to the name";
  EXPECT_EQ(r.at(3).find("error")->as_string(), "Not found: Project group not found: nope");
  EXPECT_EQ(text(*r.at(5).find("payload")),
            R"({"project_id":)" + json_string(project) + R"(,"group_id":)" + json_string(work) + "}");
  const auto& deleted = *r.at(7).find("payload");
  EXPECT_EQ(deleted.find("id")->as_string(), work);
  ASSERT_EQ(deleted.find("projects")->as_array().size(), 1U);
  EXPECT_TRUE(deleted.find("projects")->as_array()[0].find("group_id")->is_null());
  EXPECT_EQ(r.at(8).find("error")->as_string(), "Not found: Project group not found: " + work);
  // A group or a project that is not there is an error, not a change made.
  EXPECT_EQ(r.at(9).find("error")->as_string(), "Not found: Project group not found: " + work);
  EXPECT_EQ(r.at(10).find("error")->as_string(), "Not found: Project not found: nope");
  for (const auto& listed : r.at(11).find("result")->as_array()) EXPECT_TRUE(listed.find("group_id")->is_null());
}

}  // namespace
}  // namespace quaverlin::project_commands

namespace quaverlin::project_commands {
namespace {

// The members leave the group before the event: the payload lists them read
// back, ungrouped, in name order, and only them.
TEST(ProjectGroups, DeletionAnnouncesItsFormerMembersUngroupedInNameOrder) {
  ProjectRemote fx;
  const std::string project = fx.remote.app.project_id();
  std::string zebra;
  std::string apple;
  {
    auto db = fx.state().db().get();
    zebra = db::insert_project_row(*db, db::CreateProject{"zebra", (fx.root() / "zebra").string()})->id;
    apple = db::insert_project_row(*db, db::CreateProject{"apple", (fx.root() / "apple").string()})->id;
  }
  auto made = fx.run(request("create_project_group", R"({"name":"Work"})") + "," +
                     request("create_project_group", R"({"name":"Home"})"))
                  .as_array();
  const std::string work = made.at(1).find("result")->find("id")->as_string();
  const std::string home = made.at(2).find("result")->find("id")->as_string();
  auto assign = [&](const std::string& id, const std::string& group) {
    return request("set_project_group",
                   R"({"project_id":)" + json_string(id) + R"(,"group_id":)" + json_string(group) + "}");
  };
  auto r = fx.run(assign(zebra, work) + "," + assign(project, work) + "," + assign(apple, home) + "," +
                  request("delete_project_group", R"({"id":)" + json_string(work) + "}") + "," +
                  await("project_groups:deleted") + "," + request("list_projects"))
               .as_array();
  ASSERT_TRUE(r.at(4).find("result")->is_null()) << text(r.at(4));
  const auto& payload = *r.at(5).find("payload");
  EXPECT_EQ(payload.find("id")->as_string(), work);
  const auto& members = payload.find("projects")->as_array();
  ASSERT_EQ(members.size(), 2U);
  EXPECT_EQ(members[0].find("name")->as_string(), "project");
  EXPECT_EQ(members[1].find("name")->as_string(), "zebra");
  for (const auto& member : members) EXPECT_TRUE(member.find("group_id")->is_null());
  // Each member is the project record as every other listener reads it.
  for (const auto& listed : r.at(6).find("result")->as_array()) {
    if (listed.find("id")->as_string() == zebra) {
      EXPECT_EQ(text(listed), text(members[1]));
    }
    if (listed.find("id")->as_string() == apple) {
      EXPECT_EQ(listed.find("group_id")->as_string(), home);
    }
  }
}

// A change writes only what it is given, and a delete that fails leaves the
// members in their group. The triggers stand for a reorder from another
// window landing during a rename, and for a delete the database refuses.
TEST(ProjectGroups, AChangeKeepsWhatItWasNotGivenAndAFailedDeleteKeepsTheMembers) {
  ProjectRemote fx;
  const std::string project = fx.remote.app.project_id();
  auto db = fx.state().db().get();
  auto group = projects::create_project_group(fx.state(), "Work");
  ASSERT_TRUE(group) << group.error().display();
  ASSERT_TRUE(db::execute_write(*db,
                                "CREATE TRIGGER reordered_meanwhile BEFORE UPDATE OF name ON project_groups BEGIN "
                                "UPDATE project_groups SET sort_order = 7 WHERE id = OLD.id; END",
                                {}));
  auto renamed = projects::update_project_group(fx.state(), group->id, std::string("Office"), std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "Office");
  EXPECT_EQ(renamed->sort_order, 7);

  ASSERT_TRUE(projects::set_project_group(fx.state(), project, group->id));
  ASSERT_TRUE(db::execute_write(*db,
                                "CREATE TRIGGER refused BEFORE DELETE ON project_groups BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END",
                                {}));
  ASSERT_FALSE(projects::delete_project_group(fx.state(), group->id));
  EXPECT_EQ(db::fetch_project(*db->pool, project)->group_id, group->id);
  ASSERT_TRUE(db::fetch_project_group(*db->pool, group->id).value().has_value());
}

TEST(ProjectGroups, TheMembersOfAGroupAreThoseThatNameIt) {
  auto project = [](std::string id, std::optional<std::string> group) {
    db::Project p;
    p.id = std::move(id);
    p.group_id = std::move(group);
    return p;
  };
  struct Case {
    std::string group;
    std::set<std::string> members;
  };
  const std::vector<db::Project> projects{project("p1", "g1"), project("p2", std::nullopt), project("p3", "g2"),
                                          project("p4", "g1"), project("p5", "G1")};
  const std::vector<Case> cases{{"g1", {"p1", "p4"}}, {"g2", {"p3"}}, {"none", {}}, {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(projects::collect_group_project_ids(projects, c.group), c.members) << c.group;
  EXPECT_TRUE(projects::collect_group_project_ids({}, "g1").empty());
}

}  // namespace
}  // namespace quaverlin::project_commands

// Project groups over the web remote: order, renames, membership and the
// deletion that ungroups the members first.

#include <gtest/gtest.h>

#include "project_commands/project_remote_fixture.hpp"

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
                  request("delete_project_group", R"({"id":)" + json_string(work) + "}"))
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
}

}  // namespace
}  // namespace quaverlin::project_commands

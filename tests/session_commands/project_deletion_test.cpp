// Deleting a project with an open session, by each way of deleting one: the
// session's worktree, with what the user had not committed, goes only with
// the project's files, and a deletion an agent's file refuses ends nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_configs/agent_paths.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_remote_fixture.hpp"
#include "support/file_text.hpp"
#include "terminal/pasted_image.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

struct DeletionCase {
  const char* name;
  const char* command;
  const char* params;  // `{}` is the project's id
  bool delete_files;
};

class ProjectDeletion : public ::testing::TestWithParam<DeletionCase> {
 protected:
  json::Value delete_project() {
    std::string params = GetParam().params;
    params.replace(params.find("{}"), 2, json_string(fx.project_id));
    return fx.run(SessionRemote::request(GetParam().command, params)).as_array().at(1);
  }
  // A session whose worktree holds a file the user has not committed.
  std::string session_with_work() {
    const std::string id = result_of(fx.run(fx.create_step()).as_array().at(1)).find("id")->as_string();
    std::ofstream(fx.worktree_of(id) / "notes.txt") << "not committed\n";
    return id;
  }

  // What the session's terminals leave in the data folder: a recording, a
  // history and a pasted image.
  std::vector<fs::path> leave_terminal_files(const std::string& id) {
    const fs::path data = fx.manager->data_dir();
    const fs::path recording = terminal::session_recording_path(data / "recordings", id);
    fs::create_directories(recording.parent_path());
    std::ofstream(recording) << "recorded\n";
    const fs::path history = terminal::terminal_history_path(data, id + "::shell:1");
    EXPECT_TRUE(terminal::append_history_lines(history, {{1, "TOKEN=s3cret"}}));
    auto image = terminal::pty_paste_image(terminal::pasted_images_folder(data, id), "png bytes", "image/png");
    EXPECT_TRUE(image) << image.error().display();
    return {recording, history, image.value_or("")};
  }

  SessionRemote fx;
};

// Every session's files go with the project, a deleted session's too: no
// row is left to reach them by.
TEST_P(ProjectDeletion, TheSessionsFilesInTheDataFolderGoWithIt) {
  fx.state().publish_data_dir(fx.manager->data_dir());
  const std::string open = session_with_work();
  const std::string deleted = session_with_work();
  ASSERT_TRUE(session_registry::soft_delete_session(*fx.manager, deleted));
  std::vector<fs::path> files = leave_terminal_files(open);
  for (auto& file : leave_terminal_files(deleted)) files.push_back(std::move(file));
  // What the project's sandboxed agents left in their npm cache; another
  // project's stays.
  const fs::path caches = fx.manager->data_dir() / "sandbox" / "npm-caches";
  files.push_back(caches / ("project-" + fx.project_id) / "_npx" / "left");
  const fs::path other = caches / "project-other" / "_npx" / "kept";
  for (const fs::path& file : {files.back(), other}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "cached\n";
  }

  auto answer = delete_project();
  ASSERT_NE(answer.find("result"), nullptr) << text(answer);
  for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(other));
}

TEST_P(ProjectDeletion, ASessionsWorktreeGoesOnlyWithTheFiles) {
  const std::string id = session_with_work();
  auto deleted = delete_project();
  ASSERT_NE(deleted.find("result"), nullptr) << text(deleted);
  EXPECT_FALSE(fx.manager->get_session_state(id).has_value());
  ASSERT_EQ(fs::exists(fx.worktree_of(id) / "notes.txt"), !GetParam().delete_files);
  if (!GetParam().delete_files) {
    // Still a worktree of the kept repository, where the work can be taken up.
    EXPECT_EQ(git_out(fx.worktree_of(id), {"status", "--porcelain"}), "?? notes.txt");
  }
}

TEST_P(ProjectDeletion, AnAgentFileThatCannotBeRewrittenRefusesBeforeAnySessionEnds) {
  const std::string id = session_with_work();
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::execute_write(
      *db,
      "INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, package_identifier, registry_data, "
      "synced_agents, project_id, installed_at, updated_at) VALUES ('mcp-vault', 'quaverlin-custom/vault', 'Vault', "
      "'0.0.0', 'stdio', 'vault-mcp', '{}', '[\"opencode\"]', ?, 't', 't')",
      {fx.project_id}));
  const fs::path opencode_json = agent_configs::opencode_config_path().value();
  const std::string entry = "quaverlin-custom-vault-" + fx.project_id.substr(0, 8);
  fs::create_directories(opencode_json.parent_path());
  std::ofstream(opencode_json) << "{ not json";
  fx.state().publish_data_dir(fx.manager->data_dir());
  const auto files = leave_terminal_files(id);

  auto refused = delete_project();
  EXPECT_NE(error_of(refused).find("The project is not deleted"), std::string::npos) << text(refused);
  EXPECT_TRUE(fx.manager->get_session_state(id).has_value()) << "a refused deletion ended the session";
  EXPECT_TRUE(fs::exists(fx.worktree_of(id) / "notes.txt"));
  EXPECT_TRUE(fs::exists(fx.bare));
  EXPECT_TRUE(db::fetch_project(*db->pool, fx.project_id));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(fx.root() / "archives") || fs::is_empty(fx.root() / "archives", ec));
  for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;

  std::ofstream(opencode_json, std::ios::trunc) << R"({"mcp": {")" << entry << R"(": {"type": "local"}}})" << "\n";
  auto deleted = delete_project();
  ASSERT_NE(deleted.find("result"), nullptr) << text(deleted);
  const std::string left = quaverlin::testing::read_file(opencode_json);
  EXPECT_EQ(json::parse(left).value().find("mcp")->find(entry), nullptr) << left;
  EXPECT_FALSE(fx.manager->get_session_state(id).has_value());
  EXPECT_FALSE(db::fetch_project(*db->pool, fx.project_id));
}

INSTANTIATE_TEST_SUITE_P(
    EachDeletion, ProjectDeletion,
    ::testing::Values(DeletionCase{"RowsOnly", "delete_project", R"({"id":{}})", false},
                      DeletionCase{"WithoutTheFiles", "delete_project_with_cleanup",
                                   R"({"project_id":{},"delete_files":false})", false},
                      DeletionCase{"WithTheFiles", "delete_project_with_cleanup",
                                   R"({"project_id":{},"delete_files":true})", true}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::session_commands::testing

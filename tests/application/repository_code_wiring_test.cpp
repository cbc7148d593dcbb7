// The program's wiring decides from the project's code consent whether git
// may run what a project's repository configuration names: nothing before
// the user allows the project's code, everything after, and nothing again
// once the consent is withdrawn.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "environment/git_code_policy.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

// The publish and install calls are the program's own wiring, so the consent check under test is
// the real one and not a stub.
struct Wired {
  Wired() {
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
  }
  // The check is set through a free function and not held by `app`, so it is cleared here for
  // later tests. This body runs before `app` is destroyed.
  ~Wired() { environment::set_repository_code_check({}); }
  // Dispatches as the web remote would, without a server. `params` must be valid JSON; a failed
  // command comes back as text starting with "error: ", which matches none of the searches below.
  std::string call(std::string_view command, const std::string& params) {
    auto answer = application::application_command_table()->dispatch_web_remote(app.state(), command,
                                                                                *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }
  quaverlin::testing::AppFixture app;
};

TEST(RepositoryCodeWiring, GitRunsARepositorysProgramsOnlyWhileTheProjectsCodeIsAllowed) {
  Wired w;
  const fs::path marker = w.app.env().root() / "marker";
  const fs::path script = w.app.env().root() / "fsmonitor.sh";
  // Git runs the fsmonitor program when it looks for changed files, so the marker exists only once
  // git has run the script. Exit status 1 makes git fall back to its own scan.
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << marker.string() << "'\nexit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  w.app.repo().set_config("core.fsmonitor", script.string());
  w.app.repo().write("README.md", "changed\n");
  const std::string project = json_string(w.app.project_id());
  const std::string check = R"({"project_id":)" + project + "}";

  EXPECT_FALSE(environment::repository_code_allowed(w.app.repo().path()));
  // The reported change shows that git did examine the working tree, so the missing marker means
  // the script was held back.
  EXPECT_NE(w.call("check_project_deletion_safety", check).find(R"("has_uncommitted_changes":true)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_NE(w.call("set_project_code_consent", R"({"project_id":)" + project + R"(,"allowed":true})")
                .find(R"("granted":true)"),
            std::string::npos);
  fs::create_directories(w.app.repo().path() / "src");
  // Asked about a subfolder: consent covers folders inside the project as well as its root.
  EXPECT_TRUE(environment::repository_code_allowed(w.app.repo().path() / "src"));
  w.call("check_project_deletion_safety", check);
  EXPECT_TRUE(fs::exists(marker));

  // The marker from the allowed run has to go first, or the last expectation would see it.
  fs::remove(marker);
  w.call("set_project_code_consent", R"({"project_id":)" + project + R"(,"allowed":false})");
  EXPECT_FALSE(environment::repository_code_allowed(w.app.repo().path()));
  w.call("check_project_deletion_safety", check);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quaverlin::application

// What the program answers, over the web remote, when what a command needs
// is not there: an unknown session, a service that cannot be reached. Never
// success, and never curl's bare words for a service it does not name.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "json/write.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::request_step;

struct WiredRemote : web_remote::ServerFixture {
  WiredRemote() {
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
  }
};

std::string error_of(const json::Value& answer) {
  const auto* error = answer.find("error");
  return error == nullptr ? "<no error: " + json::to_string(answer) + ">" : json::to_string(*error);
}

TEST(OutsideServiceErrors, UnknownSessionsAndUnreachableServicesAreSaidInWords) {
  // A loopback port nobody listens on: the service's host cannot be reached.
  const std::string nowhere = "https://127.0.0.1:1";
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_GITHUB_RAW_URL", nowhere);
  env.set("QUAVERLIN_SKILLS_REGISTRY_URL", nowhere);
  WiredRemote f;
  auto results = f.run_signed_in({
      request_step("clear_session_logs", R"({"session_id":"no-such-session"})"),
      request_step("get_skill_detail", R"({"source":"acme/skills","skill_id":"lint"})"),
      request_step("search_skills", R"({"query":"lint"})"),
      request_step("search_registry_themes", R"({"query":"dark","registry_url":")" + nowhere + R"("})"),
  });
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(error_of(results[0]).find("Session not found"), std::string::npos) << error_of(results[0]);
  for (std::size_t i = 1; i < results.size(); ++i) {
    const auto error = error_of(results[i]);
    EXPECT_NE(error.find("Could not reach the "), std::string::npos) << error;
    EXPECT_NE(error.find("(127.0.0.1)"), std::string::npos) << error;
    EXPECT_EQ(error.find("Internal error"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quaverlin::application

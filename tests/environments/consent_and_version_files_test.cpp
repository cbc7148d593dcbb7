/*
 * Checks that environment commands are refused unless the project's consent grants them, and that
 * version manager files are gathered from a starting folder up to a root, nearest first.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "environments/consent.hpp"
#include "environments/version_managers.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environments {
namespace {

TEST(Consent, RefusedByDefaultWithTheSettingNamed) {
  RefuseAllConsent consent;
  for (auto action : {ConsentAction::direnv_allow, ConsentAction::mise_trust, ConsentAction::startup_commands}) {
    auto r = require_consent(consent, "p1", action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), error::ErrorCode::user_message);
    EXPECT_NE(r.error().text().find("allow_environment_commands"), std::string::npos);
    EXPECT_NE(r.error().text().find(consent_action_text(action)), std::string::npos);
  }
  // Answers by project and ignores the action, so the two checks below differ in the project id
  // alone.
  struct Granted : ProjectConsent {
    bool granted(const std::string& p, ConsentAction) const override { return p == "p1"; }
  } granted;
  EXPECT_TRUE(require_consent(granted, "p1", ConsentAction::mise_trust));
  EXPECT_FALSE(require_consent(granted, "p2", ConsentAction::mise_trust));
}

TEST(VersionManagers, FindsFilesNearestFirstUpToTheRoot) {
  quaverlin::testing::TempDir dir;
  const auto repo = dir / "repo";
  std::filesystem::create_directories(repo / "app" / "web");
  std::ofstream(dir / ".tool-versions") << "nodejs 20\n";  // above the root: not ours
  std::ofstream(repo / "mise.toml") << "[tools]\n";
  std::ofstream(repo / ".envrc") << "use mise\n";
  std::ofstream(repo / "app" / ".nvmrc") << "20\n";
  // A link to a folder bears a version file's name right where the search starts: if it counted,
  // there would be four results.
  std::filesystem::create_directory_symlink(dir.path(), repo / "app" / "web" / ".python-version");
  auto found = find_version_manager_files(repo / "app" / "web", repo);
  // One file comes from app, then two from repo, so the root itself is searched, with mise.toml
  // ahead of .envrc.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].manager, "nvm");
  EXPECT_EQ(found[1].manager, "mise");
  EXPECT_EQ(found[2].manager, "direnv");
}

}  // namespace
}  // namespace quaverlin::environments

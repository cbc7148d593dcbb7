/*
 * Checks that require_consent turns down three actions under RefuseAllConsent, with a user message
 * naming both the setting and the action, and otherwise follows what the given consent object
 * answers for the project.
 */
#include <gtest/gtest.h>

#include "environments/consent.hpp"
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
  // The action is ignored: the same mise_trust request passes for p1 and fails for p2.
  struct Granted : ProjectConsent {
    bool granted(const std::string& p, ConsentAction) const override { return p == "p1"; }
  } granted;
  EXPECT_TRUE(require_consent(granted, "p1", ConsentAction::mise_trust));
  EXPECT_FALSE(require_consent(granted, "p2", ConsentAction::mise_trust));
}

}  // namespace
}  // namespace quaverlin::environments

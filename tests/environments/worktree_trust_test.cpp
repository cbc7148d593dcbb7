// Trusting a worktree's mise and direnv configurations under the project's
// consent: nothing runs without it, each manager asks for its own action,
// and a worktree no installed manager configures never asks at all.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "environments/worktree_trust.hpp"
#include "version_manager_machine.hpp"

namespace quaverlin::environments {
namespace {

// Grants the actions it holds, for one project, and counts the questions.
struct Consent final : ProjectConsent {
  explicit Consent(std::set<ConsentAction> allowed) : allowed(std::move(allowed)) {}
  bool granted(const std::string& project_id, ConsentAction action) const override {
    ++asked;
    return project_id == "p1" && allowed.contains(action);
  }
  std::set<ConsentAction> allowed;
  mutable int asked = 0;
};

struct TrustCase {
  const char* name;
  std::set<ConsentAction> allowed;
  const char* project;
  WorktreeTrust outcome;
  bool mise_ran;
  bool direnv_ran;
};

class WorktreeTrustCases : public ::testing::TestWithParam<TrustCase> {};

TEST_P(WorktreeTrustCases, RunOnlyTheTrustTheProjectsConsentAllows) {
  const auto& c = GetParam();
  Machine machine({"mise", "direnv"});
  write(machine.project() / "mise.toml", "");
  write(machine.project() / "api" / ".envrc", "");
  Consent consent(c.allowed);
  const auto report = trust_worktree_version_managers(consent, c.project, machine.project());
  EXPECT_EQ(report.outcome, c.outcome);
  EXPECT_EQ(report.files, (std::vector<fs::path>{machine.project() / "mise.toml", machine.project() / "api" / ".envrc"}));
  const std::string at = " @ " + machine.project().string() + "\n";
  EXPECT_EQ(machine.calls("mise"), c.mise_ran ? "trust " + (machine.project() / "mise.toml").string() + at : "");
  EXPECT_EQ(machine.calls("direnv"), c.direnv_ran ? "allow " + (machine.project() / "api" / ".envrc").string() + at : "");
}

INSTANTIATE_TEST_SUITE_P(
    Consent, WorktreeTrustCases,
    ::testing::Values(
        TrustCase{"NoConsent", {}, "p1", WorktreeTrust::refused, false, false},
        TrustCase{"AnotherProjectsConsent", {ConsentAction::mise_trust, ConsentAction::direnv_allow}, "p2",
                  WorktreeTrust::refused, false, false},
        TrustCase{"OnlyMise", {ConsentAction::mise_trust}, "p1", WorktreeTrust::refused, true, false},
        TrustCase{"Both", {ConsentAction::mise_trust, ConsentAction::direnv_allow}, "p1", WorktreeTrust::trusted, true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorktreeTrust, AsksNothingWhereNoInstalledManagerNeedsTrust) {
  // asdf and fnm configurations are never trusted; mise's file without mise
  // installed is nobody's; a missing folder holds nothing.
  Machine machine({"asdf", "fnm", "direnv"});
  write(machine.project() / ".tool-versions", "nodejs 20\n");
  write(machine.project() / ".nvmrc", "20\n");
  write(machine.project() / "mise.toml", "");
  Consent consent({});
  for (const auto& folder : {machine.project(), machine.dir / "missing"}) {
    const auto report = trust_worktree_version_managers(consent, "p1", folder);
    EXPECT_EQ(report.outcome, WorktreeTrust::nothing_to_trust);
    EXPECT_TRUE(report.files.empty());
  }
  EXPECT_EQ(consent.asked, 0);
  EXPECT_EQ(machine.calls("direnv"), "");
  EXPECT_EQ(machine.calls("asdf") + machine.calls("fnm"), "");
}

}  // namespace
}  // namespace quaverlin::environments

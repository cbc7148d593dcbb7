// Whether a session is quarantined has one answer whoever asks: the form
// for a batch of one project's sessions (the list's and the start-up scan's,
// with the project's branches read once) and the single session's form
// (the safe delete's) agree with the refusal of the branch as a session's.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session_fixture.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry::testing {
namespace {

class Quarantine : public SessionProject {};

TEST_F(Quarantine, TheBatchAndTheSingleSessionFormsAgreeWithTheBranchRefusal) {
  const auto branches = project_protected_branches(bare_);
  ASSERT_EQ(branches.development, "main");
  struct Case {
    std::optional<std::string> branch;
    bool quarantined;
  };
  const Case cases[] = {
      {"main", true},                                // the development branch
      {"Main", false},                               // another branch, by letter case
      {"feature/x", false},
      {"quaverlin/config", true},                    // the program's own records
      {"quaverlin/deleted/0123456789abc/x", true},   // a deleted session's kept branch
      {"bad..name", true},                           // a name git cannot hold
      {std::string(), false},                        // no branch yet
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch.value_or("<none>"));
    SessionRecord record;
    record.id = "d1000000-0000-4000-8000-000000000000";
    record.project_id = project_id_;
    record.branch_name = c.branch;
    EXPECT_EQ(is_session_quarantined(branches, record), c.quarantined);
    EXPECT_EQ(is_session_quarantined(manager_->db_slot(), record), c.quarantined);
    if (c.branch) {
      EXPECT_EQ(!validate_session_branch_name(bare_, *c.branch), c.quarantined);
    }
  }
  // A session of a project that cannot be read is not quarantined.
  SessionRecord elsewhere;
  elsewhere.project_id = "no-such-project";
  elsewhere.branch_name = "main";
  EXPECT_FALSE(is_session_quarantined(manager_->db_slot(), elsewhere));
}

}  // namespace
}  // namespace quaverlin::session_registry::testing

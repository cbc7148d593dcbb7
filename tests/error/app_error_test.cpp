// The application error: codes, severity, display text and the record "Error".

#include <gtest/gtest.h>

#include "error/app_error.hpp"
#include "json/write.hpp"

namespace quaverlin::error {
namespace {

// One row of the table: kind is compared with severity(), code with code_name() and message with
// display(), and all three must turn up again in the JSON record.
struct Case {
  AppError error;
  std::string kind;
  std::string code;
  std::string message;
};

TEST(AppError, EveryCodeWithItsKindAndDisplayText) {
  // Eight kinds put a prefix before their text and count as faults. user_message, environmental
  // and forge show the text unchanged, and none of those three is a fault.
  const std::vector<Case> cases = {
      {AppError::database("disk I/O error"), "fault", "database", "Database error: disk I/O error"},
      {AppError::serialization("missing field `a`"), "fault", "serialization", "Serialization error: missing field `a`"},
      {AppError::io("permission denied"), "fault", "io", "IO error: permission denied"},
      {AppError::git("no upstream"), "fault", "git", "Git error: no upstream"},
      {AppError::config("bad port"), "fault", "config", "Configuration error: bad port"},
      {AppError::not_found("Session s1"), "fault", "not_found", "Not found: Session s1"},
      {AppError::invalid_operation("closed"), "fault", "invalid_operation", "Invalid operation: closed"},
      {AppError::user_message("Pick a branch first"), "expected", "user_message", "Pick a branch first"},
      {AppError::environmental("Branch gone from origin"), "environmental", "environmental", "Branch gone from origin"},
      {AppError::forge("Rate limited"), "environmental", "forge", "Rate limited"},
      {AppError::internal("lock poisoned"), "fault", "internal", "Internal error: lock poisoned"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the code in the trace is what tells which row failed.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.severity(), c.kind);
    EXPECT_EQ(c.error.code_name(), c.code);
    EXPECT_EQ(c.error.display(), c.message);
    // The record is compared as text, which fixes the key order kind, code, message. Only the
    // message goes through the JSON writer, because it may need escaping; kind and code are pasted
    // in as they are. The not_found row gives {"kind":"fault","code":"not_found","message":"Not
    // found: Session s1"}.
    EXPECT_EQ(json::to_string(c.error.to_record()),
              R"({"kind":")" + c.kind + R"(","code":")" + c.code + R"(","message":)" +
                  json::to_string(json::Value(c.message)) + "}");
  }
}

TEST(AppError, GitLibraryErrorsNameTheirClassAndCode) {
  // The arguments are message, class and code. Severity varies with the class here: 12 and 2 are
  // environmental, 4 is a fault, all under the one code name git2.
  auto network = AppError::git2("failed to resolve address", 12, -1);
  EXPECT_EQ(network.severity(), "environmental");
  EXPECT_EQ(network.code_name(), "git2");
  EXPECT_EQ(network.display(), "Git2 error: failed to resolve address; class=Net (12)");
  EXPECT_EQ(AppError::git2("open failed", 2, -1).severity(), "environmental");

  auto reference = AppError::git2("reference 'refs/heads/x' not found", 4, -3);
  EXPECT_EQ(reference.severity(), "fault");
  EXPECT_EQ(reference.display(), "Git2 error: reference 'refs/heads/x' not found; class=Reference (4); code=NotFound (-3)");

  // No class and the generic code add nothing; an unknown class counts as none.
  EXPECT_EQ(AppError::git2("plain", 0, -1).display(), "Git2 error: plain");
  // Class 99 has no name, so not even its number reaches the text, and the severity falls back to
  // fault.
  EXPECT_EQ(AppError::git2("odd", 99, -1).display(), "Git2 error: odd");
  EXPECT_EQ(AppError::git2("odd", 99, -1).severity(), "fault");
  EXPECT_EQ(AppError::git2("locked", 34, -14).display(), "Git2 error: locked; class=Http (34); code=Locked (-14)");
  EXPECT_EQ(json::to_string(reference.to_record()),
            R"js({"kind":"fault","code":"git2","message":"Git2 error: reference 'refs/heads/x' not found; class=Reference (4); code=NotFound (-3)"})js");
}

TEST(AppError, ResultCarriesTheErrorAsAValue) {
  auto lookup = [](bool found) -> Result<int> {
    if (!found) return fail(AppError::not_found("Project p"));
    return 5;
  };
  EXPECT_EQ(*lookup(true), 5);
  // A failed result tests false, and the test stops here if it does not, since error() is read
  // next.
  ASSERT_FALSE(lookup(false));
  // The two errors are built separately, so equality has to compare their content.
  EXPECT_EQ(lookup(false).error(), AppError::not_found("Project p"));
}

}  // namespace
}  // namespace quaverlin::error

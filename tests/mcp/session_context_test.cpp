// From an agent's directory to its session and project.
#include <gtest/gtest.h>

#include <ostream>

#include "mcp/session_context.hpp"
#include "mcp_fixture.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::mcp::testing {
namespace {

struct NormalizeCase {
  const char* name;
  const char* input;
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeDirPath : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeDirPath, GivesTheKeyForm) { EXPECT_EQ(normalize_dir_path(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeDirPath,
                         ::testing::Values(NormalizeCase{"backslashes_drive", "c:\\Users\\x\\", "C:/Users/x"},
                                           NormalizeCase{"msys", "/c/Users/x", "C:/Users/x"},
                                           NormalizeCase{"verbatim", "\\\\?\\C:\\Users\\x", "C:/Users/x"},
                                           NormalizeCase{"unix", "/home/u/w/abc/", "/home/u/w/abc"},
                                           NormalizeCase{"separators_only", "///", ""},
                                           NormalizeCase{"dots_kept", "/ab/./c/../d", "/ab/./c/../d"},
                                           NormalizeCase{"one_letter_root", "/a/./b", "A:/./b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionContext, WorktreeFolderAndItsSubfoldersResolveToTheSession) {
  McpFixture f;
  const SessionRef expected{kSessionId, f.project_id};
  EXPECT_EQ(resolve_session_for_directory(f.state(), f.worktree().string()), expected);
  EXPECT_EQ(resolve_session_for_directory(f.state(), (f.worktree() / "src" / "deep").string() + "/"), expected);
  // The full id as the folder name resolves too.
  EXPECT_EQ(resolve_session_for_directory(f.state(), (f.project.home / "w" / kSessionId).string()), expected);
  EXPECT_FALSE(resolve_session_for_directory(f.state(), (f.project.home / "w").string()));
  EXPECT_FALSE(resolve_session_for_directory(f.state(), (f.project.home / "w" / "zzzzzzzzzzzzz").string()));
}

TEST(SessionContext, DirectoriesAreMatchedOnlyOnceDotDotAndLinksAreResolved) {
  McpFixture f;
  const char* other_id = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  const auto other_sid = f.project.create_session(other_id);
  f.insert_session(other_id);
  std::filesystem::create_directory_symlink(f.project.worktree(other_sid), f.worktree() / "peek");
  const SessionRef other{other_id, f.project_id};
  EXPECT_EQ(resolve_session_for_directory(f.state(), (f.worktree() / ".." / other_sid).string()), other);
  EXPECT_EQ(resolve_session_for_directory(f.state(), (f.worktree() / "peek").string()), other);
  EXPECT_FALSE(resolve_session_for_directory(f.state(), (f.worktree() / ".." / ".." / "..").string()));
  EXPECT_FALSE(resolve_session_for_directory(f.state(), "relative/path"));
  // A caller without a session token gets the session the resolved folder
  // names, and the folder to open is that resolved one.
  auto found = f.call(std::nullopt, std::nullopt).resolve_session((f.worktree() / "peek" / "src").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(static_cast<const SessionRef&>(*found), other);
  // The tools work on the whole worktree, not the subfolder named.
  EXPECT_EQ(found->directory, f.project.worktree(other_sid));
  // A session token names its own session only.
  EXPECT_FALSE(f.call(std::nullopt).resolve_session((f.worktree() / "peek").string()));
  // ".." after a link leaves the link's target, not the folder holding it.
  EXPECT_FALSE(f.call(std::nullopt).resolve_session((f.worktree() / "peek" / ".." / "x").string()));
  auto own = f.call(std::nullopt).resolve_session((f.worktree() / "src" / "..").string());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->session_id, kSessionId);
}

TEST(SessionContext, ProjectFolderGivesTheNewestLiveSession) {
  McpFixture f;
  EXPECT_EQ(resolve_session_for_directory(f.state(), f.project.bare.string()), (SessionRef{kSessionId, f.project_id}));
  f.insert_session("newer-session", "2026-03-01T00:00:00Z");
  const SessionRef newer{"newer-session", f.project_id};
  EXPECT_EQ(resolve_session_for_directory(f.state(), f.project.bare.string()), newer);
  EXPECT_EQ(resolve_session_for_directory(f.state(), (f.project.bare / "refs").string()), newer);
  auto db = *f.state().db().get();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET deleted_at = '2026-04-01T00:00:00Z' WHERE id = ?",
                                {std::string("newer-session")}));
  EXPECT_EQ(resolve_session_for_directory(f.state(), f.project.bare.string()), (SessionRef{kSessionId, f.project_id}));
}

TEST(SessionContext, DeletedSessionsAreNeverReturned) {
  McpFixture f;
  auto db = *f.state().db().get();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = ?",
                                {std::string(kSessionId)}));
  EXPECT_FALSE(resolve_session_for_directory(f.state(), f.worktree().string()));
  EXPECT_FALSE(resolve_session_for_directory(f.state(), f.project.bare.string()));
  // The project still owns its folder.
  EXPECT_EQ(find_project_for_directory(f.state(), f.project.bare.string()), f.project_id);
  EXPECT_EQ(find_project_for_directory(f.state(), (f.project.bare / "sub").string()), f.project_id);
}

TEST(SessionContext, LikeWildcardsInAStoredPathMatchOnlyThemselves) {
  McpFixture f;
  auto db = *f.state().db().get();
  // A project whose folder name holds "_" must not claim the folder of a
  // project that differs in that one character.
  const auto base = f.env_.root() / "repos";
  auto created = db::insert_project_row(db, db::CreateProject{"wild", (base / "a_b").string()});
  ASSERT_TRUE(created);
  EXPECT_FALSE(find_project_for_directory(f.state(), (base / "axb" / "src").string()));
  EXPECT_EQ(find_project_for_directory(f.state(), (base / "a_b" / "src").string()), created->id);
  auto percent = db::insert_project_row(db, db::CreateProject{"pct", (base / "p%").string()});
  ASSERT_TRUE(percent);
  EXPECT_FALSE(find_project_for_directory(f.state(), (base / "pzzz" / "src").string()));
}

TEST(SessionContext, NothingBeforeTheDatabaseIsReady) {
  quaverlin::testing::TempEnv env;
  runtime::Runtime runtime(runtime::RuntimeOptions{1, 2, {}});
  app::AppState state(runtime);
  EXPECT_FALSE(resolve_session_for_directory(state, "/anything"));
  EXPECT_FALSE(find_project_for_directory(state, "/anything"));
}

TEST(SessionContext, WorkDirIsTheSubstrateWorktreeElseTheProjectFolder) {
  McpFixture f;
  EXPECT_EQ(resolve_session_work_dir(f.state(), {kSessionId, f.project_id}), f.worktree());
  EXPECT_EQ(resolve_session_work_dir(f.state(), {"no-such-session", f.project_id}), f.project.bare);
}

TEST(SessionContext, ARowIsFoundByItsIdOrItsShortForm) {
  const std::string uuid = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string derived = substrate::derive_short_sid(uuid);
  const std::string short_row = substrate::derive_short_sid("another-session");
  const std::vector<SessionRef> rows{{"s-plain", "p1"}, {uuid, "p2"}, {short_row, "p3"}, {uuid, "p4"}};
  struct Case {
    std::string wanted;
    std::optional<SessionRef> found;
  };
  const std::vector<Case> cases{
      {"s-plain", SessionRef{"s-plain", "p1"}},
      {derived, SessionRef{uuid, "p2"}},
      {uuid, SessionRef{uuid, "p2"}},
      {short_row, SessionRef{short_row, "p3"}},
      {substrate::derive_short_sid(short_row), std::nullopt},
      {derived.substr(0, 12), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_session_row_by_short_id(rows, c.wanted), c.found) << c.wanted;
  EXPECT_EQ(find_session_row_by_short_id({}, derived), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::mcp::testing

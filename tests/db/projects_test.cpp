/*
 * Exercises the project table and the tables that hang off it: copy patterns, stored pattern
 * files, commands and groups. The base fixture offers a helper that inserts a project, and a
 * derived fixture starts from one such project for the file and command tests. Writes go through
 * the database handle and most reads through its pool, so a test usually writes, fetches again and
 * compares. Where a test needs a row the normal functions would not produce, it writes raw SQL and
 * then checks how the normal functions treat it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "db_test_support.hpp"
#include "time/clock.hpp"

namespace quaverlin::db::testing {
namespace {

class Projects : public MigratedDb {
 protected:
  // Inserts a project, deriving the path from the name when none is given: "Alpha" becomes
  // "/work/Alpha". The name must be moved into extra before the path is built from it. The check
  // is an EXPECT because the fatal ASSERT form needs a void function, so a failed insert records
  // the failure and returns an empty Project.
  Project create(std::string name, CreateProject extra = {}) {
    extra.name = std::move(name);
    if (extra.path.empty()) extra.path = "/work/" + extra.name;
    auto p = insert_project_row(db_, extra);
    EXPECT_TRUE(p.has_value()) << p.error().display();
    return p.value_or(Project{});
  }
};

TEST_F(Projects, ANewProjectHasItsDefaultsAndOneCopyPattern) {
  const Project p = create("Alpha");
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.source, "local");
  EXPECT_EQ(p.logs_view_mode, "separate");
  // No stored value together with a false flag means that nobody has chosen yet, which differs
  // from a stored choice of false.
  EXPECT_EQ(p.squash_on_merge_push, std::nullopt);
  EXPECT_FALSE(p.squash_on_merge_push_preference_set);
  EXPECT_FALSE(p.close_session_on_merge);
  EXPECT_FALSE(p.promote_on_merge);
  EXPECT_EQ(p.delete_branch_on_merge, std::nullopt);
  // Both times are equal on a fresh row, so a later difference shows that an update took place.
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_TRUE(p.created_at.ends_with("+00:00"));

  auto patterns = fetch_project_copy_patterns(pool(), p.id);
  ASSERT_TRUE(patterns.has_value());
  ASSERT_EQ(patterns->size(), 1u);
  EXPECT_EQ(patterns->front().pattern, ".env");
  EXPECT_FALSE(patterns->front().is_directory);
}

TEST_F(Projects, WrittenAsJsonWithAllTwentyTwoKeys) {
  // Pins the clock so the two times in the JSON are predictable: 1,800,000,000 seconds is 20,833
  // days and 8 hours after the epoch, hence 08:00:00. The override is dropped right after the
  // insert so that later tests do not inherit it.
  time::set_now_for_testing(time::from_unix_seconds(1'800'000'000));
  Project p = create("Alpha");
  time::set_now_for_testing(std::nullopt);
  // The id is generated on insert, so it is replaced by a fixed one before the exact text
  // comparison.
  p.id = "p";
  EXPECT_EQ(records::to_json(p),
            "{\"id\":\"p\",\"name\":\"Alpha\",\"path\":\"/work/Alpha\",\"default_agent_config_id\":null,"
            "\"web_app\":false,\"startup_command\":null,\"logs_view_mode\":\"separate\",\"source\":\"local\","
            "\"clone_url\":null,\"forge_token_id\":null,\"issue_tracker_token_id\":null,\"group_id\":null,"
            "\"close_session_on_merge\":false,\"promote_on_merge\":false,\"squash_on_merge_push\":null,"
            "\"squash_on_merge_push_preference_set\":false,\"merge_pr_issue_status\":null,"
            "\"delete_branch_on_merge\":null,\"convex_project_id\":null,\"org_id\":null,"
            "\"created_at\":\"2027-01-15T08:00:00+00:00\",\"updated_at\":\"2027-01-15T08:00:00+00:00\"}");
}

TEST_F(Projects, ListedByNameInByteOrder) {
  create("beta");
  create("alpha");
  create("Alpha");
  auto all = fetch_projects(pool());
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.name);
  // 'A' (0x41) sorts before 'a' (0x61), so "Alpha" comes ahead of "alpha". An ordering that
  // ignored case would treat those two names as equal.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST_F(Projects, AMissingProjectIsNotFound) {
  auto p = fetch_project(pool(), "nope");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().code(), error::ErrorCode::not_found);
  EXPECT_EQ(p.error().display(), "Not found: Project not found: nope");
}

TEST_F(Projects, ChoosingTheSquashPreferenceMarksItChosen) {
  const Project p = create("Alpha", {.source = "clone", .clone_url = "https://example.com/a.git"});
  // Lets the clock move on, so that the new updated_at can differ from the one set by the insert.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A false value still counts as given here, because the optional holds something. The update
  // therefore stores it and also sets the preference flag, which the request does not mention.
  auto updated = update_project_row(db_, p.id, {.squash_on_merge_push = false});
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(updated->squash_on_merge_push, false);
  EXPECT_TRUE(updated->squash_on_merge_push_preference_set);
  EXPECT_NE(updated->updated_at, p.updated_at);
  // Starts from the inserted record and changes just the three members the update may touch.
  // Comparing the complete JSON then catches a change to any other written member, such as
  // clone_url.
  Project expected = p;
  expected.squash_on_merge_push = false;
  expected.squash_on_merge_push_preference_set = true;
  expected.updated_at = updated->updated_at;
  EXPECT_EQ(records::to_json(*updated), records::to_json(expected));
}

TEST_F(Projects, ThreeStateEntriesKeepClearOrReplace) {
  const Project p = create("Alpha", {.org_id = "org"});
  // The clearable members are optionals inside optionals: an empty outer one keeps the stored
  // value, a filled outer one with an empty inner one clears it, and a filled inner one replaces
  // it.
  auto set = update_project_row(db_, p.id,
                                {.default_agent_config_id = std::nullopt,
                                 .merge_pr_issue_status = std::optional<std::string>("Done"),
                                 .delete_branch_on_merge = std::optional<bool>(true)});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->merge_pr_issue_status, "Done");
  EXPECT_EQ(set->delete_branch_on_merge, true);
  // org_id was given at creation and is absent from this update, so it has to survive.
  EXPECT_EQ(set->org_id, "org");

  auto kept = update_project_row(db_, p.id, {.name = "Renamed"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name, "Renamed");
  EXPECT_EQ(kept->merge_pr_issue_status, "Done");

  // The typed empty optionals matter. std::optional<std::string>() fills the outer optional with
  // an empty inner one and means clear, whereas a bare std::nullopt would leave the outer one
  // empty and mean keep.
  auto cleared = update_project_row(db_, p.id,
                                    {.merge_pr_issue_status = std::optional<std::string>(),
                                     .delete_branch_on_merge = std::optional<bool>(),
                                     .org_id = std::optional<std::string>()});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->merge_pr_issue_status, std::nullopt);
  EXPECT_EQ(cleared->delete_branch_on_merge, std::nullopt);
  EXPECT_EQ(cleared->org_id, std::nullopt);
  EXPECT_EQ(cleared->logs_view_mode, "separate");  // cannot be cleared
}

TEST_F(Projects, UpdatingAMissingProjectWritesNothing) {
  auto r = update_project_row(db_, "nope", {.name = "x"});
  ASSERT_FALSE(r.has_value());
  // An update that matches no row is an error, not a success that changed nothing.
  EXPECT_EQ(r.error().code(), error::ErrorCode::not_found);
}

// Two threads update different flags of the same row. Each request names just its own flag, so
// neither may put back an old value of the other. An update that wrote back a complete record read
// earlier could reset the other thread's flag to false.
TEST_F(Projects, ConcurrentUpdatesOfOneProjectAllLand) {
  const Project p = create("Alpha");
  std::thread a([&] {
    // A failing ASSERT leaves just this lambda, which ends the thread's loop early; the joins and
    // the checks after them still run.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(update_project_row(db_, p.id, {.web_app = true}).has_value());
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(update_project_row(db_, p.id, {.close_session_on_merge = true}).has_value());
    }
  });
  a.join();
  b.join();
  auto after = fetch_project(pool(), p.id);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->web_app);
  EXPECT_TRUE(after->close_session_on_merge);
}

TEST_F(Projects, DeletingRemovesTheProjectAndItsRowsInOneStep) {
  const Project p = create("Alpha");
  const Project other = create("Other");
  // Gives both projects a session and a guest agent, so the deletion has something to remove and
  // something to spare. Parent rows come first because later rows refer to them. A guest agent has
  // no project id of its own: g1 belongs to the project only through session s1, so its removal
  // has to follow that link.
  exec(db_, R"sql(
    INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at)
      VALUES ('a', 'A', 'codex', '/a', 't', 't');
    INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at)
      VALUES ('s1', ')sql" + p.id + R"sql(', 'a', 'codex', 't', 't'),
             ('s2', ')sql" + other.id + R"sql(', 'a', 'codex', 't', 't');
    INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at)
      VALUES ('g1', 's1', 'a', 'codex', 'k1', 't'), ('g2', 's2', 'a', 'codex', 'k2', 't');
    INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at)
      VALUES ('c1', ')sql" + p.id + R"sql(', 'dev', 'run', 't', 't');)sql");
  ASSERT_TRUE(upsert_copy_pattern_file(db_, p.id, ".env", Bytes{'A'}).has_value());

  ASSERT_TRUE(delete_project_rows(db_, p.id).has_value());
  EXPECT_EQ(fetch_project(pool(), p.id).error().code(), error::ErrorCode::not_found);
  // What remains here is g2, and in the next count s2, both belonging to the other project.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM guest_agents"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sessions_v2"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM project_commands"), 0);
  // The single stored file belonged to the deleted project, so none may be left.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM copy_pattern_files"), 0);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM project_copy_patterns"), 1);  // the other project's
}

TEST_F(Projects, DeletingAnUnknownIdRollsEverythingBack) {
  // Rows that carry an id matching no project (foreign keys off while crafting them).
  auto conn = pool().acquire();
  ASSERT_TRUE(conn.has_value());
  // SQLite keeps this setting per connection, so the same borrowed connection has to switch it
  // off, insert the orphan row and switch it on again.
  ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = OFF").has_value());
  ASSERT_TRUE((*conn)
                  ->execute("INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at) "
                            "VALUES ('c', 'ghost', 'n', 'c', 't', 't')")
                  .has_value());
  // Switching enforcement back on does not check rows that already exist, so the orphan stays in
  // place for the deletion to meet.
  ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON").has_value());
  auto r = delete_project_rows(db_, "ghost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Not found: Project not found: ghost");
  // The command row carries the id "ghost", so a deletion that kept its partial work would leave 0
  // here. Still finding 1 shows that the missing project undid the whole step.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM project_commands"), 1);
}

TEST_F(Projects, TheDefaultPatternIsAddedOnlyToProjectsWithoutAny) {
  const Project p = create("Alpha");
  // Swaps the default pattern added on insert for a different one, so the project has a pattern
  // but not ".env".
  exec(db_, "DELETE FROM project_copy_patterns; INSERT INTO project_copy_patterns (id, project_id, pattern, "
            "is_directory, created_at) VALUES ('x', '" + p.id + "', 'config/', 1, 't')");
  ASSERT_TRUE(ensure_default_copy_pattern(db_, p.id).has_value());
  auto patterns = fetch_project_copy_patterns(pool(), p.id);
  ASSERT_TRUE(patterns.has_value());
  // One row of any pattern is enough to hold the default back; otherwise there would be two rows,
  // "config/" and ".env".
  ASSERT_EQ(patterns->size(), 1u);
  EXPECT_EQ(patterns->front().pattern, "config/");
}

TEST_F(Projects, ReadFromATableWithoutTheLaterColumns) {
  exec(db_, "CREATE TABLE old_projects (id TEXT, name TEXT, path TEXT, default_agent_config_id TEXT, "
            "web_app INTEGER, created_at TEXT, updated_at TEXT); "
            "INSERT INTO old_projects VALUES ('o', 'Old', '/o', NULL, 1, 't', 't')");
  // The row reader takes rows from any query, so it can be tried on a table that lacks columns. A
  // missing source reads as no value, not as the "local" a new project gets, and a missing flag
  // reads as false.
  auto rows = pool().fetch_all("SELECT * FROM old_projects", {}, project_from_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_TRUE(rows->front().web_app);
  EXPECT_EQ(rows->front().source, std::nullopt);
  EXPECT_FALSE(rows->front().squash_on_merge_push_preference_set);
}

class ProjectFiles : public Projects {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since create() needs the open database.
    Projects::SetUp();
    project_ = create("Alpha");
  }
  Project project_;
};

TEST_F(ProjectFiles, WritingAgainKeepsIdAndCreationTime) {
  ASSERT_TRUE(upsert_copy_pattern_file(db_, project_.id, ".env", Bytes{'a', 'b'}).has_value());
  auto first = fetch_copy_pattern_file(pool(), project_.id, ".env");
  // The outer has_value() says the query worked, the inner one that a matching row exists. Both
  // must hold before the double dereference below.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->created_at, (*first)->updated_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(upsert_copy_pattern_file(db_, project_.id, ".env", Bytes{'x', 'y', 'z'}).has_value());
  auto second = fetch_copy_pattern_file(pool(), project_.id, ".env");
  ASSERT_TRUE(second.has_value() && second->has_value());
  // The second write for the same project and pattern changes the existing row instead of
  // replacing it with a new one: id and created_at stay, while content, size and updated_at move
  // on.
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->created_at, (*first)->created_at);
  EXPECT_NE((*second)->updated_at, (*first)->updated_at);
  EXPECT_EQ((*second)->content, (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ((*second)->size, 3);
}

TEST_F(ProjectFiles, ContentsAreSealedAtRestAndOlderClearRowsStillRead) {
  const std::string secret = "API_KEY=hunter2\n";
  ASSERT_TRUE(upsert_copy_pattern_file(db_, project_.id, ".env", Bytes(secret.begin(), secret.end())).has_value());
  // Reads the column directly, bypassing the fetch function, to see the bytes as they are stored.
  auto raw = pool().fetch_optional("SELECT content FROM copy_pattern_files WHERE pattern = '.env'", {},
                                   [](Row& r) { return r.bytes("content"); });
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  const std::string stored((*raw)->begin(), (*raw)->end());
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  auto read = fetch_copy_pattern_file(pool(), project_.id, ".env");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(std::string((*read)->content.begin(), (*read)->content.end()), secret);
  // The size describes the readable content, here 16 bytes, whatever the length of the stored
  // form.
  EXPECT_EQ((*read)->size, static_cast<std::int64_t>(secret.size()));

  // Plants plain bytes the way an older row would hold them. The fetch has to hand back content
  // that is not in sealed form unchanged instead of failing on it.
  ASSERT_TRUE(execute_write(db_, "UPDATE copy_pattern_files SET content = ? WHERE pattern = '.env'",
                            {Bytes{'o', 'l', 'd'}})
                  .has_value());
  auto older = fetch_copy_pattern_files(pool(), project_.id);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->front().content, (Bytes{'o', 'l', 'd'}));
}

TEST_F(ProjectFiles, EmptyContentMissingFilesAndTheListing) {
  ASSERT_TRUE(upsert_copy_pattern_file(db_, project_.id, "b.env", Bytes{}).has_value());
  ASSERT_TRUE(upsert_copy_pattern_file(db_, project_.id, "a.env", Bytes{'1'}).has_value());
  auto empty = fetch_copy_pattern_file(pool(), project_.id, "b.env");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  // An empty file is a row with no bytes and size 0, which must stay distinct from a file that
  // does not exist.
  EXPECT_TRUE((*empty)->content.empty());
  EXPECT_EQ((*empty)->size, 0);

  auto none = fetch_copy_pattern_file(pool(), project_.id, "missing");
  ASSERT_TRUE(none.has_value());
  // A missing file is a successful read with no value, and deleting one succeeds as well, so
  // callers need not check first.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(delete_copy_pattern_file(db_, project_.id, "missing").has_value());

  auto metas = fetch_copy_pattern_file_metas(pool(), project_.id);
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 2u);
  // "b.env" was stored first, so this order comes from the pattern, not from insertion.
  EXPECT_EQ(metas->front().pattern, "a.env");
  CopyPatternFileMeta m = metas->front();
  m.id = "f";
  m.created_at = "c";
  m.updated_at = "u";
  // The listing record gives the size but carries no content. Its id and times vary from run to
  // run, hence the fixed values set above.
  EXPECT_EQ(records::to_json(m),
            "{\"id\":\"f\",\"project_id\":\"" + project_.id +
                "\",\"pattern\":\"a.env\",\"size\":1,\"updated_at\":\"u\",\"created_at\":\"c\"}");
  auto files = fetch_copy_pattern_files(pool(), project_.id);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2u);
}

TEST_F(ProjectFiles, CommandsByTypeAndGroups) {
  exec(db_, "INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at, shared, "
            "command_type) VALUES ('1', '" + project_.id + "', 'deploy', 'd', 't', 't', 1, 'shared'), ('2', '" +
            project_.id + "', 'build', 'b', 't', 't', 0, 'startup'), ('3', '" + project_.id +
            "', 'lint', 'l', 't', 't', 0, 'startup');"
            "INSERT INTO project_groups (id, name, sort_order, created_at) VALUES ('g2', 'B', 1, 't'), "
            "('g1', 'A', 1, 't'), ('g0', 'Z', 0, 't')");
  auto all = fetch_project_commands(pool(), project_.id);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "build");
  // All three commands come back by name: build, deploy, lint. With the type "startup" given,
  // deploy drops out and two remain.
  EXPECT_EQ((*all)[1].name, "deploy");
  EXPECT_TRUE((*all)[1].shared);
  auto startup = fetch_project_commands(pool(), project_.id, "startup");
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->size(), 2u);

  auto groups = fetch_project_groups(pool());
  ASSERT_TRUE(groups.has_value());
  std::vector<std::string> order;
  for (const auto& g : *groups) order.push_back(g.id);
  // sort_order decides first, so "Z" with 0 leads. The two groups sharing 1 follow as A, then B,
  // against their insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"g0", "g1", "g2"}));
  EXPECT_EQ(records::to_json(groups->front()),
            "{\"id\":\"g0\",\"name\":\"Z\",\"sort_order\":0,\"created_at\":\"t\"}");
}

TEST_F(ProjectFiles, ACommandRowWithoutTheTypeColumnHasAnEmptyType) {
  exec(db_, "CREATE TABLE old_commands (id TEXT, project_id TEXT, name TEXT, command TEXT, shared INTEGER, "
            "created_at TEXT, updated_at TEXT); INSERT INTO old_commands VALUES ('1', 'p', 'n', 'c', 0, 't', 't')");
  auto rows = pool().fetch_all("SELECT * FROM old_commands", {}, project_command_from_row);
  ASSERT_TRUE(rows.has_value());
  // A missing type column reads as an empty string and does not fail the row.
  EXPECT_EQ(rows->front().command_type, "");
}

}  // namespace
}  // namespace quaverlin::db::testing

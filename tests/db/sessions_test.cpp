/*
 * Runs the session reads and writes of the database layer against a migrated database and checks
 * the stored columns with plain SQL. The fixture supplies a project and an agent configuration,
 * the two rows a session refers to; record() builds a session on them and insert() stores it. The
 * port tests add threads, and one of them leaves the fixture to open two separate databases that
 * have a port claim scope in common. Many lookups return two layers: the outer one tells whether
 * the query ran, the inner one whether a row was found, so a missing row is a success with nothing
 * in it.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "db/legacy_checkpoints.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "db_test_support.hpp"
#include "db/startup.hpp"
#include "platform/port_claims.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::db::testing {
namespace {

// Fixture for tests that need sessions in one project. The base class supplies db_, pool() and
// project_id_; this class adds the agent configuration 'a' that the sessions name.
class Sessions : public MigratedDbWithProject {
 protected:
  // A fatal assertion in the base SetUp returns from that function alone, so the failure has to be
  // asked for here; without the check the insert would run on a database that may not have been
  // opened.
  void SetUp() override {
    MigratedDbWithProject::SetUp();
    if (HasFatalFailure()) return;
    exec(db_, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
              "VALUES ('a', 'Codex', 'codex', '/c', 't', 't')");
  }
  // The least a row needs: the id and its references to the configuration and project. Tests set
  // further fields on the result before they store it. It reads project_id_, so it can be called
  // once SetUp has run.
  SessionRecord record(std::string id) {
    SessionRecord s;
    s.id = std::move(id);
    s.agent_config_id = "a";
    s.agent_type = "codex";
    s.project_id = project_id_;
    return s;
  }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper, not the
  // test that called it: the test is marked failed but goes on.
  void insert(const SessionRecord& s) { ASSERT_TRUE(insert_session_row(db_, s).has_value()); }
};

// The two records differ in how the conversation id relates to the session id: s1 repeats its own
// id, s2 has another one, so both branches of the NULL rule are stored.
TEST_F(Sessions, TheRowFormOfARecord) {
  SessionRecord same = record("s1");
  same.cli_session_id = "s1";  // equal to the id: stored as NULL
  same.status = SessionStatus::pending;
  same.title = "Title";
  same.pr_number = 42;
  same.sandboxed = true;
  same.created_at = "ignored";
  insert(same);
  SessionRecord other = record("s2");
  other.cli_session_id = "cli-2";
  insert(other);
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = 's1'"), std::nullopt);
  // No environment was set in the record, and that too is stored as NULL.
  EXPECT_EQ(query_text(db_, "SELECT environment_id AS v FROM sessions_v2 WHERE id = 's1'"), std::nullopt);
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = 's2'"), "cli-2");
  EXPECT_EQ(query_text(db_, "SELECT status AS v FROM sessions_v2 WHERE id = 's1'"), "pending");
  EXPECT_EQ(query_int(db_, "SELECT sandboxed AS v FROM sessions_v2 WHERE id = 's1'"), 1);
  // The count is 2 when both rows got one and the same time for creation and update. For s1 this
  // also shows that the record's own created_at is replaced by the insert.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sessions_v2 WHERE created_at = updated_at AND "
                           "created_at != 'ignored'"),
            2);
}

// Reading and writing are not inverse here. The stored text "closed" reads as ready, as does an
// unknown word, while the closed status is still written as "closed"; code that must tell closed
// sessions apart has to look at the stored text.
TEST_F(Sessions, StoredStatusesReadBack) {
  const std::pair<std::string_view, SessionStatus> cases[] = {
      {"pending", SessionStatus::pending}, {"error", SessionStatus::error},   {"ready", SessionStatus::ready},
      {"closed", SessionStatus::ready},    {"whatever", SessionStatus::ready}};
  for (const auto& [text, status] : cases) EXPECT_EQ(session_status_from_stored(text), status) << text;
  EXPECT_EQ(session_status_text(SessionStatus::closed), "closed");
}

TEST_F(Sessions, OpenSessionsLeaveOutClosedAndDeletedOnes) {
  // The rows go in as s3, s1, s2, s4, s5 while their creation dates run from s1 to s5, so a result
  // in insertion order would differ from one ordered by date. Of the five, s2 is closed and s4 and
  // s5 are deleted, which leaves s1 and s3 open.
  exec(db_, "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, deleted_at, created_at, "
            "updated_at) VALUES "
            "('s3', '" + project_id_ + "', 'a', 'codex', 'ready', NULL, '2026-01-03', 't'),"
            "('s1', '" + project_id_ + "', 'a', 'codex', 'weird', NULL, '2026-01-01', 't'),"
            "('s2', '" + project_id_ + "', 'a', 'codex', 'closed', NULL, '2026-01-02', 't'),"
            "('s4', '" + project_id_ + "', 'a', 'codex', 'ready', '2026-02-01', '2026-01-04', 't'),"
            "('s5', '" + project_id_ + "', 'a', 'codex', 'ready', '2026-02-02', '2026-01-05', 't')");
  auto open = fetch_open_session_rows(pool());
  ASSERT_TRUE(open.has_value()) << open.error().display();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(open->front().id, "s1");
  // The status 'weird' does not shut s1 out: the query leaves out what is closed and does not ask
  // for a known status. The row carries the text as stored, and the conversion to ready is a
  // separate step.
  EXPECT_EQ(session_status_from_stored(open->front().status), SessionStatus::ready);
  EXPECT_EQ(list_open_project_session_ids(pool(), project_id_).value(), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(count_open_project_sessions(pool(), project_id_).value(), 2);
  // An unknown project counts as zero and is not an error.
  EXPECT_EQ(count_open_project_sessions(pool(), "other").value(), 0);

  auto deleted = fetch_deleted_session_list(pool(), project_id_);
  ASSERT_TRUE(deleted.has_value());
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ(deleted->front().id, "s5");  // most recently deleted first
  // The lookup of a deleted row finds s4 but not s3, which exists and is live: it succeeds with no
  // row, just as for an id that is not there.
  EXPECT_TRUE(fetch_deleted_session_row(pool(), "s4")->has_value());
  EXPECT_FALSE(fetch_deleted_session_row(pool(), "s3")->has_value());
}

// The per-row reading of the open sessions: a row with a value of another
// type, or out of range, is named and left out; the others read, and the
// plain reading still fails as a whole.
TEST_F(Sessions, OpenSessionRowsThatDoNotReadAreNamedAndLeftOut) {
  // SQLite keeps a value that does not fit the column's declared type as it is, so text can sit in
  // pr_number and a blob in id. 99999999999 is a valid 64-bit integer for SQLite but above
  // 2147483647, the largest signed 32-bit value. The bad rows stand between the two good ones, so
  // reading has to go on after a failure.
  exec(db_, "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, pr_number, assigned_port, "
            "created_at, updated_at) VALUES "
            "('good-1', '" + project_id_ + "', 'a', 'codex', 'ready', 7, NULL, '2026-01-01', 't'),"
            "('text-pr', '" + project_id_ + "', 'a', 'codex', 'ready', 'x', NULL, '2026-01-02', 't'),"
            "('big-port', '" + project_id_ + "', 'a', 'codex', 'ready', NULL, 99999999999, '2026-01-03', 't'),"
            "(X'00', '" + project_id_ + "', 'a', 'codex', 'ready', 'y', NULL, '2026-01-04', 't'),"
            "('good-2', '" + project_id_ + "', 'a', 'codex', 'ready', NULL, NULL, '2026-01-05', 't')");
  std::vector<std::string> unreadable;
  // The callback receives the id and the reason for a row that fails to read. It only collects
  // here; the result still holds the rows that did read.
  auto open = fetch_open_session_rows(pool(), [&](const std::string& id, const std::string& failure) {
    EXPECT_FALSE(failure.empty()) << id;
    unreadable.push_back(id);
  });
  ASSERT_TRUE(open.has_value()) << open.error().display();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(open->front().id, "good-1");
  EXPECT_EQ(open->front().pr_number, 7);
  EXPECT_EQ(open->back().id, "good-2");
  // An id that does not read either is named as empty.
  EXPECT_EQ(unreadable, (std::vector<std::string>{"text-pr", "big-port", ""}));
  // Without a callback there is nobody to tell about a bad row, so the same table now yields an
  // error and no partial list.
  EXPECT_FALSE(fetch_open_session_rows(pool()).has_value());
}

TEST_F(Sessions, ADeletedSessionWithoutAgentKindIsListed) {
  // A row of an older table in which the kind could be missing.
  exec(db_, "CREATE TABLE old_sessions AS SELECT * FROM sessions_v2 WHERE 0");
  // CREATE TABLE AS takes over the column names but not the NOT NULL or foreign key constraints,
  // which is why a NULL kind and a project 'p' that does not exist can be stored here. WHERE 0
  // copied no rows, so this is the one row in the table.
  exec(db_, "INSERT INTO old_sessions (id, project_id, agent_config_id, agent_type, status, deleted_at, created_at, "
            "updated_at) VALUES ('o', 'p', 'a', NULL, 'ready', 'd', 'c', 'u')");
  // The row readers are passed to fetch_all directly, because the functions that list sessions
  // query sessions_v2 and would not see this table.
  auto rows = pool().fetch_all("SELECT * FROM old_sessions", {}, deleted_session_list_entry_from_row);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front().agent_type, std::nullopt);
  // The same row through the reader for open sessions, whose kind is a plain string and has no way
  // to say that it is missing.
  auto open = pool().fetch_all("SELECT * FROM old_sessions", {}, open_session_from_row);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->front().agent_type, "");  // NULL in a text field: empty
}

TEST_F(Sessions, SessionPortsTakeTheLowestFreeOne) {
  // With no sessions stored, the first port of the range is handed out.
  EXPECT_EQ(allocate_session_port(pool()).value(), 20000);
  // 20000 is held by a live session and 20001 by a deleted one, which keeps its port; 20002 is the
  // first gap. 20003 shows that the search does not just add one to the highest port, and 45000
  // that a port outside the range has no effect.
  exec(db_, "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, assigned_port, deleted_at, "
            "created_at, updated_at) VALUES "
            "('p1', '" + project_id_ + "', 'a', 'codex', 20000, NULL, 't', 't'),"
            "('p2', '" + project_id_ + "', 'a', 'codex', 20001, 'deleted', 't', 't'),"
            "('p3', '" + project_id_ + "', 'a', 'codex', 20003, NULL, 't', 't'),"
            "('p4', '" + project_id_ + "', 'a', 'codex', 45000, NULL, 't', 't')");
  EXPECT_EQ(allocate_session_port(pool()).value(), 20002);
}

TEST_F(Sessions, NoFreeSessionPort) {
  // The recursive query counts from 20000 and stops after 29999, giving 10000 sessions with ids
  // s20000 to s29999 and one port each. That fills the range in a single statement.
  exec(db_, "WITH RECURSIVE n(p) AS (SELECT 20000 UNION ALL SELECT p + 1 FROM n WHERE p < 29999) "
            "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, assigned_port, created_at, "
            "updated_at) SELECT 's' || p, '" + project_id_ + "', 'a', 'codex', p, 't', 't' FROM n");
  // A full range is reported as an error; no port outside it is tried.
  auto none = allocate_session_port(pool());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Internal error: No available session ports in range");
}

TEST_F(Sessions, ConcurrentDomainAssignmentsNeverSharePorts) {
  // The rows exist before the threads start, because assigning a domain is done by session id on a
  // stored session.
  for (int i = 0; i < 40; ++i) insert(record("s" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::int32_t> ports;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes sessions t, t + 8, t + 16 and so on, five each: thread 3 handles 3, 11, 19,
      // 27 and 35. No session is given to two threads, so a repeated port can only come from the
      // allocation.
      for (int i = t; i < 40; i += 8) {
        auto port = assign_session_domain(db_, "s" + std::to_string(i), "sub" + std::to_string(i));
        // A failure here ends this thread's function and not the test. Its ports are then missing
        // from the list, and the count of 40 below fails as well.
        ASSERT_TRUE(port.has_value()) << port.error().display();
        // The lock covers the list alone. The assignment above stays outside it, so that the calls
        // of the eight threads can overlap.
        std::lock_guard lk(m);
        ports.push_back(*port);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::int32_t>(ports.begin(), ports.end()).size(), 40u);
  // The same count from the table: COUNT(DISTINCT) passes over NULL, so 40 also means that no
  // session was left without a port.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(DISTINCT assigned_port) AS v FROM sessions_v2"), 40);
  auto with_port = insert_session_row_with_free_port(db_, record("new"));
  ASSERT_TRUE(with_port.has_value());
  // Forty sessions that take the lowest free port fill 20000 to 20039 without a gap, whatever
  // order the threads ran in, so the next one is 20040.
  EXPECT_EQ(*with_port, 20040);
  EXPECT_EQ(query_int(db_, "SELECT assigned_port AS v FROM sessions_v2 WHERE id = 'new'"), 20040);
}

// A foreign program's listener on 127.0.0.1.
platform::UniqueFd listen_on_loopback(std::uint16_t port) {
  // UniqueFd owns the socket from here on, so the early return below closes it. SOCK_CLOEXEC keeps
  // the listener from passing to a program started later, which would hold the port open.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty result means that the port could not be taken; the caller then goes on to the next
  // one. The listener lasts as long as the returned descriptor is held.
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return {};
  }
  return fd;
}

// Two instances of the program with their own databases hand out session
// ports at the same time: neither gives a port the other gave, nor one that
// a program on this machine listens on.
TEST(SessionPorts, InstancesWithTheirOwnDatabasesNeverShareAPortNorTakeAListenedOne) {
  quaverlin::testing::TempDir dir;
  // Both instances build their port claims on this one scope. It is what they have in common, as
  // their databases are separate files and neither can see the other's rows.
  const auto scope = dir.path().string();
  // A foreign program listens on the first port either table has free.
  platform::UniqueFd foreign;
  std::int32_t foreign_port = 0;
  // Stops at the first port this process manages to listen on. The check beforehand passes over
  // ports already in use, and bind can still fail after it, in which case the loop tries the next
  // port. After 200 ports it gives up.
  for (std::int32_t port = kFirstSessionPort; port < kFirstSessionPort + 200 && !foreign; ++port) {
    if (!platform::is_tcp_port_listened(static_cast<std::uint16_t>(port))) {
      foreign = listen_on_loopback(static_cast<std::uint16_t>(port));
      if (foreign) foreign_port = port;
    }
  }
  ASSERT_TRUE(foreign) << "no port of the range could be listened on";

  std::vector<DbHandle> instances;
  for (const char* name : {"one", "two"}) {
    auto db = initialize_database(dir.path() / name);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // Each instance gets a PortClaims object of its own, as two running programs would; they meet
    // through the scope, not through shared memory in one object.
    db->machine_ports = std::make_shared<platform::PortClaims>(scope);
    auto project = insert_project_row(*db, CreateProject{"project", (dir.path() / name).string()});
    ASSERT_TRUE(project.has_value());
    ASSERT_TRUE(execute_write(*db,
                              "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                              "updated_at) VALUES ('a', 'A', 'codex', 'codex', 't', 't')",
                              {}));
    // The table holds every port below the listened one.
    for (std::int32_t port = kFirstSessionPort; port < foreign_port; ++port) {
      // With the listener on kFirstSessionPort + 2, the rows old… take the two ports below it in
      // both tables. The lowest port the table has free is then the listened one, so an allocation
      // that looked at the table alone would hand it out first. With the listener on the first
      // port there is nothing to fill.
      ASSERT_TRUE(execute_write(*db,
                                "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, assigned_port, "
                                "created_at, updated_at) VALUES (?, ?, 'a', 'codex', ?, 't', 't')",
                                {"old" + std::to_string(port), project->id, port}));
    }
    // The copied handle takes the shared claims along. The vector must be complete before the
    // threads start, since they index into it without a lock.
    instances.push_back(*db);
  }
  std::mutex m;
  std::vector<std::int32_t> ports;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 8; ++n) {
        SessionRecord session;
        session.id = "s" + std::to_string(i) + "-" + std::to_string(n);
        // The project was inserted separately into each database, so its id is read from the
        // instance's own table, which holds one project. Both layers are unwrapped: first the
        // query's result, then the row.
        session.project_id = instances[i].pool->fetch_optional("SELECT id FROM projects", {},
                                                               [](Row& r) { return r.text("id"); })->value();
        session.agent_config_id = "a";
        session.agent_type = "codex";
        session.created_at = "t";
        // The same name for all eight sessions of an instance, so these inserts have to settle the
        // subdomain as well as the port while the other thread is running.
        session.subdomain = "site.project";
        auto domain = insert_session_row_with_domain(instances[i], session);
        ASSERT_TRUE(domain.has_value()) << domain.error().display();
        std::lock_guard lock(m);
        ports.push_back(domain->port);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Two instances with eight sessions each. This is checked first because a thread that stopped at
  // a failed assertion would leave fewer ports, and the set below could not be judged.
  ASSERT_EQ(ports.size(), 16u);
  EXPECT_EQ(std::set<std::int32_t>(ports.begin(), ports.end()).size(), 16u);
  EXPECT_EQ(std::ranges::count(ports, foreign_port), 0);
}

TEST_F(Sessions, SubdomainsAreUniqueAmongTheSessions) {
  // Three sessions ask for one name: the first gets it as it is, and the later ones get a number,
  // starting at 2, at the end of the part before the dot.
  for (const char* id : {"a", "b", "c"}) {
    SessionRecord session = record(id);
    session.subdomain = "x.project";
    auto domain = insert_session_row_with_domain(db_, session);
    ASSERT_TRUE(domain.has_value());
  }
  // The inner query sorts by id so that the joined names come out in the order in which the
  // sessions were inserted.
  EXPECT_EQ(query_text(db_, "SELECT group_concat(subdomain, ' ') AS v FROM (SELECT subdomain FROM sessions_v2 ORDER BY id)"),
            "x.project x-2.project x-3.project");
  // A rename onto a name another session holds gets the next free suffix;
  // keeping its own name is no change.
  EXPECT_EQ(rename_session_subdomain(db_, "c", "x.project").value(), "x-3.project");
  // The suffix goes onto the name asked for, not onto its stem: x-2.project is held by b, so a
  // gets x-2-2.project and not x-4.project. This has to run before b is renamed below, which frees
  // the name.
  EXPECT_EQ(rename_session_subdomain(db_, "a", "x-2.project").value(), "x-2-2.project");
  EXPECT_EQ(rename_session_subdomain(db_, "b", "y.project").value(), "y.project");
}

// A name another session is still routed under (one it had before a rename)
// is taken as a stored one is, for the session asking about it.
TEST_F(Sessions, SubdomainsStillRoutedToAnotherSessionAreTaken) {
  // The hook takes no database handle, so it applies to the whole process. It is asked with the id
  // of the session that wants a name and returns the names that session may not have; here it
  // answers for b alone.
  set_routed_former_names([](std::string_view session_id) {
    return session_id == "b" ? std::vector<std::string>{"old.project"} : std::vector<std::string>{};
  });
  SessionRecord session = record("b");
  session.subdomain = "old.project";
  auto domain = insert_session_row_with_domain(db_, session);
  // By now b holds old-2.project. Asking for the blocked name again comes to the same suffix,
  // because b's own name does not stand in its way; otherwise it would move on to old-3.project.
  auto renamed = rename_session_subdomain(db_, "b", "old.project");
  // Taken out before the first assertion: a fatal one would return from the test and leave the
  // hook in place for the tests that follow.
  set_routed_former_names(nullptr);
  ASSERT_TRUE(domain.has_value()) << domain.error().display();
  EXPECT_EQ(domain->subdomain, "old-2.project");
  EXPECT_EQ(renamed.value_or(""), "old-2.project");
}

TEST_F(Sessions, SingleColumnWrites) {
  // The one session in the table, which is why the queries below can do without a WHERE clause.
  insert(record("s"));
  ASSERT_TRUE(set_session_issue_link(db_, "s", "I-1", "https://x/1", "Bug", "jira").has_value());
  EXPECT_EQ(query_text(db_, "SELECT issue_tracker_type AS v FROM sessions_v2"), "jira");
  // Absent values are written as NULL. They clear the link and do not mean "leave as it was".
  ASSERT_TRUE(set_session_issue_link(db_, "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sessions_v2 WHERE issue_id IS NULL AND issue_url IS NULL "
                           "AND issue_title IS NULL AND issue_tracker_type IS NULL"),
            1);

  // The data begins with a zero byte, so a path that treated the scrollback as a C string would
  // lose it all.
  ASSERT_TRUE(save_session_scrollback(db_, "s", Bytes{0, 1, 2}).has_value());
  EXPECT_EQ(fetch_session_scrollback(pool(), "s").value(), (Bytes{0, 1, 2}));
  ASSERT_TRUE(save_session_scrollback(db_, "s", std::nullopt).has_value());
  EXPECT_EQ(fetch_session_scrollback(pool(), "s").value(), std::nullopt);

  ASSERT_TRUE(set_session_branch_name_row(db_, "s", "feature/x").has_value());
  EXPECT_EQ(query_text(db_, "SELECT branch_name AS v FROM sessions_v2"), "feature/x");
  ASSERT_TRUE(set_session_domain(db_, "s", "sub", 20500).has_value());
  ASSERT_TRUE(set_session_domain_active(db_, "s", true).has_value());
  EXPECT_EQ(query_int(db_, "SELECT domain_active AS v FROM sessions_v2"), 1);
  // This takes no session id: it switches the flag off across the table.
  ASSERT_TRUE(clear_active_session_domains(db_).has_value());
  EXPECT_EQ(query_int(db_, "SELECT domain_active AS v FROM sessions_v2"), 0);
  // An update that matches no row still counts as a success, so the caller does not learn from
  // this function that the session is gone. Changing the agent kind, tested next, does fail for a
  // missing session.
  EXPECT_TRUE(set_session_branch_name_row(db_, "missing", "b").has_value());
}

TEST_F(Sessions, AnotherAgentKindTakesItsConfigurationAndAConversationOfItsOwn) {
  exec(db_, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
            "VALUES ('claude', 'Claude', 'claude-code', '/c', 't', 't')");
  SessionRecord s = record("s");
  s.cli_session_id = "codex-conversation";
  insert(s);
  const auto row = [&] {
    // In SQL, joining text with NULL gives NULL, so COALESCE is needed to keep the other two
    // columns visible when there is no conversation id.
    return query_text(db_, "SELECT agent_type || ' ' || agent_config_id || ' ' || COALESCE(cli_session_id, 'NULL') "
                           "AS v FROM sessions_v2 WHERE id = 's'");
  };
  // The kind's configuration, or the row's own where the kind has none; a
  // conversation id that is the session's own is stored as none, as a new
  // row's is.
  EXPECT_EQ(set_session_agent_kind(db_, "s", "claude-code", "claude-conversation").value(), "claude");
  EXPECT_EQ(row(), "claude-code claude claude-conversation");
  // No configuration exists for gemini, so the row keeps the one it has by now, 'claude', and not
  // the 'a' it began with. The conversation id passed is the session's own id and is stored as
  // NULL.
  EXPECT_EQ(set_session_agent_kind(db_, "s", "gemini", "s").value(), "claude");
  EXPECT_EQ(row(), "gemini claude NULL");
  auto missing = set_session_agent_kind(db_, "missing", "codex", "x");
  ASSERT_FALSE(missing);
  // The refused change did not create a row for the missing id.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sessions_v2"), 1);
}

TEST_F(Sessions, TransactionalStateWithoutARowReadsClean) {
  insert(record("s"));
  // The fork columns live in sessions_v2, so they can be set although the session has no row of
  // transactional state. The result below joins these stored values with defaults for the rest.
  exec(db_, "UPDATE sessions_v2 SET forked_from_session_id = 'origin', fork_kind = 'dvr_continue'");
  auto state = fetch_session_transactional_state(pool(), "s");
  ASSERT_TRUE(state.has_value() && state->has_value()) << state.error().display();
  EXPECT_EQ((*state)->rewrite_state, "clean");
  EXPECT_EQ((*state)->current_checkpoint_id, std::nullopt);
  EXPECT_EQ((*state)->forked_from_session_id, "origin");
  // The whole text is compared, so the order of the fields counts, and an absent value has to
  // appear as null and not be dropped.
  EXPECT_EQ(records::to_json(**state),
            "{\"session_id\":\"s\",\"publish_anchor_oid\":null,\"last_seen_remote_oid\":null,"
            "\"rewrite_state\":\"clean\",\"current_checkpoint_id\":null,\"last_published_checkpoint_id\":null,"
            "\"last_publish_commit_message\":null,\"upstream_base_tip_oid\":null,\"agent_turn_seq\":null,"
            "\"command_seq\":null,\"forked_from_session_id\":\"origin\",\"forked_from_checkpoint_id\":null,"
            "\"fork_kind\":\"dvr_continue\",\"pre_base_merge_checkpoint_id\":null,\"pre_base_merge_oid\":null,"
            "\"pre_base_merge_manifests_json\":null}");
  // A session that does not exist gives no state at all, which keeps it apart from one that has
  // merely no state row yet.
  EXPECT_FALSE(fetch_session_transactional_state(pool(), "unknown")->has_value());
}

TEST_F(Sessions, EachWriterChangesOnlyItsOwnColumns) {
  insert(record("s"));
  // The first write creates the state row. It names just the base tip, so rewrite_state has to be
  // filled with "clean" on its own.
  ASSERT_TRUE(write_session_upstream_base_tip(db_, "s", "tip").has_value());
  EXPECT_EQ(query_text(db_, "SELECT rewrite_state AS v FROM session_transactional_state_v2"), "clean");
  ASSERT_TRUE(write_session_publish_state(db_, "s", {"anchor", "remote", "clean", "cp1"}).has_value());
  ASSERT_TRUE(write_session_turn_counters(db_, "s", 3, 7).has_value());
  ASSERT_TRUE(write_session_last_published_checkpoint(db_, "s", "cp0").has_value());
  // This writer replaces its four columns as a group: the absent remote clears the stored
  // "remote". The tip, the counters and the published checkpoint belong to other writers and must
  // come through unchanged, as checked below.
  ASSERT_TRUE(write_session_publish_state(db_, "s", {"anchor2", std::nullopt, "clean", "cp2"}).has_value());
  auto state = fetch_session_transactional_state(pool(), "s");
  ASSERT_TRUE(state.has_value() && state->has_value());
  const auto& s = **state;
  EXPECT_EQ(s.upstream_base_tip_oid, "tip");
  EXPECT_EQ(s.publish_anchor_oid, "anchor2");
  EXPECT_EQ(s.last_seen_remote_oid, std::nullopt);
  EXPECT_EQ(s.current_checkpoint_id, "cp2");
  EXPECT_EQ(s.agent_turn_seq, 3);
  EXPECT_EQ(s.command_seq, 7);
  EXPECT_EQ(s.last_published_checkpoint_id, "cp0");
  // The five writes shared one row; after the first they update and do not insert.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM session_transactional_state_v2"), 1);
}

// Snapshots arrive in no fixed order: a late, older one never takes a
// stored count back, and an absent count leaves the stored one.
TEST_F(Sessions, TurnCountersOnlyRise) {
  insert(record("s"));
  // ASSERT macros need a void function, and this lambda returns a value, hence EXPECT. The two
  // counters are compared as a pair, so a change to one of them cannot go unnoticed.
  const auto counters = [&] {
    auto state = fetch_session_transactional_state(pool(), "s");
    EXPECT_TRUE(state.has_value() && state->has_value());
    return std::pair((*state)->agent_turn_seq, (*state)->command_seq);
  };
  using Counts = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  ASSERT_TRUE(write_session_turn_counters(db_, "s", std::nullopt, 2).has_value());
  EXPECT_EQ(counters(), Counts(std::nullopt, 2));
  ASSERT_TRUE(write_session_turn_counters(db_, "s", 5, 9).has_value());
  // The turn count is equal and the command count lower: 8 arrives after 9, and 9 stays. The
  // counters are compared one by one, not as a snapshot that is taken or left whole.
  ASSERT_TRUE(write_session_turn_counters(db_, "s", 5, 8).has_value());
  EXPECT_EQ(counters(), Counts(5, 9));
  // Both rules at once: 4 is below the stored 5, and the absent command count leaves 9 in place.
  ASSERT_TRUE(write_session_turn_counters(db_, "s", 4, std::nullopt).has_value());
  EXPECT_EQ(counters(), Counts(5, 9));
  ASSERT_TRUE(write_session_turn_counters(db_, "s", 6, 10).has_value());
  EXPECT_EQ(counters(), Counts(6, 10));
}

TEST_F(Sessions, PullRequestLinkAndWindowLayout) {
  SessionRecord s = record("s");
  s.branch_name = "b";
  s.pr_number = 9;
  insert(s);
  insert(record("t"));
  // Marks s as deleted before its link is read, which shows that the link lookup does not leave
  // deleted sessions out, unlike the search for the latest layout below.
  exec(db_, "UPDATE sessions_v2 SET deleted_at = 'd' WHERE id = 's'");
  auto link = fetch_session_pr_link(pool(), "s");
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_EQ((*link)->pr_number, 9);
  EXPECT_FALSE(fetch_session_pr_link(pool(), "none")->has_value());

  // A session that exists but has saved no layout gives a state with nulls; it is not reported as
  // missing.
  auto never = fetch_wm_layout_state(pool(), "t");
  ASSERT_TRUE(never.has_value() && never->has_value());
  EXPECT_EQ(records::to_json(**never),
            "{\"session_id\":\"t\",\"wm_active_mode\":null,\"wm_tabs_state\":null,\"wm_htile_state\":null,"
            "\"wm_vtile_state\":null,\"wm_slide_state\":null,\"wm_split_state\":null}");
  // No layout has been saved so far, so t's row of nulls does not count as the latest.
  EXPECT_FALSE(fetch_latest_wm_layout_state(pool())->has_value());
  // The values are given by position: session, active mode, then the states for tabs, htile,
  // vtile, slide and split.
  ASSERT_TRUE(save_wm_layout_state(db_, {"s", "tabs", "{\"a\":1}", "", std::nullopt, std::nullopt, std::nullopt})
                  .has_value());
  EXPECT_FALSE(fetch_latest_wm_layout_state(pool())->has_value());  // deleted sessions are never chosen
  ASSERT_TRUE(save_wm_layout_state(db_, {"t", "split", "", std::nullopt, std::nullopt, std::nullopt, "{}"})
                  .has_value());
  auto latest = fetch_latest_wm_layout_state(pool());
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->session_id, "t");
  EXPECT_EQ((*latest)->wm_tabs_state, "");
  EXPECT_EQ((*latest)->wm_split_state, "{}");
}

TEST_F(Sessions, LegacyCheckpointRowsReadAndWrite) {
  // The statements run in the order of their references: configuration and environment first, then
  // the session that names both, then its checkpoint. These are rows of the tables sessions and
  // session_checkpoints, not of sessions_v2.
  exec(db_, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) VALUES "
            "('x', 'X', 'x', '/x', 't', 't');"
            "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) VALUES "
            "('e', '" + project_id_ + "', 'e', 'pfx00000', 't', 't');"
            "INSERT INTO sessions (id, agent_config_id, environment_id, created_at, updated_at) VALUES "
            "('l', 'x', 'e', 't', 't');"
            "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) "
            "VALUES ('c', 'l', 'auto', 'ready', 'h', '/m', 't')");
  auto rows = pool().fetch_all("SELECT * FROM session_checkpoints", {}, session_checkpoint_from_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  const std::string json = records::to_json(rows->front());
  // The insert names neither of these two columns. dvr_time_ms comes out as null, while
  // hydration_status has a default of "ready", which is separate from the status column that was
  // set.
  EXPECT_NE(json.find("\"dvr_time_ms\":null"), std::string::npos);
  EXPECT_NE(json.find("\"hydration_status\":\"ready\""), std::string::npos);
  EXPECT_EQ(json.find("convex_metadata_synced"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::db::testing

/*
 * Checks the in-memory registry of sessions: the order it lists them in, which verdicts of a
 * listing it keeps, its creation locks, and how it is filled again from the database. Managers
 * built with a null slot work in memory only, while the `PersistedSessions` tests write rows
 * through one manager and load them into a second. In the tests of the shown walk a verdict is
 * kept while its project's key stays the same, and the judging callback notes its calls so that a
 * test sees what was judged again. The ids and subdomains derived for a session are checked here
 * too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "db/sessions.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry::testing {
namespace {

// Fills in the least these tests need, always in project `p`. A test that wants another project,
// title or pull request sets it on the result before or after putting it in the registry.
SessionRecord record(std::string id, std::string created_at) {
  SessionRecord r;
  r.id = std::move(id);
  r.agent_config_id = "cfg";
  r.agent_type = "codex";
  r.project_id = "p";
  r.created_at = std::move(created_at);
  return r;
}

TEST(SessionRegistry, ListsCopiesOldestFirst) {
  SessionManager manager("/nowhere", nullptr);
  manager.put_session(record("c", "2026-01-02T00:00:00+00:00"));
  manager.put_session(record("a", "2026-01-01T00:00:00.5+00:00"));
  manager.put_session(record("b", "2026-01-01T00:00:00+00:00"));
  // `b` and `d` share one creation time, so the checks below compare the times of the first two
  // entries and leave their ids open. `a` is half a second later and comes third; as text it sorts
  // there too, since `+` comes before `.` in ASCII.
  manager.put_session(record("d", "2026-01-01T00:00:00+00:00"));
  auto list = manager.list_session_states();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(list[1].created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(list[2].id, "a");
  EXPECT_EQ(list[3].id, "c");
  // Put in last but created a year earlier, so it has to come to the front; being in project `q`,
  // it must also stay out of the list of `p`.
  auto other = record("e", "2025-01-01T00:00:00+00:00");
  other.project_id = "q";
  manager.put_session(other);
  EXPECT_EQ(manager.list_session_states().front().id, "e");
  auto of_p = manager.list_project_session_states("p");
  ASSERT_EQ(of_p.size(), 4u);
  EXPECT_EQ(of_p.back().id, "c");
  EXPECT_EQ(manager.list_project_session_states("q").size(), 1u);
  EXPECT_TRUE(manager.list_project_session_states("none").empty());
  // A reader's copy does not change when the registry does.
  auto copy = manager.get_session_state("c");
  // The callback also tries to change the id. The record stays under `c`, the key it was found by,
  // and nothing appears under `other`.
  ASSERT_TRUE(manager.update_session("c", [](SessionRecord& r) {
    r.title = "changed";
    r.id = "other";
  }));
  EXPECT_EQ(copy->title, std::nullopt);
  EXPECT_EQ(manager.get_session_state("c")->title, "changed");
  EXPECT_FALSE(manager.get_session_state("other"));
  EXPECT_FALSE(manager.update_session("missing", [](SessionRecord&) {}));
  EXPECT_FALSE(manager.get_session_snapshot());
  // With a null slot, asking for the database gives an error to handle, not a handle.
  auto db = manager.database();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "Database not initialized");
}

// The ordered walk a page of the list takes follows every change made after
// it was first walked: new sessions, older ones, moved, renamed, removed.
TEST(SessionRegistry, TheOrderedWalkFollowsEveryChange) {
  SessionManager manager("/nowhere", nullptr);
  // Walks the whole list, as the callback returns true each time. A title is added to its id, as
  // in `b:t`, so that a walk that still held the record from before a rename would show.
  auto walked = [&] {
    std::vector<std::string> ids;
    manager.visit_session_states([&](const SessionRecord& r, std::string_view short_id) {
      EXPECT_EQ(short_id, session_short_id(r.id));
      ids.push_back(r.id + (r.title ? ":" + *r.title : ""));
      return true;
    });
    return ids;
  };
  auto in_q = [](SessionRecord r) {
    r.project_id = "q";
    return r;
  };
  manager.put_session(record("b", "2026-01-02T00:00:00+00:00"));
  manager.put_session(record("a", "2026-01-01T00:00:00+00:00"));
  using Ids = std::vector<std::string>;
  ASSERT_EQ(walked(), (Ids{"a", "b"}));
  // The steps build on one another, so each expected list starts from the one before. Moving `0`
  // to January 5 takes it past `d` of January 4, and putting `a` again at January 6 takes it past
  // `0`. A record put again under a known id replaces the old one and must not appear twice.
  const struct {
    const char* change;
    std::function<void()> apply;
    Ids expected;
  } steps[] = {
      {"a newest session", [&] { manager.put_session(record("c", "2026-01-03T00:00:00+00:00")); }, {"a", "b", "c"}},
      {"an older session", [&] { manager.put_session(record("0", "2025-01-01T00:00:00+00:00")); }, {"0", "a", "b", "c"}},
      {"a newest session of a new project",
       [&] { manager.put_session(in_q(record("d", "2026-01-04T00:00:00+00:00"))); },
       {"0", "a", "b", "c", "d"}},
      {"a rename", [&] { manager.update_session("b", [](SessionRecord& r) { r.title = "t"; }); },
       {"0", "a", "b:t", "c", "d"}},
      {"a move in the order",
       [&] { manager.update_session("0", [](SessionRecord& r) { r.created_at = "2026-01-05T00:00:00+00:00"; }); },
       {"a", "b:t", "c", "d", "0"}},
      {"a record put again in place", [&] { manager.put_session(record("c", "2026-01-03T00:00:00+00:00")); },
       {"a", "b:t", "c", "d", "0"}},
      {"a record put again elsewhere", [&] { manager.put_session(record("a", "2026-01-06T00:00:00+00:00")); },
       {"b:t", "c", "d", "0", "a"}},
      {"a removal", [&] { manager.remove_session("c"); }, {"b:t", "d", "0", "a"}},
  };
  for (const auto& step : steps) {
    step.apply();
    EXPECT_EQ(walked(), step.expected) << step.change;
  }
  // `d` is still in `q` and the others are in `p`, so the removal of `c` leaves both projects
  // listed.
  EXPECT_EQ(manager.session_project_ids().size(), 2u);
}

// What a listing judged of each record is kept between its walks while the
// key it gives for the record's project stays the same, and follows every
// change: a page at any offset is the slice of the whole list of shown
// records, and a walk judges again only the records a change touched.
TEST(SessionRegistry, TheShownWalkKeepsItsVerdictsThroughEveryChange) {
  SessionManager manager("/nowhere", nullptr);
  // What the projects' substrates tell: the shown ids, under a key that
  // changes with them; and the reviews, asked on every walk.
  std::map<std::string, std::set<std::string>> shown{{"p", {}}, {"q", {}}};
  std::map<std::string, std::uint64_t> keys{{"p", 1}, {"q", 1}};
  std::set<std::string> reviews;
  // One counter serves both projects and only grows, so a key given by `show` never repeats one
  // used before.
  std::uint64_t serial = 1;
  // Changes what is shown and moves the project's key in the same step. Without the new key a walk
  // would go on using the verdicts it kept under the old one.
  auto show = [&](const std::string& project, const std::string& id, bool on) {
    if (on) shown[project].insert(id);
    else shown[project].erase(id);
    keys[project] = ++serial;
  };
  std::vector<std::string> judged;
  // Ends a page from the visitor, which returns false once it has `limit` ids; `walk.limit` stays
  // unset here, unlike in `bounded` below.
  auto walk_from = [&](std::size_t offset, std::size_t limit) {
    std::vector<std::string> ids;
    ShownWalk walk;
    walk.offset = offset;
    walk.project_key = [&](std::string_view project) { return keys[std::string(project)]; };
    // The first two answers depend on the record and on what its key covers, so they may be kept.
    // The `_once` answers depend on `reviews`, which moves no key; they hold for this walk alone
    // and the record is judged again in the next.
    walk.judge = [&](const SessionRecord& r, std::string_view short_id) {
      EXPECT_EQ(short_id, session_short_id(r.id));
      judged.push_back(r.id);
      if (shown[r.project_id].contains(r.id)) return ShownVerdict::shown;
      if (!r.pr_number) return ShownVerdict::hidden;
      return reviews.contains(r.id) ? ShownVerdict::shown_once : ShownVerdict::hidden_once;
    };
    walk.visit = [&](const SessionRecord& r, std::string_view, ShownVerdict) {
      ids.push_back(r.id);
      return ids.size() < limit;
    };
    EXPECT_TRUE(manager.visit_shown_session_states(walk));
    return ids;
  };
  // The whole list as the records and what the substrates tell give it.
  auto expected_list = [&] {
    // Works the list out afresh from the records and the two sources, with no kept verdict
    // involved, so that it can serve as the measure for the walks.
    std::vector<std::string> ids;
    for (const auto& r : manager.list_session_states()) {
      if (shown[r.project_id].contains(r.id) || (r.pr_number && reviews.contains(r.id))) ids.push_back(r.id);
    }
    return ids;
  };
  auto in_q = [](SessionRecord r) {
    r.project_id = "q";
    return r;
  };
  for (int i = 0; i < 6; ++i) {
    auto r = record(fmt::format("s{}", i), fmt::format("2026-01-0{}T00:00:00+00:00", i + 1));
    manager.put_session(i % 2 == 0 ? r : in_q(r));
    // `in_q` changed a copy, so `r` itself is still in `p` and the index decides the project:
    // `s0`, `s2` and `s4` in `p`, `s1`, `s3` and `s5` in `q`. `s3` is left out and starts hidden.
    if (i != 3) show(r.project_id == "q" || i % 2 == 1 ? "q" : "p", r.id, true);
  }
  using Ids = std::vector<std::string>;
  ASSERT_EQ(walk_from(0, 100), (Ids{"s0", "s1", "s2", "s4", "s5"}));
  judged.clear();
  // The offset counts shown records only: it skips `s0`, `s1` and `s2`, and hidden `s3` takes no
  // place in the count.
  ASSERT_EQ(walk_from(3, 100), (Ids{"s4", "s5"}));
  EXPECT_TRUE(judged.empty()) << "kept verdicts are judged again";

  // `judged_again` tells what each change costs. A moved key costs its whole project: showing `s6`
  // has `s0`, `s2`, `s4` and `s6` judged. A new last record under an unmoved key costs itself
  // alone, and a removal or a new title costs nothing. Giving `s3` a pull request drops its kept
  // verdict, and from then on it is judged at each walk. A record put before all others costs
  // every verdict, those of `q` included though its key did not move.
  const struct {
    const char* change;
    std::function<void()> apply;
    std::set<std::string> judged_again;
  } steps[] = {
      {"a new newest session",
       [&] {
         manager.put_session(record("s6", "2026-01-07T00:00:00+00:00"));
         show("p", "s6", true);
       },
       {"s0", "s2", "s4", "s6"}},
      {"a new session the names do not show yet",
       [&] { manager.put_session(in_q(record("s7", "2026-01-08T00:00:00+00:00"))); },
       {"s7"}},
      {"a removal", [&] { manager.remove_session("s2"); }, {}},
      {"a session hidden by its project's names", [&] { show("q", "s1", false); }, {"s1", "s3", "s5", "s7"}},
      {"a session shown again", [&] { show("q", "s1", true); }, {"s1", "s3", "s5", "s7"}},
      {"a rename", [&] { manager.update_session("s4", [](SessionRecord& r) { r.title = "t"; }); }, {}},
      {"a review given its pull request",
       [&] {
         reviews.insert("s3");
         manager.update_session("s3", [](SessionRecord& r) { r.pr_number = 7; });
       },
       {"s3"}},
      {"a review whose ref is gone", [&] { reviews.erase("s3"); }, {"s3"}},
      {"an older session", [&] {
         manager.put_session(record("s-1", "2025-01-01T00:00:00+00:00"));
         show("p", "s-1", true);
       },
       {"s-1", "s0", "s1", "s3", "s4", "s5", "s6", "s7"}},
  };
  for (const auto& step : steps) {
    step.apply();
    const Ids whole = expected_list();
    judged.clear();
    // The limit is one more than the list holds so that the visitor never ends the walk early.
    // With `s6` as the last shown record and `s7` hidden after it, a limit of exactly six would
    // stop at `s6` and `s7` would be missing from `judged`.
    EXPECT_EQ(walk_from(0, whole.size() + 1), whole) << step.change;
    EXPECT_EQ(std::set<std::string>(judged.begin(), judged.end()), step.judged_again) << step.change;
    // The offset runs up to the size itself, where the page has to be empty. Near the end the
    // slice is cut to what is left: in a list of six, offset 5 with limit 3 gives one id.
    for (std::size_t offset = 0; offset <= whole.size(); ++offset) {
      for (std::size_t limit = 1; limit <= 3; ++limit) {
        const auto from = whole.begin() + static_cast<std::ptrdiff_t>(offset);
        const Ids slice(from, from + static_cast<std::ptrdiff_t>(std::min(limit, whole.size() - offset)));
        EXPECT_EQ(walk_from(offset, limit), slice) << step.change << " at " << offset << ", " << limit;
      }
    }
  }
  // A project whose verdicts are not kept is judged record by record only
  // while few are judged: a page that needs more gives up before judging.
  keys["q"] = 0;
  // Asks for a page of one record with at most `budget` judgements for projects whose verdicts are
  // not kept. The page size goes in `walk.limit`, so the visitor can return true each time.
  auto bounded = [&](std::size_t offset, std::size_t budget) {
    judged.clear();
    ShownWalk walk;
    walk.offset = offset;
    walk.limit = 1;
    walk.unkept_judgements = budget;
    walk.project_key = [&](std::string_view project) { return keys[std::string(project)]; };
    walk.judge = [&](const SessionRecord& r, std::string_view) {
      judged.push_back(r.id);
      return shown[r.project_id].contains(r.id) ? ShownVerdict::shown : ShownVerdict::hidden;
    };
    walk.visit = [](const SessionRecord&, std::string_view, ShownVerdict) { return true; };
    return manager.visit_shown_session_states(walk);
  };
  // The shown records are now `s-1`, `s0`, `s1`, `s4`, `s5` and `s6`, so offset 5 is `s6`. Getting
  // there means judging `s1`, `s3` and `s5` of `q`: three, one over the budget, and the walk
  // returns false without having judged one of them.
  EXPECT_FALSE(bounded(5, 2));
  EXPECT_TRUE(judged.empty());
  // The first record, `s-1`, is in `p`, whose verdicts are still kept, so this page needs no
  // judgement at all.
  EXPECT_TRUE(bounded(0, 2));
  EXPECT_TRUE(bounded(5, 3));
  EXPECT_EQ(judged, (Ids{"s1", "s3", "s5"}));  // s7 lies past the page
}

// Each project's records judged apart, on a thread of its own, under the key
// a walk then gives for it: the walk judges none of them again (only what
// holds this once, a review), pages stay slices of the whole list, and a
// project whose key moved since is judged again by the walk.
TEST(SessionRegistry, RecordsJudgedApartPerProjectAreKeptForTheWalk) {
  SessionManager manager("/nowhere", nullptr);
  std::map<std::string, std::uint64_t> keys{{"p", 3}, {"q", 4}};
  std::vector<std::string> whole;
  // Three independent cycles mix the cases: every third record is in `q`, every seventh has a pull
  // request, every fifth is hidden. Hidden and with a pull request are only the multiples of 35,
  // `s00` and `s35`. `s00` has the number 0, which still counts as having one because the code
  // tests whether a value is set.
  for (int i = 0; i < 40; ++i) {
    auto r = record(fmt::format("s{:02}", i), fmt::format("2026-01-01T00:00:{:02}+00:00", i));
    r.project_id = i % 3 == 0 ? "q" : "p";
    if (i % 7 == 0) r.pr_number = i;
    manager.put_session(r);
    if (i % 5 != 0) whole.push_back(r.id);  // every fifth hidden
  }
  auto shown = [](const SessionRecord& r) { return std::stoi(r.id.substr(1)) % 5 != 0; };
  // Both threads below may add to this, hence the atomic.
  std::atomic<int> bad_short_ids{0};
  // Answers `unknown` for a hidden record with a pull request, which leaves the verdict to the
  // walk. The walk's own `judge` then says `hidden_once`, so those records come back at each walk.
  auto apart = [&](const SessionRecord& r, std::string_view short_id) {
    if (short_id != session_short_id(r.id)) ++bad_short_ids;
    if (shown(r)) return ShownVerdict::shown;
    return r.pr_number ? ShownVerdict::unknown : ShownVerdict::hidden;
  };
  {
    // The block around the two threads joins them at its end, so the checks after it see both
    // projects finished.
    std::jthread p([&] { manager.judge_project_records("p", keys["p"], apart); });
    std::jthread q([&] { manager.judge_project_records("q", keys["q"], apart); });
  }
  EXPECT_EQ(bad_short_ids, 0);
  std::vector<std::string> judged;
  auto walk_from = [&](std::size_t offset, std::size_t limit) {
    std::vector<std::string> ids;
    ShownWalk walk;
    walk.offset = offset;
    walk.limit = limit;
    walk.project_key = [&](std::string_view project) { return keys[std::string(project)]; };
    walk.judge = [&](const SessionRecord& r, std::string_view short_id) {
      EXPECT_EQ(short_id, session_short_id(r.id));
      judged.push_back(r.id);
      return shown(r) ? ShownVerdict::shown : r.pr_number ? ShownVerdict::hidden_once : ShownVerdict::hidden;
    };
    walk.visit = [&](const SessionRecord& r, std::string_view short_id, ShownVerdict) {
      EXPECT_EQ(short_id, session_short_id(r.id));
      ids.push_back(r.id);
      return true;
    };
    EXPECT_TRUE(manager.visit_shown_session_states(walk));
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(walk_from(0, 100), whole);
  EXPECT_EQ(judged, (Ids{"s00", "s35"})) << "only the hidden reviews are judged again";
  // Of the 40 records 32 are shown, so the offsets are 0, 7, 14, 21 and 28; at the last one only
  // four records are left for a page of five.
  for (std::size_t offset = 0; offset <= whole.size(); offset += 7) {
    const auto from = whole.begin() + static_cast<std::ptrdiff_t>(offset);
    EXPECT_EQ(walk_from(offset, 5), Ids(from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, whole.size() - offset))))
        << "at " << offset;
  }
  judged.clear();
  int judged_apart = 0;
  // The key is the one `p` was judged under, so the callback is not called, not even for `s35`,
  // which was left `unknown` the first time.
  manager.judge_project_records("p", keys["p"], [&](const SessionRecord& r, std::string_view id) {
    ++judged_apart;
    return apart(r, id);
  });
  EXPECT_EQ(judged_apart, 0) << "a project already judged under its key";
  keys["q"] = 5;
  EXPECT_EQ(walk_from(0, 100), whole);
  std::set<std::string> q_records;
  for (const auto& r : manager.list_session_states()) {
    if (r.project_id == "q") q_records.insert(r.id);
  }
  EXPECT_EQ(std::set<std::string>(judged.begin(), judged.end()),
            [&] {
              // `s00` is in `q` and so already in the set; `s35` is in `p` and is added because
              // its verdict is never kept.
              auto again = q_records;
              again.insert("s35");
              return again;
            }())
      << "a project whose key moved is judged again";
}

TEST(SessionRegistry, CreationLocksSerialiseOneKeyOnly) {
  SessionManager manager("/nowhere", nullptr);
  // Asking twice for one key has to give the same lock, or two creations under that key would not
  // wait for each other.
  auto first = manager.get_keyed_creation_lock("project-1");
  EXPECT_EQ(first, manager.get_keyed_creation_lock("project-1"));
  EXPECT_NE(first, manager.get_keyed_creation_lock("project-2"));
  std::unique_lock held(*first);
  std::atomic<bool> other_key_done = false;
  std::atomic<bool> same_key_done = false;
  std::thread other([&] {
    std::lock_guard lock(*manager.get_keyed_creation_lock("project-2"));
    other_key_done = true;
  });
  std::thread same([&] {
    std::lock_guard lock(*manager.get_keyed_creation_lock("project-1"));
    same_key_done = true;
  });
  // The lock of `project-1` is held during this join. If the two keys shared a lock, the join
  // would never return.
  other.join();
  EXPECT_TRUE(other_key_done);
  // Gives the second thread time to reach its lock. A slow machine cannot make the next check
  // fail, since that thread cannot get past the lock before the release below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(same_key_done);
  // Has to come before the join, which would otherwise wait for a thread that waits for this lock.
  held.unlock();
  same.join();
  EXPECT_TRUE(same_key_done);
}

TEST(SessionRegistry, AgentAvailability) {
  SessionManager manager("/nowhere", nullptr);
  EXPECT_FALSE(manager.agent_connection_available("cfg", "codex"));
  manager.register_agent_connection("cfg", "codex");
  // A known config id is enough, whatever type is asked for. An unknown id falls back on the type
  // and is available if some registered connection has it.
  EXPECT_TRUE(manager.agent_connection_available("cfg", "anything"));
  EXPECT_TRUE(manager.agent_connection_available("unknown", "codex"));
  EXPECT_FALSE(manager.agent_connection_available("unknown", "claude-code"));
}

TEST(SessionRegistry, CliSessionIdsAndSubdomains) {
  const std::string id = "3f2a9c1e-1111-4000-8000-000000000001";
  // The four agents differ: for `codex` the id follows from the session and is the same at each
  // call, and `claude-code` gives another one for the same session. `gemini` takes the session's
  // id as it is, while `opencode` gets a new id at each call.
  EXPECT_EQ(new_cli_session_id("codex", id), new_cli_session_id("codex", id));
  EXPECT_NE(new_cli_session_id("codex", id), new_cli_session_id("claude-code", id));
  EXPECT_EQ(new_cli_session_id("gemini", id), id);
  EXPECT_NE(new_cli_session_id("opencode", id), new_cli_session_id("opencode", id));
  EXPECT_EQ(session_subdomain(std::string("feature/Login"), id, "My App"), "login.my-app");
  // Without a branch the first eight characters of the session id take its place. A branch that
  // ends in a slash has an empty last part and is treated the same way.
  EXPECT_EQ(session_subdomain(std::nullopt, id, "My App"), "3f2a9c1e.my-app");
  // Every part is a DNS label: no empty label, no dot or underscore inside one.
  EXPECT_EQ(session_subdomain(std::string("feature/"), id, "My App"), "3f2a9c1e.my-app");
  EXPECT_EQ(session_subdomain(std::string("release/v1.2"), id, "My App"), "v1-2.my-app");
  EXPECT_EQ(session_subdomain(std::string("fix/snake_case"), id, "My App"), "snake-case.my-app");
  // DNS labels: ASCII only (a browser sends the Host in ASCII), at most 63
  // bytes with room for a "-N", never empty.
  EXPECT_EQ(session_subdomain(std::string("feature/über-login"), id, "Café"), "uber-login.cafe");
  // Nothing of this project name is left in ASCII, so the fixed word `project` stands in for it.
  EXPECT_EQ(session_subdomain(std::string("feature/Über"), id, "🚀"), "uber.project");
  const std::string long_leaf(70, 'x');
  // The 70 characters are cut to 56, seven under the limit of 63 for a DNS label, so that a suffix
  // still fits.
  EXPECT_EQ(session_subdomain("fix/" + long_leaf, id, "My App"), std::string(56, 'x') + ".my-app");
  EXPECT_EQ(session_title_from_branch("a/b/c"), "c");
  EXPECT_EQ(session_title_from_branch("plain"), "plain");
}

class PersistedSessions : public SessionProject {};

TEST_F(PersistedSessions, StartUpLoadsOpenSessionsOnly) {
  for (const char* id : {"e0000000-0000-4000-8000-000000000001", "e0000000-0000-4000-8000-000000000002",
                         "e0000000-0000-4000-8000-000000000003"}) {
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    ASSERT_TRUE(create_session_record(*manager_, r));
  }
  // Changed in the rows directly, so `manager_` does not learn of it and only a registry loaded
  // afterwards can show the effect. One session is closed and the other marked deleted, as either
  // alone has to keep a session out.
  ASSERT_TRUE(db::execute_write(
      db_, "UPDATE sessions_v2 SET status = 'closed' WHERE id = 'e0000000-0000-4000-8000-000000000002'", {}));
  ASSERT_TRUE(db::execute_write(
      db_, "UPDATE sessions_v2 SET deleted_at = 'x' WHERE id = 'e0000000-0000-4000-8000-000000000003'", {}));
  auto slot = std::make_shared<db::DbSlot>();
  slot->publish(db_);
  // A second registry on the same database stands for a restart: it starts empty and knows only
  // what the rows tell.
  SessionManager restarted(temp_ / "data", slot);
  auto loaded = load_persisted_sessions(restarted);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 1u);
  auto open = restarted.get_session_state("e0000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(open);
  // The first manager still holds the record as created, which makes it the reference for what has
  // to survive the rows.
  const auto created = *manager_->get_session_state("e0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(open->cli_session_id, created.cli_session_id);
  EXPECT_EQ(open->agent_type, "claude-code");
  EXPECT_EQ(open->project_id, project_id_);
  EXPECT_EQ(open->status, SessionStatus::ready);
  EXPECT_FALSE(restarted.get_session_state("e0000000-0000-4000-8000-000000000002"));
  EXPECT_FALSE(restarted.get_session_state("e0000000-0000-4000-8000-000000000003"));
}

// One row that does not read (text where a number belongs) hides only its
// own session, not every session of every project.
TEST_F(PersistedSessions, ARowThatDoesNotReadHidesOnlyItsOwnSession) {
  for (const char* id : {"f0000000-0000-4000-8000-000000000001", "f0000000-0000-4000-8000-000000000002"}) {
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    ASSERT_TRUE(create_session_record(*manager_, r));
  }
  ASSERT_TRUE(db::execute_write(
      db_, "UPDATE sessions_v2 SET pr_number = 'x' WHERE id = 'f0000000-0000-4000-8000-000000000001'", {}));
  auto slot = std::make_shared<db::DbSlot>();
  slot->publish(db_);
  SessionManager restarted(temp_ / "data", slot);
  auto loaded = load_persisted_sessions(restarted);
  // The load as a whole succeeds in spite of the bad row, and its count covers only the sessions
  // it really put in the registry.
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 1u);
  EXPECT_TRUE(restarted.get_session_state("f0000000-0000-4000-8000-000000000002"));
  EXPECT_FALSE(restarted.get_session_state("f0000000-0000-4000-8000-000000000001"));
}

}  // namespace
}  // namespace quaverlin::session_registry::testing

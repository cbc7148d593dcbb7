// What the session list tells of each session's project follows the files
// it was read from (a project's protected branches and how it integrates,
// from its working folder's document or its configuration branch), and its
// publish state closes a session whose branch is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <algorithm>
#include <vector>

#include "db/session_state.hpp"
#include "meeting.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// A stamp is kept once both its times are older than a second, and the
// list must have kept what it read for the next change to matter: the
// change times cannot be set back, so the second is waited out.
void let_stamps_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// The files a project's facts are read from, set back in time (each change
// then moves their modification times), once their stamps settled.
void back_date(const fs::path& bare, std::chrono::seconds ago) {
  let_stamps_settle();
  const auto then = fs::file_time_type::clock::now() - ago;
  for (const fs::path& path :
       {bare / ".zorv", bare / ".zorv" / "project.yaml", bare / "refs" / "heads" / "quaverlin" / "config",
        bare / "refs" / "heads" / "quaverlin", bare / "refs" / "heads", bare / "refs" / "remotes",
        bare / "refs" / "remotes" / "origin", bare / "packed-refs"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) fs::last_write_time(path, then, ec);
  }
}

void write_working_document(const fs::path& bare, const std::string& yaml) {
  fs::create_directories(bare / ".zorv");
  std::ofstream(bare / ".zorv" / "project.yaml", std::ios::trunc) << yaml;
}

void commit_configuration_branch(const fs::path& bare, const std::string& yaml) {
  run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet", "--force"},
          "commit refs/heads/quaverlin/config\ncommitter Test <test@example.test> 1600000000 +0000\ndata 6\nconfig\n"
          "M 100644 inline .zorv/project.yaml\ndata " +
              std::to_string(yaml.size()) + "\n" + yaml + "\n");
}

// Creates a session and makes it a pull-request session: its branch.
std::string create_pull_request_session(SessionRemote& fx) {
  const auto created = result_of(fx.run(fx.create_step()).as_array()[1]);
  const std::string id = created.find("id")->as_string();
  EXPECT_TRUE(fx.manager->update_session(id, [](db::SessionRecord& r) { r.pr_number = 7; }));
  return created.find("branch_name")->as_string();
}

// The one session "list_sessions" answers.
json::Value only_listed_session(SessionRemote& fx) {
  const auto results = fx.run(SessionRemote::request("list_sessions", "{}")).as_array();
  const auto& sessions = result_of(results[1]).as_array();
  EXPECT_EQ(sessions.size(), 1U);
  return sessions.at(0);
}

TEST(ListSessions, FollowsTheProjectsConfigurationBetweenCalls) {
  SessionRemote fx;
  // A pull-request session whose branch is neither at origin nor local is
  // closed while the project integrates through pull requests.
  std::string branch;
  ASSERT_NO_FATAL_FAILURE(branch = create_pull_request_session(fx));
  auto listed = [&] {
    const auto session = only_listed_session(fx);
    return std::pair{session.find("quarantined")->as_bool(), session.find("closed")->as_bool()};
  };
  back_date(fx.bare, std::chrono::seconds(300));
  ASSERT_EQ(listed(), std::pair(false, true));
  const struct {
    const char* change;
    std::function<void()> apply;
    std::pair<bool, bool> quarantined_closed;
  } steps[] = {
      {"the working folder's document names the session's branch the development branch",
       [&] { write_working_document(fx.bare, "version: 1\ngit:\n  development_branch: " + branch + "\n"); },
       {true, true}},
      {"the same document, rewritten in place, integrates by merge",
       [&] { write_working_document(fx.bare, "version: 1\ngit:\n  integration_mode: merge\n"); }, {false, false}},
      {"the document goes and the configuration branch names the session's branch the production branch",
       [&] {
         fs::remove(fx.bare / ".zorv" / "project.yaml");
         commit_configuration_branch(fx.bare, "version: 1\ngit:\n  production_branch: " + branch + "\n");
       },
       {true, true}},
      {"the configuration branch moves on to integrating by merge",
       [&] { commit_configuration_branch(fx.bare, "version: 1\ngit:\n  integration_mode: merge\n"); }, {false, false}},
  };
  auto ago = std::chrono::seconds(240);
  for (const auto& step : steps) {
    step.apply();
    back_date(fx.bare, ago);
    ago -= std::chrono::seconds(60);
    EXPECT_EQ(listed(), step.quarantined_closed) << step.change;
    // Asked again with nothing changed, the kept facts answer the same.
    EXPECT_EQ(listed(), step.quarantined_closed) << step.change;
  }
}

// The list and the single session's answer quarantine a session as the
// safe delete does: on the program's own branch too, which no session may
// use although it is neither the development nor the production branch.
TEST(ListSessions, QuarantinesASessionAsTheSafeDeleteDoes) {
  SessionRemote fx;
  const auto created = result_of(fx.run(fx.create_step()).as_array()[1]);
  const std::string id = created.find("id")->as_string();
  const auto answers = [&] {
    const auto results = fx.run(SessionRemote::request("list_sessions", "{}") + "," +
                                SessionRemote::request("get_session", R"({"session_id":")" + id + R"("})"))
                             .as_array();
    const auto& listed = result_of(results[1]).as_array();
    EXPECT_EQ(listed.size(), 1U);
    return std::pair{listed.at(0).find("quarantined")->as_bool(), result_of(results[2]).find("quarantined")->as_bool()};
  };
  EXPECT_EQ(answers(), std::pair(false, false));
  ASSERT_TRUE(fx.manager->update_session(id, [](db::SessionRecord& r) { r.branch_name = "quaverlin/config"; }));
  auto record = fx.manager->get_session_state(id);
  ASSERT_TRUE(record);
  ASSERT_TRUE(session_registry::is_session_quarantined(fx.manager->db_slot(), *record));
  EXPECT_EQ(answers(), std::pair(true, true));
}

// What a list read stays kept only as long as the files stand as they
// stood before the read: a folder that goes while the facts are read (here
// the working folder's document and its folder) counts as a change at the
// next list, not as the state the facts were read from.
TEST(ListSessions, AFolderGoneWhileTheFactsAreReadIsAChangeAtTheNextList) {
  SessionRemote fx;
  std::string branch;
  ASSERT_NO_FATAL_FAILURE(branch = create_pull_request_session(fx));
  auto listed = [&] { return only_listed_session(fx).find("quarantined")->as_bool(); };
  write_working_document(fx.bare, "version: 1\ngit:\n  development_branch: " + branch + "\n");
  // The new session's set-up writes refs too: done before the files are set back.
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  back_date(fx.bare, std::chrono::seconds(300));
  // Setting the times back moved their change times: those settle too.
  let_stamps_settle();
  forget_kept_listing_answers();
  std::atomic<bool> removed = false;
  set_launch_hook([&](LaunchPoint at, const std::string& key) {
    if (at != LaunchPoint::listing_read || fs::path(key) != fx.bare || removed.exchange(true)) return;
    fs::remove_all(fx.bare / ".zorv");
  });
  Unhook unhook;
  // Read while the document named the session's branch the development branch.
  EXPECT_TRUE(listed());
  ASSERT_TRUE(removed) << "the list read no facts of the project";
  EXPECT_FALSE(listed()) << "the list kept facts whose document went while they were read";
}

// A session without a pull request that has published is closed once its
// branch is gone from origin and from the local branches, in every list.
TEST(ListSessions, ClosesAPublishedSessionWhoseBranchIsGone) {
  SessionRemote fx;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string());
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::write_session_last_published_checkpoint(*db, ids[1], std::string("cp-1")));
  const auto results = fx.run(SessionRemote::request("list_sessions", "{}") + "," +
                              SessionRemote::request("list_sessions", R"({"offset":1,"limit":1})"))
                           .as_array();
  std::map<std::string, bool> closed;
  for (const auto& s : result_of(results[1]).as_array()) closed[s.find("id")->as_string()] = s.find("closed")->as_bool();
  EXPECT_EQ(closed, (std::map<std::string, bool>{{ids[0], false}, {ids[1], true}, {ids[2], false}}));
  const auto& page = result_of(results[2]).as_array();
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(page.at(0).find("closed")->as_bool(), closed[page.at(0).find("id")->as_string()]);
}

// A page at any offset is the slice of the whole list, through each kind of
// change a list follows, whether the project's names were kept or not: a new
// session, one hidden by its tombstone and shown again, one whose refs are
// pruned, one taken out of the registry, a pull-request review that shows
// by its review ref alone until its record loses the pull request, and one
// whose meta ref alone goes while its folder keeps its other refs.
TEST(ListSessions, EveryPageIsTheSliceOfTheWholeListThroughEachChange) {
  SessionRemote fx;
  auto settle = [&] {
    for (const char* folder : {"sessions", "deleted", "reviews"}) fs::create_directories(fx.bare / "refs" / "quaverlin" / folder);
    let_stamps_settle();
  };
  auto ids_of = [&](const SessionPage& page) {
    auto listed = list_session_responses(fx.state(), page);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().display());
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& response : *listed) ids.push_back(response.id);
    }
    return ids;
  };
  // The whole list first (it reads every name before its walk) or deep
  // pages first, so that each runs on what the other kept.
  auto expect_pages = [&](const std::string& label, std::size_t expected_size, bool whole_first) {
    std::vector<std::string> whole;
    if (whole_first) whole = ids_of({});
    std::vector<std::vector<std::string>> pages;
    for (std::size_t offset = expected_size + 1; offset-- > 0;) pages.push_back(ids_of({offset, 2}));
    std::ranges::reverse(pages);
    if (!whole_first) whole = ids_of({});
    ASSERT_EQ(whole.size(), expected_size) << label;
    for (std::size_t offset = 0; offset < pages.size(); ++offset) {
      const auto from = whole.begin() + static_cast<std::ptrdiff_t>(std::min(offset, whole.size()));
      const std::vector<std::string> slice(from, from + std::min<std::ptrdiff_t>(2, whole.end() - from));
      EXPECT_EQ(pages[offset], slice) << label << " at " << offset;
    }
  };
  auto created = [&] { return result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string(); };
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(created());
  const auto sid = [&](std::size_t i) { return substrate::short_sid_for(ids[i]); };
  auto review = fx.registered_record("0e0e0e0e-0000-4000-8000-000000000001", "review/7", "2999-01-01T00:00:00+00:00");
  review.pr_number = 7;
  const struct {
    const char* change;
    std::function<void()> apply;
    std::size_t shown;
  } steps[] = {
      {"nothing changed", [] {}, 4},
      {"a new session", [&] { ids.push_back(created()); }, 5},
      {"a session's tombstone",
       [&] {
         ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(fx.bare, sid(1), std::nullopt, "elsewhere", false));
       },
       4},
      {"the tombstone gone", [&] { run_git(fx.bare, {"update-ref", "-d", "refs/quaverlin/deleted/" + sid(1)}); }, 5},
      {"a session's refs pruned, as a fetch prunes them",
       [&] {
         const std::string refs = run_git(
             fx.bare, {"for-each-ref", "--format=delete %(refname)", "refs/quaverlin/sessions/" + sid(2) + "/"});
         run_git(fx.bare, {"update-ref", "--stdin"}, refs);
       },
       4},
      {"a session taken out of the registry", [&] { fx.manager->remove_session(ids[3]); }, 3},
      {"a review shown by its ref",
       [&] {
         run_git(fx.bare, {"update-ref", "refs/quaverlin/reviews/" + substrate::short_sid_for(review.id) + "/at",
                           "refs/heads/main"});
         fx.manager->put_session(review);
       },
       4},
      {"the review's pull request dropped",
       [&] { fx.manager->update_session(review.id, [](db::SessionRecord& r) { r.pr_number.reset(); }); }, 3},
      {"the first session's meta ref deleted, its folder keeping another ref",
       [&] {
         const std::string folder = "refs/quaverlin/sessions/" + sid(0) + "/";
         run_git(fx.bare, {"update-ref", folder + "kept", "refs/heads/main"});
         run_git(fx.bare, {"update-ref", "-d", folder + "meta"});
         ASSERT_TRUE(fs::is_directory(fx.bare / folder));
       },
       2},
  };
  settle();
  for (const auto& step : steps) {
    // Straight from names kept to names kept again: what the old names told
    // must not outlive them.
    step.apply();
    settle();
    expect_pages(std::string(step.change) + ", names kept", step.shown, true);
    expect_pages(std::string(step.change) + ", asked again", step.shown, false);
  }
  // And with the names too young to be kept, each page reading them again.
  ids.push_back(created());
  expect_pages("a new session, names just changed", 3, false);
}

// Git's output without its line end.
std::string line_of(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The ids "list_sessions" answers with `params`.
std::vector<std::string> listed_ids(SessionRemote& fx, const std::string& params) {
  const auto results = fx.run(SessionRemote::request("list_sessions", params)).as_array();
  std::vector<std::string> ids;
  for (const auto& session : result_of(results[1]).as_array()) ids.push_back(session.find("id")->as_string());
  return ids;
}

// The ids of `count` new sessions in the list's order, once their set-up
// wrote its refs.
std::vector<std::string> create_sessions(SessionRemote& fx, int count) {
  for (int i = 0; i < count; ++i) (void)result_of(fx.run(fx.create_step()).as_array()[1]);
  EXPECT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  std::vector<std::string> ids;
  for (const auto& record : fx.manager->list_session_states()) ids.push_back(record.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
  return ids;
}

// A session whose metadata cannot be read is invisible: it counts toward
// no page, so the first page still holds `limit` sessions and the next one
// starts after them, however the project's names stand (right after a
// change, kept, read ahead after a start, or read by no one), and its meta
// is read again on every walk: one whose missing commit comes in is shown
// again.
TEST(ListSessions, ASessionWhoseMetadataCannotBeReadCountsTowardNoPage) {
  SessionRemote fx;
  std::vector<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(ids = create_sessions(fx, 3));
  const std::string meta_ref = "refs/quaverlin/sessions/" + substrate::short_sid_for(ids[1]) + "/meta";
  const std::string meta_commit = run_git(fx.bare, {"cat-file", "commit", meta_ref});
  // The same metadata under a commit of another message, not written yet.
  const std::string absent_commit = meta_commit + "fetched in part\n";
  auto ids_at = [&](std::initializer_list<std::size_t> at) {
    std::vector<std::string> out;
    for (const std::size_t i : at) out.push_back(ids[i]);
    return out;
  };
  const struct {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> visible;
  } steps[] = {
      {"the second session's meta ref at a commit without meta.json",
       [&] {
         const std::string tree = line_of(run_git(fx.bare, {"mktree"}, std::string()));
         const std::string commit = line_of(run_git(
             fx.bare, {"hash-object", "-t", "commit", "-w", "--stdin"},
             "tree " + tree + "\nauthor T <t@example.test> 1600000000 +0000\n"
                              "committer T <t@example.test> 1600000000 +0000\n\nno metadata\n"));
         run_git(fx.bare, {"update-ref", meta_ref, commit});
       },
       ids_at({0, 2})},
      {"the meta ref at a commit missing from the repository",
       [&] {
         const std::string commit =
             line_of(run_git(fx.bare, {"hash-object", "-t", "commit", "--stdin"}, absent_commit));
         std::ofstream(fx.bare / meta_ref, std::ios::trunc) << commit << "\n";
       },
       ids_at({0, 2})},
      {"the missing commit written, the meta ref left as it was",
       [&] { run_git(fx.bare, {"hash-object", "-t", "commit", "-w", "--stdin"}, absent_commit); }, ids_at({0, 1, 2})},
  };
  // The pages at 0 and 2 of two, and the one at 1 of one, as slices of
  // the visible sessions.
  auto expect_pages = [&](const std::string& label, const std::vector<std::string>& visible) {
    auto slice = [&](std::size_t offset, std::size_t limit) {
      const auto from = visible.begin() + static_cast<std::ptrdiff_t>(std::min(offset, visible.size()));
      return std::vector<std::string>(from, from + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(limit),
                                                                           visible.end() - from));
    };
    EXPECT_EQ(listed_ids(fx, R"({"offset":0,"limit":2})"), slice(0, 2)) << label;
    EXPECT_EQ(listed_ids(fx, R"({"offset":2,"limit":2})"), slice(2, 2)) << label;
    EXPECT_EQ(listed_ids(fx, R"({"offset":1,"limit":1})"), slice(1, 1)) << label;
  };
  for (const auto& step : steps) {
    step.apply();
    const std::string change = step.change;
    expect_pages(change + ", asked right after", step.visible);
    EXPECT_EQ(listed_ids(fx, "{}"), step.visible) << change << ", asked right after";
    let_stamps_settle();
    forget_kept_listing_answers();
    read_listing_answers_ahead(fx.state());
    expect_pages(change + ", names read ahead after a start", step.visible);
    forget_kept_listing_answers();
    expect_pages(change + ", nothing kept", step.visible);
    forget_kept_listing_answers();
    EXPECT_EQ(listed_ids(fx, "{}"), step.visible) << change << ", whole list first";
    expect_pages(change + ", names kept", step.visible);
    expect_pages(change + ", names kept, asked again", step.visible);
  }
}

// A session taken out of the registry after the walk of a page, while the
// page's answers are built, leaves the page as long as the list goes on.
TEST(ListSessions, ASessionRemovedWhileItsPageIsBuiltDoesNotShortenThePage) {
  SessionRemote fx;
  std::vector<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(ids = create_sessions(fx, 3));
  // The project's facts are read while the page's first answer is built,
  // after the walk: the second session goes then.
  forget_kept_listing_answers();
  std::atomic<bool> removed = false;
  set_launch_hook([&](LaunchPoint at, const std::string& key) {
    if (at != LaunchPoint::listing_read || fs::path(key) != fx.bare || removed.exchange(true)) return;
    fx.manager->remove_session(ids[1]);
  });
  Unhook unhook;
  EXPECT_EQ(listed_ids(fx, R"({"offset":0,"limit":2})"), (std::vector<std::string>{ids[0], ids[2]}));
  ASSERT_TRUE(removed) << "the page read no facts of the project";
  EXPECT_EQ(listed_ids(fx, R"({"offset":0,"limit":2})"), (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(listed_ids(fx, R"({"offset":2,"limit":2})"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

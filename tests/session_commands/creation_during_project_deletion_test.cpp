// A session made while its project is deleted, by any path that makes one (a
// new session, a restore, an open from the substrate, a branch launch that
// brings back, opens or reuses an existing session): one that read the project
// before the deletion finds it gone once it may write and answers "Project
// not found" (no branch, ref, worktree or row is made for it); one that is
// already writing, or announcing the session it opened, is waited for, and
// its session then ends with the project, announced before its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "events/event_capture.hpp"
#include "logging/logger.hpp"
#include "meeting.hpp"
#include "other_device.hpp"
#include "session_commands/session_deletion_commands.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/substrate_picker.hpp"
#include "session_registry/post_create.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

using Made = Result<session_registry::SessionResponse>;
using Making = std::function<Made()>;

CreateSessionForBranchRequest branch_launch(const SessionRemote& fx, const std::string& branch) {
  return CreateSessionForBranchRequest{fx.project_id, branch, "cfg-claude", std::nullopt, std::nullopt};
}

// A session of the project deleted on this device, its clean-up done.
std::string deleted_session(SessionRemote& fx, const Made& made) {
  if (!made) throw std::runtime_error(made.error().display());
  if (auto deleted = delete_session(fx.state(), made->id, false); !deleted) {
    throw std::runtime_error(deleted.error().display());
  }
  if (!SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; })) {
    throw std::runtime_error("the deleted session's background tasks did not end");
  }
  return made->id;
}

// A session of another device on `branch`, already fetched into the
// project's repository, so that opening it fetches nothing new.
std::string substrate_session(SessionRemote& fx, const std::string& branch) {
  OtherDevice other(fx);
  const std::string sid = other.create("5a6b7c8d-9e0f-4a1b-8c2d-4e5f6a7b8c9d", "claude-code", branch);
  other.push(sid);
  if (auto listed = list_substrate_sessions_for_project(fx.state(), fx.project_id); !listed || listed->empty()) {
    throw std::runtime_error("the other device's session was not fetched");
  }
  return sid;
}

struct Operation {
  const char* name;
  // What the operation needs made beforehand, and the operation itself.
  Making (*prepare)(SessionRemote& fx);
  // A launch that opens a session which exists already, and announces it.
  bool opens_existing = false;
};

const Operation kOperations[] = {
    {"Create",
     [](SessionRemote& fx) -> Making {
       CreateSessionRequest request;
       request.agent_config_id = "cfg-claude";
       request.environment_id = fx.environment_id;
       return [&fx, request] { return create_session(fx.state(), request); };
     }},
    {"Restore",
     [](SessionRemote& fx) -> Making {
       CreateSessionRequest request;
       request.agent_config_id = "cfg-claude";
       request.environment_id = fx.environment_id;
       const std::string id = deleted_session(fx, create_session(fx.state(), request));
       return [&fx, id] { return restore_session(fx.state(), id); };
     }},
    {"OpenFromTheSubstrate",
     [](SessionRemote& fx) -> Making {
       const std::string sid = substrate_session(fx, "feature/shared");
       return [&fx, sid] {
         return open_substrate_session(fx.state(), OpenSubstrateSessionRequest{fx.project_id, sid, "cfg-claude"});
       };
     }},
    // From here on, launches that open a session which exists already
    // (kLaunchesOpeningAnExistingOne).
    {"BranchLaunchRestoringTheDeletedOne",
     [](SessionRemote& fx) -> Making {
       deleted_session(fx, create_session_for_branch(fx.state(), branch_launch(fx, "feature/login")));
       return [&fx] { return create_session_for_branch(fx.state(), branch_launch(fx, "feature/login")); };
     },
     true},
    {"BranchLaunchOpeningTheSubstratesOne",
     [](SessionRemote& fx) -> Making {
       substrate_session(fx, "feature/shared");
       return [&fx] { return create_session_for_branch(fx.state(), branch_launch(fx, "feature/shared")); };
     },
     true},
    // A session of the branch this device holds and the substrate does not
    // know: the launch opens it again.
    {"BranchLaunchReusingTheActiveOne",
     [](SessionRemote& fx) -> Making {
       fx.manager->put_session(
           fx.registered_record("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", "feature/login", "2026-01-01T00:00:00+00:00"));
       return [&fx] { return create_session_for_branch(fx.state(), branch_launch(fx, "feature/login")); };
     },
     true},
};

// The places, among what `view` was sent, of the events named `name` whose
// payload carries `id`.
std::vector<std::size_t> places(events::testing::RecordingWebView& view, std::string_view name,
                                const std::string& id) {
  const auto sent = view.delivered();
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].event == name && sent[i].payload.find(json_string(id)) != std::string::npos) found.push_back(i);
  }
  return found;
}

struct Moment {
  const char* name;
  LaunchPoint held_at;
  bool creation_succeeds;
};

const Moment kMoments[] = {
    {"ReadTheProjectBefore", LaunchPoint::creation_planned, false},
    {"WritingAlready", LaunchPoint::creation_locked, true},
};

// The launches that open a session which exists already announce it
// themselves: the deletion that comes then waits for the announcement.
const Moment kAnnouncing = {"AnnouncingIt", LaunchPoint::announcing, true};
const Operation* const kLaunchesOpeningAnExistingOne = &kOperations[3];

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }
void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

class CreationDuringProjectDeletion : public ::testing::TestWithParam<std::tuple<Operation, Moment>> {};

TEST_P(CreationDuringProjectDeletion, MakesNothingForTheDeletedProject) {
  const auto& [operation, moment] = GetParam();
  SessionRemote fx;
  const Making make = operation.prepare(fx);
  auto shared = std::make_shared<Meeting>();
  Meeting& meeting = *shared;
  logging::SinkRegistration notices(
      std::make_shared<WaitNoticeSink>(shared, "waiting for the creation of a session to end"), spdlog::level::info);
  auto sent = std::make_shared<events::testing::RecordingWebView>();
  fx.state().events().attach_web_view(sent);
  set_launch_hook([shared, point = moment.held_at, project = fx.project_id](LaunchPoint at, const std::string& id) {
    if (id != project) return;
    if (at == point && !shared->is(&Meeting::held)) {
      shared->hold();
    } else if (at == LaunchPoint::creation_planned && shared->is(&Meeting::released)) {
      // A creation that let go of the project's lock and asks for it again
      // lets the deletion through there.
      shared->wait([](const Meeting& m) { return m.deletion_answered; });
    }
  });
  Unhook unhook{shared};

  const std::string refs_before = git_out(fx.bare, {"for-each-ref", "--format=%(refname)"});
  std::optional<Made> created;
  std::thread creation([&] { created = make(); });
  if (!meeting.wait([](const Meeting& m) { return m.held; })) {
    // Never held: the creation runs through and is waited for, so the case
    // fails here rather than ending the whole program.
    meeting.set(&Meeting::released);
    creation.join();
    FAIL() << "the creation never reached the point it is held at";
  }

  json::Value deleted;
  std::thread deletion([&] {
    deleted = fx.run(SessionRemote::request("delete_project", R"({"id":)" + json_string(fx.project_id) + "}"))
                  .as_array()
                  .at(1);
    meeting.set(&Meeting::deletion_answered);
  });
  // A creation still planning lets the deletion through; one that writes
  // is waited for.
  const bool met = meeting.wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  const bool answered_first = meeting.is(&Meeting::deletion_answered);
  meeting.set(&Meeting::released);
  deletion.join();
  creation.join();
  ASSERT_TRUE(met);
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  ASSERT_TRUE(created.has_value());

  if (moment.creation_succeeds) {
    EXPECT_FALSE(answered_first) << "the deletion answered while a session of the project was being made";
    ASSERT_TRUE(*created) << created->error().display();
    EXPECT_FALSE(fx.manager->get_session_state((*created)->id)) << "the session outlived its project";
    // A client hears of the session (where it is announced) before it hears
    // of its end.
    const std::string id = (*created)->id;
    ASSERT_TRUE(SessionRemote::eventually([&] { return !places(*sent, "sessions:deleted", id).empty(); }));
    auto announced = places(*sent, "sessions:created", id);
    const auto restored = places(*sent, "sessions:restored", id);
    announced.insert(announced.end(), restored.begin(), restored.end());
    if (operation.opens_existing) {
      ASSERT_FALSE(announced.empty()) << "the launch did not announce the session it opened";
    }
    if (!announced.empty()) {
      EXPECT_LT(*std::ranges::max_element(announced), places(*sent, "sessions:deleted", id).front())
          << "the session was announced after its project's deletion ended it";
    }
  } else {
    ASSERT_FALSE(*created) << "a session was made for a deleted project";
    // Nor did it write its branch or its refs into the project's repository.
    EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)"}), refs_before);
    EXPECT_EQ(created->error().display(), AppError::not_found("Project not found: " + fx.project_id).display());
  }
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  EXPECT_TRUE(fx.manager->list_project_session_states(fx.project_id).empty());
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE project_id = ?", {fx.project_id},
                                  [](db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a session row of the deleted project is left";
  auto environments = db::fetch_environments(*db->pool, fx.project_id);
  ASSERT_TRUE(environments);
  EXPECT_TRUE(environments->empty());
  // The deletion (the rows only) keeps the worktree of a session it ended,
  // and no other.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fx.home() / "w", ec)) {
    EXPECT_TRUE(moment.creation_succeeds && *created && entry.path() == fx.worktree_of((*created)->id))
        << "a worktree of the deleted project is left: " << entry.path();
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Operation, Moment>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryPathAtBothMoments, CreationDuringProjectDeletion,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kMoments)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(LaunchesOpeningAnExistingOne, CreationDuringProjectDeletion,
                         ::testing::Combine(::testing::ValuesIn(kLaunchesOpeningAnExistingOne, std::end(kOperations)),
                                            ::testing::Values(kAnnouncing)),
                         case_name);

// The substrate refs a picker fetches are written into the project's
// repository, and the picker reads them back: a deletion, whether it removes
// the project's files or not, waits for a fetch under way and for the read
// after it (the listing answers what it read before the deletion), the folder
// does not come back after it, and a fetch that finds the project gone
// answers "Project not found".
class SubstrateRefsFetchDuringProjectDeletion : public ::testing::TestWithParam<bool> {
 protected:
  SubstrateRefsFetchDuringProjectDeletion() { substrate_session(fx, "feature/shared"); }
  ~SubstrateRefsFetchDuringProjectDeletion() override {
    meeting->set(&Meeting::released);
    if (listing.joinable()) listing.join();
  }

  // Starts a picker's listing, held at `point` of its fetch; whether it got there.
  bool hold_a_listing_at(LaunchPoint point) {
    set_launch_hook([shared = meeting, point, project = fx.project_id](LaunchPoint at, const std::string& id) {
      if (at == point && id == project && !shared->is(&Meeting::held)) shared->hold();
    });
    listing = std::thread([this] { listed = list_substrate_sessions_for_project(fx.state(), fx.project_id); });
    return meeting->wait([](const Meeting& m) { return m.held; });
  }
  void let_the_listing_go() {
    meeting->set(&Meeting::released);
    listing.join();
  }

  json::Value delete_project() {
    return fx
        .run(SessionRemote::request("delete_project_with_cleanup", R"({"project_id":)" + json_string(fx.project_id) +
                                                                       R"(,"delete_files":)" +
                                                                       (GetParam() ? "true" : "false") + "}"))
        .as_array()
        .at(1);
  }

  SessionRemote fx;
  std::shared_ptr<Meeting> meeting = std::make_shared<Meeting>();
  Unhook unhook{meeting};
  std::thread listing;
  std::optional<Result<std::vector<SubstrateSessionListItem>>> listed;
};

TEST_P(SubstrateRefsFetchDuringProjectDeletion, TheDeletionWaitsForTheFetchAndItsRead) {
  logging::SinkRegistration notices(
      std::make_shared<WaitNoticeSink>(meeting, "waiting for a fetch of its substrate refs to end"),
      spdlog::level::info);
  ASSERT_TRUE(hold_a_listing_at(LaunchPoint::refs_fetch)) << "the listing never fetched";
  json::Value deleted;
  std::thread deletion([&] {
    deleted = delete_project();
    meeting->set(&Meeting::deletion_answered);
  });
  const bool met = meeting->wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  const bool answered_first = meeting->is(&Meeting::deletion_answered);
  let_the_listing_go();
  deletion.join();
  ASSERT_TRUE(met);
  EXPECT_FALSE(answered_first) << "the deletion answered while a fetch was writing into the project's repository";
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(*listed) << listed->error().display();
  EXPECT_EQ((*listed)->size(), 1U) << "the listing did not read the fetched session before the deletion";
  std::error_code ec;
  EXPECT_EQ(fs::exists(fx.bare, ec), !GetParam()) << "the deletion's folder came back, or went when kept";
}

TEST_P(SubstrateRefsFetchDuringProjectDeletion, AFetchThatFindsTheProjectGoneAnswersNotFound) {
  // The listing read the project, then the deletion ends before it fetches.
  ASSERT_TRUE(hold_a_listing_at(LaunchPoint::refs_fetch_planned)) << "the listing never fetched";
  const json::Value deleted = delete_project();
  let_the_listing_go();
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(*listed) << "the listing answered for a deleted project";
  EXPECT_EQ(listed->error().display(), AppError::not_found("Project not found: " + fx.project_id).display());
  std::error_code ec;
  EXPECT_EQ(fs::exists(fx.bare, ec), !GetParam());
}

// Pickers whose fetches keep overlapping cannot hold a deletion off: once it
// waits for the fetch under way (held inside the project's fetch lock), a
// fetch that starts then waits behind it, never asks origin, and finds the
// project gone.
TEST_P(SubstrateRefsFetchDuringProjectDeletion, AFetchThatStartsWhileTheDeletionWaitsGoesAfterIt) {
  logging::SinkRegistration deletion_notices(
      std::make_shared<WaitNoticeSink>(meeting, "waiting for a fetch of its substrate refs to end"),
      spdlog::level::info);
  logging::SinkRegistration fetch_notices(
      std::make_shared<WaitNoticeSink>(meeting, "waiting for the deletion of project", &Meeting::later_waits),
      spdlog::level::info);
  // The first fetch is held inside the project's fetch lock, just before it
  // asks origin; a second one that gets the lock is seen and let through.
  set_launch_hook([shared = meeting, project = fx.project_id](LaunchPoint at, const std::string& id) {
    if (at != LaunchPoint::refs_fetch || id != project) return;
    if (shared->is(&Meeting::held)) {
      shared->set(&Meeting::later_fetched);
      return;
    }
    shared->hold();
  });
  listing = std::thread([this] { listed = list_substrate_sessions_for_project(fx.state(), fx.project_id); });
  ASSERT_TRUE(meeting->wait([](const Meeting& m) { return m.held; })) << "the listing never fetched";

  json::Value deleted;
  std::thread deletion([&] {
    deleted = delete_project();
    meeting->set(&Meeting::deletion_answered);
  });
  const bool deletion_met = meeting->wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  const bool deletion_waited = meeting->is(&Meeting::deletion_waits) && !meeting->is(&Meeting::deletion_answered);
  // The deletion logs its notice just before it queues on the lock: the
  // later listing starts once no reader gets in beside the one held.
  const auto refs = session_registry::project_refs_fetch_lock(*fx.state().sessions(), fx.project_id);
  const bool deletion_queued = SessionRemote::eventually([&] {
    if (!refs->try_lock_shared()) return true;
    refs->unlock_shared();
    return false;
  });
  std::optional<Result<std::vector<SubstrateSessionListItem>>> later;
  std::thread later_listing([&] {
    later = list_substrate_sessions_for_project(fx.state(), fx.project_id);
    meeting->set(&Meeting::later_answered);
  });
  const bool later_met =
      meeting->wait([](const Meeting& m) { return m.later_waits || m.later_fetched || m.later_answered; });
  const bool later_waited = meeting->is(&Meeting::later_waits) && !meeting->is(&Meeting::later_fetched) &&
                            !meeting->is(&Meeting::later_answered);
  meeting->set(&Meeting::released);
  later_listing.join();
  deletion.join();
  listing.join();

  ASSERT_TRUE(deletion_met && later_met);
  EXPECT_TRUE(deletion_waited) << "the deletion did not wait for the fetch held in its lock";
  EXPECT_TRUE(deletion_queued) << "readers still got in beside the held fetch while the deletion waited";
  EXPECT_TRUE(later_waited) << "a fetch that started while the deletion waited went ahead of it";
  EXPECT_FALSE(meeting->is(&Meeting::later_fetched)) << "the later fetch asked origin for a deleted project";
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(*listed) << listed->error().display();
  ASSERT_TRUE(later.has_value());
  ASSERT_FALSE(*later) << "the later listing answered for a deleted project";
  EXPECT_EQ(later->error().display(), AppError::not_found("Project not found: " + fx.project_id).display());
  std::error_code ec;
  EXPECT_EQ(fs::exists(fx.bare, ec), !GetParam()) << "the deletion's folder came back, or went when kept";
}

INSTANTIATE_TEST_SUITE_P(KeepingOrRemovingTheFiles, SubstrateRefsFetchDuringProjectDeletion, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RemovingTheFiles" : "KeepingTheFiles";
                         });

// A fetch of the substrate refs waits neither for the pushes of a new
// session's set-up nor for another fetch: a picker's listing answers while
// either is held.
struct HeldBeside {
  const char* name;
  LaunchPoint point;
  void (*start)(SessionRemote& fx);
};

const HeldBeside kHeldBeside[] = {
    {"ASetupPushing", LaunchPoint::setup_watch,
     [](SessionRemote& fx) {
       CreateSessionRequest request;
       request.agent_config_id = "cfg-claude";
       request.environment_id = fx.environment_id;
       if (auto made = create_session(fx.state(), request); !made) throw std::runtime_error(made.error().display());
     }},
    {"AnotherFetch", LaunchPoint::refs_fetch,
     [](SessionRemote& fx) { (void)list_substrate_sessions_for_project(fx.state(), fx.project_id); }},
};

void PrintTo(const HeldBeside& held, std::ostream* out) { *out << held.name; }

class SubstrateRefsFetchBeside : public ::testing::TestWithParam<HeldBeside> {};

TEST_P(SubstrateRefsFetchBeside, TheListingDoesNotWaitForIt) {
  const HeldBeside& held = GetParam();
  SessionRemote fx;
  auto shared = std::make_shared<Meeting>();
  Meeting& meeting = *shared;
  // Only the first call at the point is held: the listing under test passes.
  set_launch_hook([shared, point = held.point](LaunchPoint at, const std::string&) {
    if (at == point && !shared->is(&Meeting::held)) shared->hold();
  });
  Unhook unhook{shared};
  std::thread beside([&] { held.start(fx); });
  if (!meeting.wait([](const Meeting& m) { return m.held; })) {
    meeting.set(&Meeting::released);
    beside.join();
    FAIL() << "nothing reached the point it is held at";
  }
  std::optional<Result<std::vector<SubstrateSessionListItem>>> listed;
  std::thread listing([&] {
    listed = list_substrate_sessions_for_project(fx.state(), fx.project_id);
    meeting.set(&Meeting::deletion_answered);
  });
  // Stands for "the listing answered"; a listing that waits for the held
  // work never sets it, and the wait gives up.
  const bool answered = meeting.wait([](const Meeting& m) { return m.deletion_answered; });
  meeting.set(&Meeting::released);
  listing.join();
  beside.join();
  EXPECT_TRUE(answered) << "the listing waited for the held work";
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(*listed) << listed->error().display();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(HeldWork, SubstrateRefsFetchBeside, ::testing::ValuesIn(kHeldBeside),
                         [](const ::testing::TestParamInfo<HeldBeside>& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::session_commands::testing

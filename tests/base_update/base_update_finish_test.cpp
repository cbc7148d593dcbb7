// What a finished base update tells the user and leaves behind: ignored
// files the new base tracks were moved aside, and where to; a submodule
// both sides moved holds the side the user kept, which is theirs to keep
// (no tool writes it), and its diffs show both commits.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/blocked_files.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempEnv;
using ::testing::HasSubstr;

// Runs whole base updates on a device whose origin is a bare repository served over HTTP, and
// reads the outcome from the update's stored phase and activity, the device's bare repository and
// the session's worktree. A test first lets the session and the upstream main drift apart, then
// starts and runs the update and waits for the phase it should reach. The submodule tests share
// BlockedSubmodule, whose constructor returns once the update is blocked; from there they resume
// it with a side, try the tools on it or read its diffs.
TEST(BaseUpdateFinish, TheRunNamesTheFolderIgnoredFilesInTheWayWentTo) {
  TempEnv env;
  fs::create_directories(env.root() / "origin");
  auto seed = RepoBuilder::init(env.root() / "seed");
  seed.commit_file("README.md", "hello\n", "first");
  const fs::path origin = env.root() / "origin" / "project.git";
  // The origin is a bare clone because git by default refuses a push to the checked-out branch of
  // a repository with a worktree, and main is pushed to later.
  run_git(env.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
  GitHttpServer server(GitHttpServerOptions{env.root() / "origin"});
  DeviceApp a(env.root() / "device-a", server.url("project.git"), env.home_dir());
  a.sid = create_session_with_worktree(a, kSessionId);

  // Saved in a checkpoint before .env is written, so that git ignores that file: it exists in the
  // worktree but in no commit of the session.
  write_file(a.worktree() / ".gitignore", ".env\n");
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = a.worktree();
  request.session_id = kSessionId;
  request.title = "ignore .env";
  ASSERT_TRUE(substrate::checkpoint::substrate_create_checkpoint(request));
  // The user's own content, with no copy in git: overwriting it with the base's file would lose
  // it.
  write_file(a.worktree() / ".env", "SECRET=mine\n");
  (void)substrate::testing::push_onto_main(origin.string(), env.root() / "upstream", {{".env", "SECRET=placeholder\n"}},
                                           "the base tracks .env");

  ASSERT_TRUE(start_session_base_update(a.state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a.state, kSessionId));
  // The phase is waited for, and the wait gives back the phase it ended on, so a failure shows
  // where the update stopped.
  ASSERT_EQ(a.wait_for_phase("completed"), "completed");

  const auto state = get_session_base_update_state(a.state, kSessionId);
  const auto* folder = state.phase.find("recoveryFolder");
  // find gives a null pointer for an absent key, so this has to hold before the folder is read
  // below.
  ASSERT_NE(folder, nullptr);
  // The two contents differ on purpose: the user's is found in the recovery folder and the base's
  // in the worktree, so neither was lost or mixed up.
  EXPECT_EQ(read_file(fs::path(folder->as_string()) / ".env"), "SECRET=mine\n");
  EXPECT_EQ(read_file(a.worktree() / ".env"), "SECRET=placeholder\n");
  EXPECT_EQ(state.activity.back().summary,
            "Ignored files in the way of the new base's files were moved to " + folder->as_string());
}

// A project with the submodule vendor/lib, which the session moves (a
// nested repository whose HEAD is another commit, saved in a checkpoint)
// and the base moves too, or removes: the update, run, stops on it.
class BlockedSubmodule {
 public:
  // Commit ids that no repository here holds. A submodule entry records just an id, and git does
  // not ask for the commit behind it, so two easily told apart values will do.
  static constexpr std::string_view kBefore = "1111111111111111111111111111111111111111";
  static constexpr std::string_view kOnBase = "2222222222222222222222222222222222222222";

  // Builds the whole situation up to the blocked update. It throws when a step fails, because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit BlockedSubmodule(bool base_removes) {
    fs::create_directories(env.root() / "origin");
    auto seed = RepoBuilder::init(env.root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    // 160000 is git's mode for a submodule entry. --cacheinfo puts it straight into the index, so
    // nothing has to be checked out at vendor/lib.
    seed.git({"update-index", "--add", "--cacheinfo", fmt::format("160000,{},vendor/lib", kBefore)});
    seed.git({"commit", "-q", "-m", "a submodule"});
    const fs::path origin = env.root() / "origin" / "project.git";
    run_git(env.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
    server = std::make_unique<GitHttpServer>(GitHttpServerOptions{env.root() / "origin"});
    a = std::make_unique<DeviceApp>(env.root() / "device-a", server->url("project.git"), env.home_dir());
    a->sid = create_session_with_worktree(*a, kSessionId);
    // Read before the fetch below moves main, since afterwards the branch no longer tells where
    // the session began.
    old_base = git_in(a->bare, {"rev-parse", "refs/heads/main"});

    nested.emplace(RepoBuilder::init(a->worktree() / "vendor" / "lib"));
    // The session's side of the conflict: a real commit in the nested repository, whose HEAD the
    // checkpoint then records for vendor/lib.
    in_session = nested->commit_file("lib.txt", "lib\n", "lib work");
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = a->worktree();
    request.session_id = kSessionId;
    request.title = "bump lib";
    const auto saved = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!saved) throw std::runtime_error(saved.error().display());
    up.emplace(RepoBuilder::clone(origin.string(), env.root() / "upstream"));
    if (base_removes) {
      // --cached drops the entry from the index alone, which is what the next commit records.
      up->git({"rm", "-q", "--cached", "vendor/lib"});
    } else {
      up->git({"update-index", "--add", "--cacheinfo", fmt::format("160000,{},vendor/lib", kOnBase)});
    }
    up->git({"commit", "-q", "-m", "the base moves the submodule"});
    up->git({"push", "-q", "origin", "main"});
    // This device has taken in the base's move.
    git_in(a->bare, {"fetch", "--quiet", "origin"});
    // The fetch fills the remote-tracking ref, so main is moved to the same commit by hand.
    git_in(a->bare, {"update-ref", "refs/heads/main", git_in(a->bare, {"rev-parse", "refs/remotes/origin/main"})});

    // Taken after the checkpoint and before the update. It still names kBefore, as a test asserts:
    // saving a checkpoint leaves the worktree's index as it was.
    index_before = run_git(a->worktree(), {"ls-files", "--stage", "--", "vendor/lib"});
    // The steps run left to right and stop at the first failure: start, run, then the wait for
    // "blocked".
    if (!start_session_base_update(a->state, kSessionId) || !run_session_base_update(a->state, kSessionId) ||
        a->wait_for_phase("blocked") != "blocked") {
      throw std::runtime_error("the update did not stop on the submodule");
    }
  }

  // A program at `name` that leaves `ran` behind when it is started.
  fs::path program(std::string_view name) {
    const fs::path at = env.root() / name;
    write_file(at, fmt::format("#!/bin/sh\ntouch '{}'\n", ran.string()));
    // The execute bit is needed: a program that could not start would leave no trace either, and
    // its absence would prove nothing.
    fs::permissions(at, fs::perms::owner_all);
    return at;
  }

  // First, because ran is derived from it and members are destroyed in reverse: the folder
  // outlives the server, the device and the repositories in it.
  TempEnv env;
  std::unique_ptr<GitHttpServer> server;
  std::unique_ptr<DeviceApp> a;
  // Optional because these two are made by init and clone in the constructor's body, after the
  // device and the pushed origin exist.
  std::optional<RepoBuilder> nested, up;
  std::string old_base, in_session, index_before;
  fs::path ran = env.root() / "a-program-ran";
};

// A submodule the session and the base both moved: the run stops on it with
// its three entries readable, and the side the user keeps is what the
// rewritten line, the worktree and its index hold.
TEST(BaseUpdateFinish, ASubmoduleBothSidesMovedIsSettledByTheSideTheUserKeeps) {
  const std::string before(BlockedSubmodule::kBefore);
  const std::string on_base(BlockedSubmodule::kOnBase);
  struct Case {
    const char* name;
    bool base_removes;
    ResolutionChoice choice;
  };
  // Both kinds of base change with both choices; ours is the session's side, theirs the base's.
  // Each case builds its own project, since a completed update cannot be settled a second time.
  for (const Case& c : {Case{"the base's bump kept", false, ResolutionChoice::theirs},
                        Case{"the session's bump kept", false, ResolutionChoice::ours},
                        Case{"the session's bump kept over the base's removal", true, ResolutionChoice::ours},
                        Case{"the base's removal kept", true, ResolutionChoice::theirs}}) {
    SCOPED_TRACE(c.name);
    BlockedSubmodule project(c.base_removes);
    DeviceApp& a = *project.a;
    const std::string& in_session = project.in_session;
    ASSERT_EQ(project.index_before, "160000 " + before + " 0\tvendor/lib\n");
    const auto blocked = get_session_base_update_state(a.state, kSessionId);
    const auto& owned = blocked.phase.find("ownedFiles")->as_array();
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].find("path")->as_string(), "vendor/lib");
    // A submodule has no text of its own, so its entry is shown the way git's diffs write it,
    // "Subproject commit" and the id.
    EXPECT_EQ(owned[0].find("baseText")->as_string(), "Subproject commit " + before + "\n");
    EXPECT_EQ(owned[0].find("oursText")->as_string(), "Subproject commit " + in_session + "\n");
    if (c.base_removes) {
      // A removed entry is null and not an empty string, so that it cannot be taken for an empty
      // file.
      EXPECT_TRUE(owned[0].find("theirsText")->is_null());
    } else {
      EXPECT_EQ(owned[0].find("theirsText")->as_string(), "Subproject commit " + on_base + "\n");
    }

    ResumePayload resume;
    resume.session_id = kSessionId;
    // A commit of another repository takes no written text.
    resume.resolutions = {{"vendor/lib", ResolutionChoice::merged, "Subproject commit " + before + "\n"}};
    auto typed = resume_session_base_update(a.state, resume);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(),
              "vendor/lib is a submodule: keep the session's or the base's entry, it takes no written content");
    // The refused resume changes nothing: the update is still blocked, and the same payload with a
    // valid choice is accepted next.
    EXPECT_EQ(get_session_base_update_state(a.state, kSessionId).phase.find("phase")->as_string(), "blocked");
    resume.resolutions = {{"vendor/lib", c.choice, {}}};
    auto resumed = resume_session_base_update(a.state, resume);
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_EQ(a.wait_for_phase("completed"), "completed");

    const std::string tip = git_in(a.bare, {"rev-parse", substrate::line_ref_name(a.sid, a.sid)});
    // The tip's parent is the head of the upstream clone, so the session's checkpoint now sits
    // directly on the new base.
    EXPECT_EQ(git_in(a.bare, {"rev-parse", tip + "^"}), project.up->rev("HEAD"));
    // The worktree has moved to the rewritten commit as well. run_git keeps git's line end, which
    // git_in does not, hence the added "\n".
    EXPECT_EQ(run_git(a.worktree(), {"rev-parse", "HEAD"}), tip + "\n");
    // The commit and the index are read separately, because either could name the kept side while
    // the other does not.
    const std::string listed = git_in(a.bare, {"ls-tree", tip, "vendor/"});
    const std::string index = run_git(a.worktree(), {"ls-files", "--stage", "--", "vendor/lib"});
    // The index names the kept commit whichever side it came from, as git
    // records a submodule it settled.
    if (c.choice == ResolutionChoice::ours) {
      EXPECT_EQ(listed, "160000 commit " + in_session + "\tvendor/lib");
      EXPECT_EQ(index, "160000 " + in_session + " 0\tvendor/lib\n");
    } else if (c.base_removes) {
      // With the removal kept, the entry is gone from both, and git prints nothing for it.
      EXPECT_EQ(listed, "");
      EXPECT_EQ(index, "");
    } else {
      EXPECT_EQ(listed, "160000 commit " + on_base + "\tvendor/lib");
      EXPECT_EQ(index, "160000 " + on_base + " 0\tvendor/lib\n");
    }
    // The submodule's own checkout is the user's: left where it was.
    EXPECT_EQ(project.nested->rev("HEAD"), in_session);
    // The file stays even where the base's removal was kept: settling the entry does not delete
    // the checkout.
    EXPECT_EQ(read_file(a.worktree() / "vendor" / "lib" / "lib.txt"), "lib\n");
  }
}

// Nothing written for a submodule can settle it: the merge tool and the
// resolver agent refuse it before they start, and the user keeps a side.
TEST(BaseUpdateFinish, TheMergeToolAndTheAgentRefuseABlockedSubmodule) {
  BlockedSubmodule project(false);
  DeviceApp& a = *project.a;
  // A merge tool is configured, and an agent below, both as programs that can run, so that the
  // refusals come from the submodule and not from a tool that was not set up.
  auto config = a.state.settings()->current();
  config.merge_tool.linux = project.program("merge-tool.sh").string();
  a.state.publish_settings(config);
  auto db = a.state.db().get().value();
  const std::string agent = project.program("agent.sh").string();
  const db::Param params[] = {db::Param(agent)};
  ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                    "updated_at) VALUES ('resolver', 'Resolver', 'claude-code', ?1, 'now', 'now')",
                                params));
  // Ties the session to the agent just added, so that the conflict prompt has an agent to go to.
  a.sessions->update_session(kSessionId, [](db::SessionRecord& r) { r.agent_config_id = "resolver"; });

  auto tool = launch_base_update_merge_tool(a.state, kSessionId, "vendor/lib", std::nullopt);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().text(),
            "vendor/lib is a submodule: keep the session's or the base's entry, a merge tool has nothing to write for "
            "it");
  auto sent = send_base_update_conflict_prompt_to_agent(a.state, kSessionId);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            "vendor/lib is a submodule: keep the session's or the base's entry, the agent has nothing to write for it "
            "- resolve this checkpoint's files by hand or with your merge tool.");
  // Both programs would touch this one file, so a single check covers the two.
  EXPECT_FALSE(fs::exists(project.ran));
  const auto state = get_session_base_update_state(a.state, kSessionId);
  EXPECT_EQ(state.phase.find("phase")->as_string(), "blocked");
  // The field may be absent or null; either way no agent is marked as working on the conflict.
  EXPECT_TRUE(state.phase.find("agentActiveFor") == nullptr || state.phase.find("agentActiveFor")->is_null());

  ResumePayload resume;
  resume.session_id = kSessionId;
  resume.resolutions = {{"vendor/lib", ResolutionChoice::ours, {}}};
  // The refusals left the update resumable: choosing a side still completes it.
  auto resumed = resume_session_base_update(a.state, resume);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(a.wait_for_phase("completed"), "completed");
}

// The diffs of a blocked submodule read the session's side as git shows
// it, from the commit the session records, though its folder is checked out.
TEST(BaseUpdateFinish, TheBaseMergeDiffsOfABlockedSubmoduleShowTheSessionsCommit) {
  BlockedSubmodule project(false);
  DeviceApp& a = *project.a;
  auto db = a.state.db().get().value();
  ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                    "updated_at) VALUES ('agent', 'Agent', 'claude-code', 'claude', 'now', 'now')",
                                {}));
  // A copy of the session's state, given the agent added above and written as a database row; the
  // base tip is then stored for the same session id.
  auto record = *a.sessions->get_session_state(kSessionId);
  record.agent_config_id = "agent";
  auto row = db::insert_session_row(db, record);
  ASSERT_TRUE(row) << row.error().display();
  // The base from before the upstream commit, kept by the constructor, because main already points
  // past it.
  auto stamped = db::write_session_upstream_base_tip(db, kSessionId, project.old_base);
  ASSERT_TRUE(stamped) << stamped.error().display();

  auto diffs = get_session_base_merge_file_diffs(a.state, kSessionId, "vendor/lib");
  ASSERT_TRUE(diffs) << diffs.error().display();
  // Two layers are checked: the call succeeded, and its result is not empty. The next lines read
  // through both.
  ASSERT_TRUE(*diffs);
  const std::string ours = json::to_string((*diffs)->base_ours_diff);
  const std::string theirs = json::to_string((*diffs)->base_theirs_diff);
  // The session's diff goes from the old commit to its own, so it names both ids; the base's is
  // checked for the commit the upstream moved to.
  EXPECT_THAT(ours, HasSubstr(project.in_session));
  EXPECT_THAT(ours, HasSubstr(std::string(BlockedSubmodule::kBefore)));
  EXPECT_THAT(theirs, HasSubstr(std::string(BlockedSubmodule::kOnBase)));
}

}  // namespace
}  // namespace quaverlin::base_update::testing

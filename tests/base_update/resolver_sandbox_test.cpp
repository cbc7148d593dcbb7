// The resolver agent of a sandboxed session works in the session's sandbox:
// what it finds of the user's home never reaches the rewritten checkpoint.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/resolver_sandbox.hpp"
#include "db/sessions.hpp"
#include "sandbox/launch.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "terminal_commands/agent_sandbox.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempEnv;

// Takes a real conflict in README.md through a base update with a scripted resolver agent that
// tries to copy this key out of the user's home, then looks for the key in the rewritten
// checkpoint. The fixture prepares origin, device, session and conflict; the test installs the
// sandbox, sets the session's flag, runs the update until it blocks and hands the conflict to the
// agent. The flag and the agent have to be in place before that hand-over.
constexpr std::string_view kSecret = "SECRET-KEY-7f3a9c";

// The application's sandbox, handed to the base update as start-up does.
struct InstalledSandbox {
  InstalledSandbox() {
    set_resolver_sandbox({terminal_commands::wrap_in_sandbox, terminal_commands::unregister_sandbox_session});
  }
  // The sandbox is set by a free function and not on a device, so it is cleared here, also when an
  // ASSERT leaves the test early.
  ~InstalledSandbox() { set_resolver_sandbox({}); }
};

// The parameter is whether the session is sandboxed. Construction ends with the conflict in place
// but no update started.
class SandboxedResolver : public ::testing::TestWithParam<bool> {
 protected:
  SandboxedResolver() {
    env_.env().set("HOME", user_home().string());
    env_.env().set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) env_.env().set(name, std::nullopt);
    write_file(user_home() / ".ssh" / "id_test", std::string(kSecret) + "\n");
    auto seed = RepoBuilder::init(env_.root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    const fs::path origin = env_.root() / "origin" / "project.git";
    fs::create_directories(origin.parent_path());
    run_git(env_.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
    server_ = std::make_unique<GitHttpServer>(GitHttpServerOptions{env_.root() / "origin"});
    device_ = std::make_unique<DeviceApp>(env_.root() / "device", server_->url("project.git"), env_.home_dir());
    device_->sid = create_session_with_worktree(*device_, kSessionId);
    device_->state.publish_data_dir(device_->data);

    // The session's checkpoint and the base both change README.md.
    write_file(device_->worktree() / "README.md", "mine\n");
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = device_->worktree();
    request.session_id = kSessionId;
    request.title = "edit readme";
    // Fatal gtest assertions cannot be used in a constructor, so a failed checkpoint throws, which
    // gtest reports as a failure of the test.
    if (auto row = substrate::checkpoint::substrate_create_checkpoint(request); !row) {
      throw std::runtime_error(row.error().display());
    }
    substrate::testing::push_onto_main(origin.string(), env_.root() / "upstream", {{"README.md", "theirs\n"}},
                                       "upstream work");
    git_in(device_->bare, {"fetch", "--quiet", "origin"});
    // The fetch brings the new commit in as origin/main; the device's own main is then moved to it
    // by hand, so that the base differs from the one the checkpoint was made on.
    git_in(device_->bare,
           {"update-ref", "refs/heads/main", git_in(device_->bare, {"rev-parse", "refs/remotes/origin/main"})});
  }

  [[nodiscard]] fs::path user_home() const { return env_.root() / "user-home"; }

  // The session's agent: a script, in a folder of its own, that writes
  // what it can read of the key into the conflicted file, markers gone.
  void use_agent_that_copies_the_key() {
    // The script takes its folder from a line of the prompt on its standard input, so the sed
    // pattern must match the prompt's wording. Where the key cannot be read it writes "resolved
    // with unseen", still a text without markers, so the update can complete in both cases.
    use_resolver_agent(*device_, env_.root() / "agent" / "fake-agent.sh",
                       fmt::format("dir=$(sed -n 's/^- Work only in this temporary resolver workspace: //p')\n"
                                   "key=$(cat '{}' 2>/dev/null || echo unseen)\n"
                                   "printf 'resolved with %s\\n' \"$key\" > \"$dir/README.md\"\n",
                                   (user_home() / ".ssh" / "id_test").string()));
  }

  // Declared first and so destroyed last: the server and the device work in folders under its
  // root.
  TempEnv env_;
  std::unique_ptr<GitHttpServer> server_;
  std::unique_ptr<DeviceApp> device_;
};

// Unconfined (a session not sandboxed) the same agent reads the key: the
// sandboxed case is not passing for want of a secret to find.
TEST_P(SandboxedResolver, TheAgentOfASandboxedSessionCannotReadTheUsersHome) {
  const bool sandboxed = GetParam();
  // Only the sandboxed case needs namespaces; the unconfined one runs on every machine.
  if (sandboxed && !sandbox::current_sandbox_capability().available) {
    GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  }
  const InstalledSandbox installed;
  use_agent_that_copies_the_key();
  device_->sessions->update_session(kSessionId, [&](db::SessionRecord& r) { r.sandboxed = sandboxed; });
  ASSERT_TRUE(start_session_base_update(device_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(device_->state, kSessionId));
  ASSERT_EQ(device_->wait_for_phase("blocked"), "blocked");
  auto sent = send_base_update_conflict_prompt_to_agent(device_->state, kSessionId);
  ASSERT_TRUE(sent) << sent.error().display();
  // The call's own success was checked above; this is the bool it answered with.
  ASSERT_TRUE(*sent);

  const std::string reached = device_->wait_for_phase("completed");
  // The activity entries are reported before the assertion below ends the test, since they tell
  // where the update stopped.
  if (reached != "completed") {
    for (const auto& entry : get_session_base_update_state(device_->state, kSessionId).activity) {
      ADD_FAILURE() << entry.summary;
    }
  }
  ASSERT_EQ(reached, "completed");
  const std::string tip = git_in(device_->bare, {"rev-parse", substrate::line_ref_name(device_->sid, device_->sid)});
  const std::string readme = git_in(device_->bare, {"show", tip + ":README.md"});
  // Shows that the agent's text is what was committed. Without it, a README.md taken from either
  // side would also lack the key and pass the sandboxed check.
  EXPECT_TRUE(readme.starts_with("resolved with ")) << readme;
  if (sandboxed) {
    EXPECT_EQ(readme.find(kSecret), std::string::npos) << readme;
  } else {
    EXPECT_NE(readme.find(kSecret), std::string::npos) << readme;
  }
}

INSTANTIATE_TEST_SUITE_P(Session, SandboxedResolver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Sandboxed" : "Unconfined");
                         });

}  // namespace
}  // namespace quaverlin::base_update::testing

#include "skills/skill_commands.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "db/projects.hpp"
#include "environment/copied_files.hpp"
#include "projects/clone_transfer.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "records/record.hpp"
#include "session_registry/post_create.hpp"
#include "settings/config_file.hpp"
#include "skills/skills_runner.hpp"
#include "skills_tool/skills_tool.hpp"
#include "platform/process.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/skills_tool_install.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::skills {
namespace {

using testing::AgentFixture;
using testing::read_text;
using testing::write_text;

// A fake Node.js that logs its folder, arguments and the variables the tool
// sees, then answers like the tool.
void fake_node(AgentFixture& fx, std::string_view exit_code = "0", std::string_view stderr_text = "") {
  const auto file = fx.bin_dir() / "node";
  write_text(file, fmt::format(R"(#!/bin/sh
{{ printf 'cwd=%s\n' "$PWD"; for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'NO_COLOR=%s\nDISABLE_TELEMETRY=%s\n' "$NO_COLOR" "$DISABLE_TELEMETRY"; }} >> "$(dirname "$0")/node.log"
printf '\033[32mInstalled\033[0m \033]0;title\007ok\n'
printf '%s' '{}' >&2
exit {}
)", stderr_text, exit_code));
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// npx, which a Node.js install may or may not bring; the tool never needs it.
void fake_npx(AgentFixture& fx) {
  const auto file = fx.bin_dir() / "npx";
  write_text(file, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

using testing::ToolInstall;

// Git's own configuration is set aside before the fixture's home folder is.
struct GitIsolated {
  GitIsolated() { testing::isolate_git_configuration(); }
};

struct SkillsFixture : GitIsolated, AgentFixture {
  SkillsFixture()
      : path("PATH", bin_dir().string() + ":/usr/bin:/bin"),
        tool_dir(home() / "tool"),
        tool("QUAVERLIN_SKILLS_TOOL_DIR", tool_dir.string()) {
    std::filesystem::create_directories(bin_dir());
    testing::lay_skills_tool(tool_dir, {});
    project_dir = home() / "projects" / "app";
    testing::RepoBuilder::init(project_dir);
    auto db = state().db().get();
    local_id = db::insert_project_row(*db, db::CreateProject{"app", project_dir.string()})->id;
    // What project creation does for a project made here.
    EXPECT_TRUE(session_registry::allow_project_code_for_created_project(*db, local_id));
    db::CreateProject cloned{"cloned", project_dir.string()};
    cloned.source = "cloned";
    cloned.clone_url = "https://example.invalid/app.git";
    cloned_id = db::insert_project_row(*db, cloned)->id;
  }
  std::string log() { return read_text(bin_dir() / "node.log"); }
  [[nodiscard]] std::string script_arg() const {
    return "arg=" + (tool_dir / "node_modules" / "skills" / "bin" / "cli.mjs").string() + "\n";
  }
  testing::ScopedEnv path;
  std::filesystem::path tool_dir;
  testing::ScopedEnv tool;
  std::filesystem::path project_dir;
  std::string local_id;
  std::string cloned_id;
};

TEST(SkillCommands, InstallRunsThePinnedToolInTheProjectWithItsEnvironmentAndAnnounces) {
  SkillsFixture fx;
  fake_node(fx);
  auto output = install_skill(fx.state(), fx.local_id, "owner/repo", "my skill & more|^<%>", false);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(*output, "Installed ok\n");
  EXPECT_EQ(fx.log(), "cwd=" + fx.project_dir.string() + "\n" + fx.script_arg() +
                          "arg=add\narg=owner/repo\narg=-s\narg=my skill & more|^<%>\n"
                          "arg=-a\narg=*\narg=-y\nNO_COLOR=1\nDISABLE_TELEMETRY=\n");
  auto events = fx.events(1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{
                           "skills:changed", R"({"project_id":")" + fx.local_id + R"(","global":false})"}));
}

struct ScopedRun {
  std::string name;
  bool remove = false;
  bool global = false;
  std::string args;  // the tool's, after its script
};

void PrintTo(const ScopedRun& run, std::ostream* out) { *out << run.name; }

class SkillScopes : public ::testing::TestWithParam<ScopedRun> {};

// Each run names its scope: left to itself the tool picks one (the global
// skills for a project without any), and it refuses "-a *" on remove.
TEST_P(SkillScopes, RunInTheScopeAskedFor) {
  SkillsFixture fx;
  fake_node(fx);
  const auto& run = GetParam();
  const std::string project = run.global ? "" : fx.local_id;
  auto output = run.remove ? remove_skill(fx.state(), project, "x", run.global)
                           : update_skills(fx.state(), project, run.global);
  ASSERT_TRUE(output) << output.error().display();
  const auto cwd = run.global ? fx.home() : fx.project_dir;
  EXPECT_EQ(fx.log(), "cwd=" + cwd.string() + "\n" + fx.script_arg() + run.args + "NO_COLOR=1\nDISABLE_TELEMETRY=\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SkillScopes,
    ::testing::Values(ScopedRun{"ProjectUpdate", false, false, "arg=update\narg=-y\narg=--project\n"},
                      ScopedRun{"GlobalUpdate", false, true, "arg=update\narg=-y\narg=--global\n"},
                      ScopedRun{"ProjectRemove", true, false, "arg=remove\narg=x\narg=-y\n"},
                      ScopedRun{"GlobalRemove", true, true, "arg=remove\narg=x\narg=-y\narg=--global\n"}),
    [](const ::testing::TestParamInfo<ScopedRun>& info) { return info.param.name; });

// The tool says most of what went wrong on standard output: any exit but 0
// is a failure, and nothing is announced.
TEST(SkillCommands, AnyFailedRunIsReportedWithoutAnEvent) {
  SkillsFixture fx;
  for (const auto& [stderr_text, message] : std::vector<std::pair<std::string, std::string>>{
           {"\033[31mboom\033[0m\n", "npx skills failed: boom"}, {"", "npx skills failed: Installed ok"}}) {
    fake_node(fx, "1", stderr_text);
    for (const auto& result : {install_skill(fx.state(), fx.local_id, "o/r", "x", false),
                               update_skills(fx.state(), "", true), check_skill_updates(fx.state(), "")}) {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().text(), message);
    }
  }
  EXPECT_TRUE(fx.events(0).empty());
  EXPECT_EQ(remove_skill(fx.state(), "nope", "x", false).error().text(), "Project not found: nope");
}

// A project whose folder is its repository without a work tree (the bare
// clone the program makes) has no folder a session reads skills from: its
// skill commands are refused, saying what to do instead, and the tool never
// runs. The user's own skills are still theirs to change from there.
TEST(SkillCommands, AProjectWithoutAWorkTreeRefusesProjectSkillsAndSaysWhatToDo) {
  SkillsFixture fx;
  fake_node(fx);
  const auto bare = fx.home() / "projects" / "bare.git";
  testing::RepoBuilder::init_bare(bare);
  auto db = fx.state().db().get();
  const auto id = db::insert_project_row(*db, db::CreateProject{"bare", bare.string()})->id;
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, id));
  for (const auto& result : {install_skill(fx.state(), id, "o/r", "x", false), remove_skill(fx.state(), id, "x", false),
                             update_skills(fx.state(), id, false)}) {
    ASSERT_FALSE(result) << *result;
    EXPECT_NE(result.error().text().find(bare.string() + ": it is the project's repository without a work tree"),
              std::string::npos)
        << result.error().text();
    EXPECT_NE(result.error().text().find("commit the skills-lock.json"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  EXPECT_TRUE(fx.events(0).empty());
  EXPECT_TRUE(install_skill(fx.state(), id, "o/r", "x", true));
}

// Names the tool reads as "every skill" or as options are never handed to
// it, by either command; nor is a source it reads as an option. A registry's
// answer fills the install form.
TEST(SkillCommands, InstallAndRemoveRefuseNamesTheToolReadsAsMore) {
  SkillsFixture fx;
  fake_node(fx);
  for (const std::string name : {"*", "--all", "-a", "--global", "-", ""}) {
    for (const bool global : {false, true}) {
      for (const auto& refused : {remove_skill(fx.state(), fx.local_id, name, global),
                                  install_skill(fx.state(), fx.local_id, "owner/repo", name, global)}) {
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text(), fmt::format("Invalid skill name {:?}", name));
        EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
      }
    }
  }
  for (const std::string source : {"-g", "--global", ""}) {
    auto refused = install_skill(fx.state(), fx.local_id, source, "x", false);
    ASSERT_FALSE(refused) << source;
    EXPECT_EQ(refused.error().text(),
              fmt::format("Invalid skill source {:?}: the skills tool would read it as an option", source));
  }
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  EXPECT_TRUE(fx.events(0).empty());
  // A name that only holds those characters elsewhere is the tool's to judge.
  EXPECT_TRUE(install_skill(fx.state(), fx.local_id, "owner/repo", "a-*", false));
}

// A fake of the pinned tool's "check", which is its "update": it rewrites the
// lock file of its scope for what changed upstream, installs into the folder
// it runs in and the home folder, and notes a source it could not reach.
void fake_updating_node(AgentFixture& fx) {
  const auto file = fx.bin_dir() / "node";
  write_text(file, R"(#!/bin/sh
{ printf 'cwd=%s\n' "$PWD"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; printf 'HOME=%s\n' "$HOME"; } >> "$(dirname "$0")/node.log"
if [ -n "$XDG_STATE_HOME" ]; then global="$XDG_STATE_HOME/skills/.skill-lock.json"; else global="$HOME/.agents/.skill-lock.json"; fi
case " $* " in
  *" --global "*) lock=$global ;;
  *" --project "*) lock=$PWD/skills-lock.json ;;
  *) if [ -f skills-lock.json ]; then lock=$PWD/skills-lock.json; else lock=$global; fi ;;
esac
[ -f "$lock" ] && sed 's/"old"/"new"/g' "$lock" > "$lock.next" && mv "$lock.next" "$lock"
mkdir -p "$PWD/.agents/skills/foo" "$HOME/.agents/skills/foo"
printf 'Updating foo\342\200\246\n  \342\234\223 Updated foo\n  \033[2m\342\234\227 Failed to check skills from o/gone\033[0m\n'
)");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// A cloned project's folder is its bare repository: its skills are those of
// the lock file committed on its development branch, which every session
// installs from, for the list and the check alike. One that cannot be read
// is no "nothing to update".
TEST(SkillCommands, ACloneListsAndChecksTheLockFileCommittedOnItsBranch) {
  SkillsFixture fx;
  fake_updating_node(fx);
  const std::string text =
      R"({"version":1,"skills":{"foo":{"source":"o/r","sourceType":"github","computedHash":"old"},)"
      R"("bar":{"source":"o/r","sourceType":"github","computedHash":"same"}}})";
  auto upstream = testing::RepoBuilder::init(fx.home() / "upstream");
  upstream.commit_file("skills-lock.json", text, "skills");
  const auto clone = fx.home() / "projects" / "clone.git";
  ASSERT_TRUE(projects::clone_bare_into_place({.url = upstream.path().string(), .target = clone}));
  // Other branches hold other lock files.
  upstream.branch("other");
  upstream.checkout("other");
  upstream.commit_file("skills-lock.json", R"({"version":1,"skills":{"elsewhere":{}}})", "other skills");
  upstream.git({"push", "-q", clone.string(), "other"});
  auto db = fx.state().db().get();
  const auto id = db::insert_project_row(*db, db::CreateProject{"clone", clone.string()})->id;
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, id));

  auto listed = list_installed_skills(fx.state(), id);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ(listed->at(0).name, "bar");
  EXPECT_EQ(listed->at(1).name, "foo");
  EXPECT_EQ(listed->at(1).source, "o/r");
  auto report = check_skill_updates(fx.state(), id);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, "1 skill update(s) available:\n  foo\n\u2717 Failed to check skills from o/gone\n");
  EXPECT_FALSE(std::filesystem::exists(clone / "skills-lock.json"));
  EXPECT_FALSE(std::filesystem::exists(clone / ".agents"));

  // A lock file past the size any lock file has is not read from the branch.
  upstream.checkout("main");
  upstream.commit_file("skills-lock.json", std::string(9 * 1024 * 1024, ' '), "huge");
  upstream.git({"push", "-q", clone.string(), "main:refs/remotes/origin/main"});
  upstream.git({"push", "-q", clone.string(), "main"});
  EXPECT_TRUE(list_installed_skills(fx.state(), id)->empty());
  auto refused = check_skill_updates(fx.state(), id);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_TRUE(refused.error().text().starts_with("The skills-lock.json of branch \"main\" in " + clone.string() +
                                                 " cannot be read: "))
      << refused.error().text();
}

// The check runs on a scratch copy of the lock file with a scratch home: what
// the tool changed there is the report, and the user's folders stay as they were.
TEST(SkillCommands, CheckReportsWhatTheToolWouldUpdateAndChangesNothingOfTheUsers) {
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    SkillsFixture fx;
    fake_updating_node(fx);
    testing::ScopedEnv state_home("XDG_STATE_HOME", (fx.home() / "state").string());
    const auto scratch_base = fx.home() / "tmp";
    std::filesystem::create_directories(scratch_base);
    testing::ScopedEnv tmp("TMPDIR", scratch_base.string());
    const auto lock =
        global ? fx.home() / "state" / "skills" / ".skill-lock.json" : fx.project_dir / "skills-lock.json";
    const std::string text =
        R"({"version":3,"skills":{"bar":{"source":"o/r","sourceType":"github","computedHash":"same"},)"
        R"("foo":{"source":"o/r","sourceType":"github","computedHash":"old"},)"
        R"("loc":{"source":"./x","sourceType":"local","computedHash":"old"}}})";
    write_text(lock, text);

    auto report = check_skill_updates(fx.state(), global ? "" : fx.local_id);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, "1 skill update(s) available:\n  foo\n\u2717 Failed to check skills from o/gone\n");
    EXPECT_EQ(read_text(lock), text);
    EXPECT_FALSE(std::filesystem::exists(fx.project_dir / ".agents"));
    EXPECT_FALSE(std::filesystem::exists(fx.home() / ".agents"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch_base));
    const std::string log = fx.log();
    EXPECT_NE(log.find(fx.script_arg() + "arg=update\narg=" + (global ? "--global" : "--project") + "\narg=-y\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("HOME=" + fx.home().string() + "\n"), std::string::npos) << log;
    EXPECT_TRUE(fx.events(0).empty());
  }
}

TEST(SkillCommands, ACloneAsksForConsentAndChangedProjectCommandsAskAgain) {
  SkillsFixture fx;
  fake_node(fx);
  auto refused = update_skills(fx.state(), fx.cloned_id, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("allow_environment_commands"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  auto db = fx.state().db().get();
  auto config = projects::load_project_config_or_default(fx.project_dir);
  ASSERT_TRUE(session_registry::set_project_code_consent(*db, fx.cloned_id, *config, true));
  EXPECT_TRUE(update_skills(fx.state(), fx.cloned_id, false));
  write_text(fx.project_dir / ".zorv" / "project.yaml",
             "version: 1\ncommands:\n  - name: setup\n    command: ./setup.sh\n    type: init\n");
  EXPECT_FALSE(update_skills(fx.state(), fx.cloned_id, false));
  // Global work never needs the project's consent.
  EXPECT_TRUE(update_skills(fx.state(), fx.cloned_id, true));
}

TEST(SkillCommands, LockFilesAreListedByNameAndMalformedOnesListNothing) {
  SkillsFixture fx;
  write_text(fx.project_dir / "skills-lock.json",
             R"({"version":1,"skills":{"beta":{"source":"o/r"},"Alpha":{"sourceUrl":"u","extra":1},"alpha":{}}})");
  auto skills = list_installed_skills(fx.state(), fx.local_id);
  ASSERT_EQ(skills->size(), 3U);
  EXPECT_EQ(skills->at(0).name, "Alpha");
  EXPECT_EQ(skills->at(0).source_url, "u");
  EXPECT_EQ(skills->at(1).name, "alpha");
  EXPECT_EQ(skills->at(2).source, "o/r");
  write_text(fx.project_dir / "skills-lock.json", R"({"skills":{"a":{"sourceUrl":null}}})");
  EXPECT_TRUE(list_installed_skills(fx.state(), fx.local_id)->empty());
  write_text(fx.home() / ".agents" / ".skill-lock.json", R"({"skills":{"g":{}}})");
  EXPECT_EQ(list_global_skills(fx.state()).size(), 1U);
}

// The tool is told to send no usage data unless the user's switch is known
// to be on, as config.yaml holds it when the tool runs.
TEST(SkillsRunner, SendsNoTelemetryUnlessTheSwitchIsKnownToBeOn) {
  struct Case {
    std::string label;
    std::optional<std::string> file;
    bool unreadable_at_start;
    std::string disable_telemetry;
  };
  const std::string broken = "skills_telemetry_enabled: false\nweb_remote: [\n";
  const std::vector<Case> cases{
      {"no config.yaml: switched on by default", std::nullopt, false, ""},
      {"config.yaml did not read at start-up", broken, true, "1"},
      {"config.yaml no longer reads", broken, false, "1"},
      {"switched off by hand in config.yaml", std::string("skills_telemetry_enabled: false\n"), false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SkillsFixture fx;
    fake_node(fx);
    if (c.file) write_text(settings::get_config_path().value(), *c.file);
    if (c.unreadable_at_start) fx.state().publish_settings(settings::SettingsState::UnreadableFile{"bad"});
    auto ran = run_skills_tool(fx.state(), {"skills", "list"}, fx.project_dir.string(), {});
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_NE(fx.log().find("\nDISABLE_TELEMETRY=" + c.disable_telemetry + "\n"), std::string::npos) << fx.log();
  }
}

TEST(SkillsRunner, TerminalEscapesAreDropped) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"\x1b[32mword\x1b[0m", "word"}, {"\x1b]0;title\x07word", "word"}, {"\x1b(Bx", "(Bx"},
           {"end\x1b", "end"}, {"\x1b]2;t\x1b\\w", "w"}, {"\x1b[1", ""}}) {
    EXPECT_EQ(strip_terminal_escapes(in), out);
  }
}

struct AvailabilityCase {
  std::string name;
  bool node = false;
  bool npx = false;
  bool pinned = true;  // the tool's install is the pinned release
  bool available = false;
};

void PrintTo(const AvailabilityCase& c, std::ostream* out) { *out << c.name; }

class SkillsAvailabilityCases : public ::testing::TestWithParam<AvailabilityCase> {};

// Skills can be managed exactly when the tool can be started: Node.js and
// the checked install, whether npx is there or not. The path given is the
// Node.js found, which the panel names when only the tool is missing.
TEST_P(SkillsAvailabilityCases, FollowWhetherTheToolCanBeStarted) {
  const auto& c = GetParam();
  SkillsFixture fx;
  testing::ScopedEnv path("PATH", fx.bin_dir().string());
  if (c.node) fake_node(fx);
  if (c.npx) fake_npx(fx);
  if (!c.pinned) testing::lay_skills_tool(fx.tool_dir, {.integrity = "sha512-other"});
  auto found = check_skills_available(fx.state(), std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->available, c.available);
  EXPECT_EQ(found->npx_path, c.node ? std::optional((fx.bin_dir() / "node").string()) : std::nullopt);
  // What a run does with the same set-up.
  auto run = update_skills(fx.state(), "", true);
  EXPECT_EQ(run.has_value(), c.available) << (run ? *run : run.error().text());
  if (!c.node && !run) {
    EXPECT_EQ(run.error().text(), "node not found. Install Node.js to manage skills.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installs, SkillsAvailabilityCases,
    ::testing::Values(AvailabilityCase{.name = "Nothing"},
                      AvailabilityCase{.name = "NpxWithoutNode", .npx = true},
                      AvailabilityCase{.name = "NodeWithoutNpx", .node = true, .available = true},
                      AvailabilityCase{.name = "NodeAndNpx", .node = true, .npx = true, .available = true},
                      AvailabilityCase{.name = "NodeWithAnotherRelease", .node = true, .npx = true, .pinned = false}),
    [](const ::testing::TestParamInfo<AvailabilityCase>& info) { return info.param.name; });

// Node.js (without npx) in a version manager's folder, off the program's own
// PATH. node logs what it was started as, its arguments and the variables
// the version managers set, then answers like the tool.
std::filesystem::path lay_managed_node(const std::filesystem::path& bin, const std::filesystem::path& log) {
  std::filesystem::create_directories(bin);
  write_text(bin / "node", fmt::format(R"(#!/bin/sh
{{ printf 'node=%s\n' "$0"; for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'PATH=%s\nNVM_DIR=%s\nNO_COLOR=%s\n' "$PATH" "$NVM_DIR" "$NO_COLOR"; }} >> '{}'
printf 'Installed 1 skill\n'
)",
                                       log.string()));
  std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
  return bin;
}

// nvm: its folder with nvm.sh and the builds, a version picked by .nvmrc.
struct NvmFixture : SkillsFixture {
  NvmFixture()
      : nvm_root(home() / ".nvm"),
        nvm_dir("NVM_DIR", nvm_root.string()),
        own_path("PATH", bin_dir().string()),
        node_bin(lay_managed_node(nvm_root / "versions" / "node" / "v20.11.1" / "bin", home() / "managed.log")) {
    write_text(nvm_root / "nvm.sh", "# nvm\n");
  }
  std::string managed_log() { return read_text(home() / "managed.log"); }
  std::filesystem::path nvm_root;
  testing::ScopedEnv nvm_dir;
  testing::ScopedEnv own_path;  // no Node.js on it
  std::filesystem::path node_bin;
};

// The version managers of the folder a run is for give it Node.js, on its
// PATH as the tool's child processes need it, for a project and for the
// home folder alike.
TEST(SkillsWithVersionManagers, RunsTakeNodeFromTheFoldersNvm) {
  NvmFixture fx;
  write_text(fx.project_dir / ".nvmrc", "20\n");
  write_text(fx.home() / ".nvmrc", "v20.11\n");
  const std::string seen = "PATH=" + fx.node_bin.string() + ":" + fx.bin_dir().string() +
                           "\nNVM_DIR=" + fx.nvm_root.string() + "\nNO_COLOR=1\n";
  const std::string started = "node=" + (fx.node_bin / "node").string() + "\n" + fx.script_arg();

  auto installed = install_skill(fx.state(), fx.local_id, "o/r", "x", false);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(fx.managed_log(),
            started + "arg=add\narg=o/r\narg=-s\narg=x\narg=-a\narg=*\narg=-y\n" + seen);
  std::filesystem::remove(fx.home() / "managed.log");
  auto updated = update_skills(fx.state(), "", true);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(fx.managed_log(), started + "arg=update\narg=-y\narg=--global\n" + seen);
  // The check's scratch folder has no .nvmrc: the project's own picks Node.js.
  std::filesystem::remove(fx.home() / "managed.log");
  auto checked = check_skill_updates(fx.state(), fx.local_id);
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_TRUE(fx.managed_log().starts_with(started + "arg=update\narg=--project\narg=-y\nPATH=" +
                                           fx.node_bin.string() + ":"))
      << fx.managed_log();

  auto project = check_skills_available(fx.state(), fx.local_id);
  ASSERT_TRUE(project);
  EXPECT_TRUE(project->available);
  EXPECT_EQ(project->npx_path, (fx.node_bin / "node").string());
  // Without a project the check is the plain search.
  EXPECT_FALSE(check_skills_available(fx.state(), std::nullopt)->available);
}

// mise evaluates the repository's configuration: it is asked for a project
// whose consent covers the file, never for the home folder or a project
// without that consent.
TEST(SkillsWithVersionManagers, MiseIsAskedOnlyUnderTheProjectsConsent) {
  SkillsFixture fx;
  testing::ScopedEnv own_path("PATH", fx.bin_dir().string());
  const auto mise_bin = lay_managed_node(fx.home() / "mise-node" / "bin", fx.home() / "managed.log");
  write_text(fx.bin_dir() / "mise", fmt::format("#!/bin/sh\nprintf '{{\"PATH\":\"%s\"}}' '{}'\n", mise_bin.string()));
  std::filesystem::permissions(fx.bin_dir() / "mise", std::filesystem::perms::owner_all);
  write_text(fx.project_dir / "mise.toml", "[tools]\nnode = \"20\"\n");

  auto local = check_skills_available(fx.state(), fx.local_id);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->npx_path, (mise_bin / "node").string());
  EXPECT_TRUE(local->available);
  // The same folder under a clone's project, which the user has not allowed.
  auto cloned = check_skills_available(fx.state(), fx.cloned_id);
  ASSERT_TRUE(cloned);
  EXPECT_FALSE(cloned->available);
  EXPECT_EQ(cloned->npx_path, std::nullopt);
  auto home = update_skills(fx.state(), "", true);
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().text(), "node not found. Install Node.js to manage skills.");
  auto project = update_skills(fx.state(), fx.local_id, false);
  ASSERT_TRUE(project) << project.error().display();
  EXPECT_NE(read_text(fx.home() / "managed.log").find("node=" + (mise_bin / "node").string() + "\n"),
            std::string::npos);
}

// The run the session set-up starts takes the environment its caller resolved.
TEST(SkillsToolCheck, TheRunTakesNodeAndTheVariablesOfTheGivenEnvironment) {
  SkillsFixture fx;
  testing::ScopedEnv own_path("PATH", fx.bin_dir().string());
  EXPECT_FALSE(skills_tool::skills_tool_process({"list"}));
  const auto bin = lay_managed_node(fx.home() / "managed" / "bin", fx.home() / "managed.log");
  const std::map<std::string, std::string> tools{{"PATH", "/nowhere:" + bin.string()}, {"NVM_DIR", "/n"}};
  auto spec = skills_tool::skills_tool_process({"list"}, tools);
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->program, (bin / "node").string());
  EXPECT_EQ(spec->env, tools);
}

struct RefusedInstall {
  std::string name;
  ToolInstall install;
  std::string message_part;
};

class SkillsToolCheck : public ::testing::TestWithParam<RefusedInstall> {};

// A tool that is not the pinned release never runs: not even its command is
// handed to Node.js.
TEST_P(SkillsToolCheck, RefusesAnInstallThatIsNotThePinnedRelease) {
  SkillsFixture fx;
  fake_node(fx);
  testing::lay_skills_tool(fx.tool_dir, GetParam().install);
  auto refused = update_skills(fx.state(), "", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(GetParam().message_part), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("scripts/install-deps.sh"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  EXPECT_TRUE(fx.events(0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Installs, SkillsToolCheck,
    ::testing::Values(RefusedInstall{"OtherRelease", {.version = "0.0.1"},
                                     fmt::format("not the pinned release skills@{}", skills_tool::kVersion)},
                      RefusedInstall{"OtherTarball", {.integrity = "sha512-tampered"}, "with integrity sha512-tampered"},
                      RefusedInstall{"ManifestDisagrees", {.manifest_version = "9.9.9"}, "package.json does not match"},
                      RefusedInstall{"CommandMissing", {.script = false}, "command"}),
    [](const ::testing::TestParamInfo<RefusedInstall>& info) { return info.param.name; });

TEST(SkillsToolCheck, RefusesAMissingInstallAndACommandLinkedOutOfThePackage) {
  SkillsFixture fx;
  fake_node(fx);
  std::filesystem::remove_all(fx.tool_dir);
  auto missing = update_skills(fx.state(), "", true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("The skills tool is not installed"), std::string::npos);
  testing::lay_skills_tool(fx.tool_dir, {.script = false});
  write_text(fx.home() / "elsewhere.mjs", "// not the tool\n");
  std::filesystem::create_directories(fx.tool_dir / "node_modules" / "skills" / "bin");
  std::filesystem::create_symlink(fx.home() / "elsewhere.mjs",
                                  fx.tool_dir / "node_modules" / "skills" / "bin" / "cli.mjs");
  EXPECT_FALSE(update_skills(fx.state(), "", true));
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
}

// The lock file npm installs from and the release the program checks for
// must name the same tarball; the install made from it passes the check.
TEST(SkillsToolCheck, TheCommittedLockPinsTheCheckedReleaseAndItsInstallPasses) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path dir = std::filesystem::path(source) / "npm" / "skills";
  auto lock = records::from_json<skills_tool::NpmLockFile>(read_text(dir / "package-lock.json"));
  ASSERT_TRUE(lock) << lock.error().to_string();
  const auto& entry = lock->packages.at("node_modules/skills");
  EXPECT_EQ(entry.version, skills_tool::kVersion);
  EXPECT_EQ(entry.integrity, skills_tool::kIntegrity);
  auto installed = skills_tool::verify_skills_tool(dir);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, dir / "node_modules" / "skills" / "bin" / "cli.mjs");
}

TEST(SessionSkillsInstall, RunsThePinnedToolInTheWorktreeOnlyWithConsentAndALockFile) {
  SkillsFixture fx;
  fake_node(fx);
  const auto worktree = fx.home() / "w" / "abc";
  std::filesystem::create_directories(worktree);
  session_registry::SkillsInstallRun run;
  run.worktree = worktree;
  run.consent = true;
  run.telemetry_enabled = false;
  run.session_id = "s-1";
  EXPECT_EQ(session_registry::run_skills_install(run), 0);  // no skills-lock.json
  write_text(worktree / "skills-lock.json", R"({"version":1,"skills":{}})");
  run.consent = false;
  EXPECT_EQ(session_registry::run_skills_install(run), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  run.consent = true;
  // The skills the lock file names, from it; nothing more is updated.
  EXPECT_EQ(session_registry::run_skills_install(run), 1);
  EXPECT_EQ(fx.log(), "cwd=" + worktree.string() + "\n" + fx.script_arg() +
                          "arg=experimental_install\nNO_COLOR=1\nDISABLE_TELEMETRY=1\n");
  // A tool that fails the check is not run at all.
  testing::lay_skills_tool(fx.tool_dir, {.version = "1.0.0"});
  std::filesystem::remove(fx.bin_dir() / "node.log");
  EXPECT_EQ(session_registry::run_skills_install(run), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
}

// The session set-up's install takes Node.js from the worktree's version
// managers, as its init commands do.
TEST(SessionSkillsInstall, TakesNodeFromTheWorktreesNvm) {
  NvmFixture fx;
  const auto worktree = fx.home() / "w" / "nvm";
  std::filesystem::create_directories(worktree);
  write_text(worktree / ".nvmrc", "20\n");
  write_text(worktree / "skills-lock.json", R"({"version":1,"skills":{}})");
  session_registry::SkillsInstallRun run;
  run.worktree = worktree;
  run.consent = true;
  run.session_id = "s-nvm";
  EXPECT_EQ(session_registry::run_skills_install(run), 1);
  EXPECT_TRUE(fx.managed_log().starts_with("node=" + (fx.node_bin / "node").string() + "\n")) << fx.managed_log();
  EXPECT_NE(fx.managed_log().find("PATH=" + fx.node_bin.string() + ":"), std::string::npos) << fx.managed_log();
}

std::string skill_md(std::string_view body) { return fmt::format("---\nname: foo\ndescription: Foo\n---\n{}\n", body); }

// The pinned tool itself, run by the Node.js on the PATH the test started
// with (`machine_path`, read before the fixture set its own).
struct PinnedTool {
  PinnedTool(const std::filesystem::path& source, const std::string& machine_path)
      : path("PATH", machine_path),
        tool("QUAVERLIN_SKILLS_TOOL_DIR", (source / "npm" / "skills").string()),
        quiet("DISABLE_TELEMETRY", "1"),
        state_home("XDG_STATE_HOME", std::nullopt) {}
  testing::ScopedEnv path;
  testing::ScopedEnv tool;
  testing::ScopedEnv quiet;
  testing::ScopedEnv state_home;
};

std::string machine_path() { return std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"; }

// The pinned tool itself against a git remote on the loopback interface.
TEST(SkillsWithThePinnedTool, InstallCheckUpdateRestoreAndRemoveEachInTheirOwnScope) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string path = machine_path();
  SkillsFixture fx;
  PinnedTool pinned(source, path);
  auto version = skills_tool::skills_tool_process({"--version"});
  ASSERT_TRUE(version) << version.error().text();
  auto ran = platform::run_process(*version);
  // The machine's Node.js must run the pinned release: a release that needs
  // a newer one fails every skills command for the user.
  ASSERT_TRUE(ran && ran->success() && text::trim_white_space(ran->stdout_text) == skills_tool::kVersion)
      << "Node.js on PATH does not run skills@" << skills_tool::kVersion << ": "
      << (ran ? ran->stderr_text : ran.error().text());

  const auto served = fx.home() / "served";
  auto remote = testing::RepoBuilder::init_bare(served / "owner" / "skills.git");
  auto work = testing::RepoBuilder::init(fx.home() / "work");
  work.commit_file("skills/foo/SKILL.md", skill_md("v1"), "v1");
  work.git({"push", "-q", remote.path().string(), "main"});
  testing::GitHttpServer server(testing::GitHttpServerOptions{served});
  const std::string url = server.url("owner/skills.git");

  const auto project_skill = fx.project_dir / ".agents" / "skills" / "foo" / "SKILL.md";
  const auto global_skill = fx.home() / ".agents" / "skills" / "foo" / "SKILL.md";
  const auto project_lock = fx.project_dir / "skills-lock.json";
  const auto global_lock = fx.home() / ".agents" / ".skill-lock.json";
  ASSERT_TRUE(install_skill(fx.state(), fx.local_id, url, "foo", false));
  ASSERT_TRUE(install_skill(fx.state(), "", url, "foo", true));
  EXPECT_EQ(read_text(project_skill), skill_md("v1"));
  EXPECT_EQ(read_text(global_skill), skill_md("v1"));
  const std::string project_lock_text = read_text(project_lock);
  const std::string global_lock_text = read_text(global_lock);
  work.commit_file("skills/foo/SKILL.md", skill_md("v2"), "v2");
  work.git({"push", "-q", remote.path().string(), "main"});

  // The check reports the update and installs none.
  for (const std::string& project : {fx.local_id, std::string()}) {
    auto report = check_skill_updates(fx.state(), project);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, "1 skill update(s) available:\n  foo\n");
  }
  EXPECT_EQ(read_text(project_lock), project_lock_text);
  EXPECT_EQ(read_text(global_lock), global_lock_text);
  EXPECT_EQ(read_text(project_skill), skill_md("v1"));

  // A new worktree gets the skills its lock file names, as their source
  // holds them now; the copy is the agent's, no work of the session's, and
  // the lock file stays as committed.
  const auto worktree = fx.home() / "w";
  testing::RepoBuilder::init(worktree).commit_file("skills-lock.json", project_lock_text, "skills");
  session_registry::SkillsInstallRun run;
  run.worktree = worktree;
  run.consent = true;
  run.session_id = "s-1";
  EXPECT_EQ(session_registry::run_skills_install(run), 1);
  EXPECT_EQ(read_text(worktree / ".agents" / "skills" / "foo" / "SKILL.md"), skill_md("v2"));
  EXPECT_TRUE(environment::is_copied_file(worktree, ".agents/skills/foo/SKILL.md"));
  EXPECT_EQ(read_text(worktree / "skills-lock.json"), project_lock_text);

  // A project without skills of its own updates nothing, the global ones least of all.
  const auto bare_project = fx.home() / "projects" / "bare";
  testing::RepoBuilder::init(bare_project);
  {
    auto db = fx.state().db().get();
    const auto id = db::insert_project_row(*db, db::CreateProject{"bare", bare_project.string()})->id;
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, id));
    ASSERT_TRUE(update_skills(fx.state(), id, false));
  }
  EXPECT_EQ(read_text(global_skill), skill_md("v1"));
  ASSERT_TRUE(update_skills(fx.state(), fx.local_id, false));
  EXPECT_EQ(read_text(project_skill), skill_md("v2"));
  EXPECT_EQ(read_text(global_skill), skill_md("v1"));
  EXPECT_EQ(*check_skill_updates(fx.state(), fx.local_id), "No skill updates found.\n");

  ASSERT_TRUE(remove_skill(fx.state(), fx.local_id, "foo", false));
  EXPECT_FALSE(std::filesystem::exists(project_skill.parent_path()));
  EXPECT_EQ(read_text(project_lock).find("\"foo\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(global_skill));
  ASSERT_TRUE(remove_skill(fx.state(), "", "foo", true));
  EXPECT_FALSE(std::filesystem::exists(global_skill.parent_path()));

  // The tool's own failure, told on its standard output, is a failure here.
  const std::size_t announced = fx.events(6).size();
  auto missing = install_skill(fx.state(), fx.local_id, server.url("owner/none.git"), "foo", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("npx skills failed: ")) << missing.error().text();
  EXPECT_EQ(fx.events(0).size(), announced);
}

// The tool ends an install that reached no agent, and the removal of a name
// it does not know, with exit status 0, having said so: each is a failure
// here, in the tool's words, and nothing is announced. An install that
// reached some agents is done.
TEST(SkillsWithThePinnedTool, AnInstallThatReachedNoAgentAndTheRemovalOfAnUnknownNameFail) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string path = machine_path();
  SkillsFixture fx;
  PinnedTool pinned(source, path);
  const auto skills = fx.home() / "local-skills";
  write_text(skills / "skills" / "foo" / "SKILL.md", skill_md("v1"));
  // Every agent's project folder lies under a regular file: no install can make it.
  write_text(fx.project_dir / ".agents", "");
  write_text(fx.project_dir / "agent", "");

  auto none = install_skill(fx.state(), fx.local_id, skills.string(), "foo", false);
  ASSERT_FALSE(none) << *none;
  const std::string said = none.error().text();
  EXPECT_TRUE(said.starts_with("npx skills failed: Failed to install ")) << said;
  EXPECT_NE(said.find("\n\u2717 foo \u2192 "), std::string::npos) << said;
  auto unknown = remove_skill(fx.state(), fx.local_id, "no-such-skill", false);
  ASSERT_FALSE(unknown) << *unknown;
  EXPECT_EQ(unknown.error().text(), "npx skills failed: No skills found to remove.");
  EXPECT_TRUE(fx.events(0).empty());

  // Globally some agents have no folder of their own and fail: the others
  // got the skill. A name the tool does not know is still refused.
  auto global = install_skill(fx.state(), "", skills.string(), "foo", true);
  ASSERT_TRUE(global) << global.error().display();
  EXPECT_TRUE(std::filesystem::exists(fx.home() / ".agents" / "skills" / "foo" / "SKILL.md"));
  auto unmatched = remove_skill(fx.state(), "", "no-such-skill", true);
  ASSERT_FALSE(unmatched) << *unmatched;
  EXPECT_EQ(unmatched.error().text(), "npx skills failed: No matching skills found for: no-such-skill");
  EXPECT_EQ(fx.events(1).size(), 1U);
}

}  // namespace
}  // namespace quaverlin::skills

#include "skills/skill_registry.hpp"
#include "themes/static_http_server.hpp"

namespace quaverlin::skills {
namespace {

TEST(SkillRegistry, SearchAndDetailAtTheConfiguredAddresses) {
  testing::AgentFixture fx;
  testing::StaticHttpServer server;
  testing::ScopedEnv registry("QUAVERLIN_SKILLS_REGISTRY_URL", server.url("/"));
  testing::ScopedEnv raw("QUAVERLIN_GITHUB_RAW_URL", server.url());
  server.set("/api/search?q=pdf%20%26%20docs%C3%A9",
             R"({"skills":[{"id":"1","skillId":"pdf","name":"PDF","installs":7,"source":"o/r","extra":true}],"n":1})");
  auto found = search_skills(fx.state(), "pdf & docsé");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ(found->at(0).installs, 7U);
  server.set("/api/search?q=bad", R"({"skills":[{"id":"1","skillId":"p","name":"P","installs":"7","source":"s"}]})");
  EXPECT_TRUE(search_skills(fx.state(), "bad").error().text().starts_with("Failed to parse 127.0.0.1:"));
  EXPECT_EQ(search_skills(fx.state(), "none").error().text(),
            "127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1) + " API returned status 404 Not Found");

  server.set("/o/r/main/skills/pdf/SKILL.md", "\n\n---\nname: \"'PDF tools'\"\ndescription: Reads PDFs\nname: Second\n---\n# Use\n");
  auto detail = get_skill_detail(fx.state(), "o/r", "pdf");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->name, "Second");
  EXPECT_EQ(detail->description, "Reads PDFs");
  EXPECT_EQ(detail->content, "# Use");
  EXPECT_EQ(detail->source_url, "https://github.com/o/r");
  auto missing = get_skill_detail(fx.state(), "o/r", "gone");
  EXPECT_EQ(missing->name, "gone");
  EXPECT_EQ(missing->content, "");
  // Names from the registry or a client stay within the source's own skills.
  server.set("/x/y/main/skills/pdf/SKILL.md", "---\nname: Elsewhere\n---\n");
  auto climbed = get_skill_detail(fx.state(), "o/r", "../../../x/y/main/skills/pdf");
  ASSERT_TRUE(climbed);
  EXPECT_EQ(climbed->content, "");
  EXPECT_EQ(get_skill_detail(fx.state(), "o/r/../../x/y", "pdf").error().text(),
            "Invalid skill source \"o/r/../../x/y\": it must be owner/repo");
}

TEST(SkillRegistry, FrontMatterQuotesAndUnclosedFrontMatter) {
  EXPECT_EQ(parse_skill_md("---\nname: \"'x'\"\n---\n", "d").name, "x");
  EXPECT_EQ(parse_skill_md("---\nname: '\"x\"'\n---\n", "d").name, "\"x\"");
  const auto unclosed = parse_skill_md("---\nname: x\n", "d");
  EXPECT_EQ(unclosed.name, "d");
  EXPECT_EQ(unclosed.content, "---\nname: x\n");
}

}  // namespace
}  // namespace quaverlin::skills

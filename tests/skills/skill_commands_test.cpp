#include "skills/skill_commands.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "db/projects.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "records/record.hpp"
#include "session_registry/post_create.hpp"
#include "skills/skills_runner.hpp"
#include "skills_tool/skills_tool.hpp"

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

// npx is looked for only to tell the user Node.js is there.
std::string fake_npx(AgentFixture& fx) {
  const auto file = fx.bin_dir() / "npx";
  write_text(file, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file.string();
}

// What npm leaves after installing the tool from the lock file: its record of
// the install, the package's manifest and the command.
struct ToolInstall {
  std::string version{skills_tool::kVersion};
  std::string integrity{skills_tool::kIntegrity};
  std::string manifest_version{skills_tool::kVersion};
  bool script = true;
};

void lay_tool(const std::filesystem::path& dir, const ToolInstall& install) {
  std::filesystem::remove_all(dir);
  write_text(dir / "node_modules" / ".package-lock.json",
             fmt::format(R"({{"name":"quaverlin-skills-tool","lockfileVersion":3,"requires":true,"packages":{{)"
                         R"("node_modules/yaml":{{"version":"2.8.3","integrity":"sha512-yaml"}},)"
                         R"("node_modules/skills":{{"version":"{}","integrity":"{}","bin":{{"skills":"bin/cli.mjs"}}}}}}}})",
                         install.version, install.integrity));
  write_text(dir / "node_modules" / "skills" / "package.json",
             fmt::format(R"({{"name":"skills","version":"{}","bin":{{"skills":"./bin/cli.mjs"}}}})",
                         install.manifest_version));
  if (install.script) write_text(dir / "node_modules" / "skills" / "bin" / "cli.mjs", "// the tool\n");
}

struct SkillsFixture : AgentFixture {
  SkillsFixture()
      : path("PATH", bin_dir().string() + ":/usr/bin:/bin"),
        tool_dir(home() / "tool"),
        tool("QUAVERLIN_SKILLS_TOOL_DIR", tool_dir.string()) {
    std::filesystem::create_directories(bin_dir());
    lay_tool(tool_dir, {});
    project_dir = home() / "projects" / "app";
    std::filesystem::create_directories(project_dir);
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

TEST(SkillCommands, GlobalUpdateRunsInTheHomeFolderAndAFailureIsReportedWithoutAnEvent) {
  SkillsFixture fx;
  fake_node(fx);
  ASSERT_TRUE(update_skills(fx.state(), "", true));
  EXPECT_EQ(fx.log(), "cwd=" + fx.home().string() + "\n" + fx.script_arg() +
                          "arg=update\narg=--all\narg=--global\nNO_COLOR=1\nDISABLE_TELEMETRY=\n");
  fake_node(fx, "1", "\033[31mboom\033[0m");
  EXPECT_EQ(remove_skill(fx.state(), "", "x", false).error().text(), "npx skills failed: boom");
  fake_node(fx, "1", "");
  EXPECT_TRUE(check_skill_updates(fx.state(), ""));  // nothing on standard error: a success
  EXPECT_EQ(fx.events(1).size(), 1U);
  EXPECT_EQ(remove_skill(fx.state(), "nope", "x", false).error().text(), "Project not found: nope");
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

TEST(SkillsRunner, TerminalEscapesAreDropped) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"\x1b[32mword\x1b[0m", "word"}, {"\x1b]0;title\x07word", "word"}, {"\x1b(Bx", "(Bx"},
           {"end\x1b", "end"}, {"\x1b]2;t\x1b\\w", "w"}, {"\x1b[1", ""}}) {
    EXPECT_EQ(strip_terminal_escapes(in), out);
  }
}

TEST(SkillCommands, AvailabilityNamesTheNpxFoundAndNeedsTheCheckedTool) {
  SkillsFixture fx;
  testing::ScopedEnv path("PATH", fx.bin_dir().string());
  EXPECT_FALSE(check_skills_available(fx.state(), std::nullopt)->available);
  const auto npx = fake_npx(fx);
  fake_node(fx);
  auto found = check_skills_available(fx.state(), std::nullopt);
  EXPECT_TRUE(found->available);
  EXPECT_EQ(found->npx_path, npx);
  lay_tool(fx.tool_dir, {.integrity = "sha512-other"});
  found = check_skills_available(fx.state(), std::nullopt);
  EXPECT_FALSE(found->available);
  EXPECT_EQ(found->npx_path, npx);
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
  lay_tool(fx.tool_dir, GetParam().install);
  auto refused = update_skills(fx.state(), "", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(GetParam().message_part), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("scripts/install-deps.sh"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
  EXPECT_TRUE(fx.events(0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Installs, SkillsToolCheck,
    ::testing::Values(RefusedInstall{"OtherRelease", {.version = "1.7.5"}, "not the pinned release skills@1.7.4"},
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
  lay_tool(fx.tool_dir, {.script = false});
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
  EXPECT_EQ(session_registry::run_skills_install(run), 2);
  const std::string once = "cwd=" + worktree.string() + "\n" + fx.script_arg();
  EXPECT_EQ(fx.log(), once + "arg=install\narg=-y\nNO_COLOR=1\nDISABLE_TELEMETRY=1\n" + once +
                          "arg=update\narg=-y\nNO_COLOR=1\nDISABLE_TELEMETRY=1\n");
  // A tool that fails the check is not run at all.
  lay_tool(fx.tool_dir, {.version = "1.0.0"});
  std::filesystem::remove(fx.bin_dir() / "node.log");
  EXPECT_EQ(session_registry::run_skills_install(run), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.bin_dir() / "node.log"));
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

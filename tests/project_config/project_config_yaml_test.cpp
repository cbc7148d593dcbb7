// Reading `.zorv/project.yaml` into the project configuration record.

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "project_config/project_config.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::project_config {
namespace {

ProjectConfig decode_ok(std::string_view yaml) {
  return quaverlin::testing::expect_decoded(decode_project_config(yaml), yaml);
}

std::string decode_error(std::string_view yaml) {
  return quaverlin::testing::expect_decode_error(decode_project_config(yaml), yaml);
}

TEST(ProjectConfigYaml, TextWithoutNodesIsTheEmptyRecordNotTheDefaultConfiguration) {
  for (std::string_view text : {"", "# only a comment\n\n# and another\n", "   \n"}) {
    ProjectConfig config = decode_ok(text);
    EXPECT_EQ(config, ProjectConfig{}) << text;
    EXPECT_TRUE(config.copy_patterns.empty());
  }
  EXPECT_NE(ProjectConfig{}, make_default_project_config());
}

TEST(ProjectConfigYaml, TopLevelThatIsNoMappingNamesTheRecord) {
  for (std::string_view text : {"null\n", "~\n", "- a\n- b\n", "just words\n"}) {
    EXPECT_NE(decode_error(text).find("struct ProjectConfig"), std::string::npos) << text;
  }
}

struct ErrorCase {
  const char* name;
  const char* yaml;
  const char* expected;  // a part of the message
};

// Failures and test lists show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ProjectConfigYamlErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProjectConfigYamlErrors, FailWithTheGivenText) {
  const auto& c = GetParam();
  std::string message = decode_error(c.yaml);
  EXPECT_NE(message.find(c.expected), std::string::npos) << c.yaml << "\n-> " << message;
  EXPECT_NE(message.find(" at line "), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectConfigYamlErrors,
    ::testing::Values(
        ErrorCase{"BaseBranchBesideDevelopmentBranch", "git:\n  base_branch: a\n  development_branch: b\n",
                  "duplicate field `development_branch`"},
        ErrorCase{"DevelopmentBranchBesideBaseBranch", "git:\n  development_branch: b\n  base_branch: a\n",
                  "duplicate field `development_branch`"},
        ErrorCase{"IntegrationModeInCapitals", "git:\n  integration_mode: Merge\n", "`pr` or `merge`"},
        ErrorCase{"IntegrationModeTilde", "git:\n  integration_mode: ~\n", "integration_mode"},
        ErrorCase{"IntegrationModeEmpty", "git:\n  integration_mode:\n", "integration_mode"},
        ErrorCase{"BaseInCapitals", "git:\n  branch_strategies:\n    profiles:\n      x:\n        base: Explicit\n",
                  "one of `development`, `production`, `explicit`, `source_derived`"},
        ErrorCase{"VersionFileWithoutPath", "git:\n  release:\n    version_files:\n      - other: x\n",
                  "missing field `path`"},
        ErrorCase{"EmptyVersionFile", "git:\n  release:\n    version_files:\n      -\n", "missing field `path`"},
        ErrorCase{"CommandsTilde", "commands: ~\n", "a sequence"},
        ErrorCase{"QuotedVersion", "version: \"2\"\n", "u32"},
        ErrorCase{"NegativeVersion", "version: -1\n", "u32"},
        ErrorCase{"VersionBeyond32Bits", "version: 4294967296\n", "u32"},
        ErrorCase{"VersionWithoutValue", "version:\n", "version"},
        ErrorCase{"WebAppYes", "web_app: yes\n", "a boolean"},
        ErrorCase{"RepeatedKeyAfterNull", "git: ~\ngit: {}\n", "duplicate field `git`"},
        ErrorCase{"CommandWithoutType", "commands:\n  - name: dev\n    command: npm run dev\n",
                  "missing field `type`"},
        ErrorCase{"EmptyCommand", "commands:\n  -\n", "missing field `name`"},
        ErrorCase{"CopyPatternWithoutPattern", "copy_patterns:\n  - directory: true\n", "missing field `pattern`"},
        ErrorCase{"EnvMappingsTilde",
                  "mcp_servers:\n  - registry_name: a\n    title: b\n    transport_type: stdio\n    env_mappings: ~\n",
                  "a sequence"},
        ErrorCase{"EmptyMcpServer", "mcp_servers:\n  -\n", "missing field `registry_name`"},
        ErrorCase{"McpServerAsWord", "mcp_servers:\n  - filesystem\n", "struct McpServerRecommendation"},
        ErrorCase{"TitleTwice", "mcp_servers:\n  - registry_name: a\n    title: b\n    title: c\n",
                  "duplicate field `title`"},
        ErrorCase{"BoardStatusesYes", "issue_tracker:\n  type: github\n  use_board_statuses: yes\n", "a boolean"},
        ErrorCase{"BoardStatusesQuoted", "issue_tracker:\n  type: github\n  use_board_statuses: \"true\"\n",
                  "a boolean"},
        ErrorCase{"EmptyIssueTracker", "issue_tracker: {}\n", "missing field `type`"},
        ErrorCase{"GroupWithoutStatuses", "issue_tracker:\n  type: jira\n  status_groups:\n    - name: Open\n",
                  "missing field `statuses`"},
        ErrorCase{"KeyThatIsAMapping", "{a: 1}: x\n", "field identifier"}),
    [](const auto& info) { return info.param.name; });

TEST(ProjectConfigYaml, GitSectionNullFormsLeaveItAbsentAndAnEmptyMappingMakesOne) {
  for (std::string_view text : {"git:\n", "git: ~\n", "git: null\n"}) {
    EXPECT_FALSE(decode_ok(text).git.has_value()) << text;
  }
  auto config = decode_ok("git: {}\n");
  ASSERT_TRUE(config.git);
  EXPECT_EQ(*config.git, ProjectGitConfig{});
  EXPECT_EQ(config.git->integration_mode, IntegrationMode::pr);
}

TEST(ProjectConfigYaml, GitSectionReadsEveryField) {
  auto config = decode_ok(
      "git:\n"
      "  branch_prefix: old/\n"
      "  base_branch: develop\n"
      "  production_branch: main\n"
      "  integration_mode: merge\n"
      "  release:\n"
      "    tag_prefix: \"\"\n"
      "    version_files:\n"
      "      - path: package.json\n"
      "  branch_strategies:\n"
      "    default:\n"
      "    profiles:\n"
      "      zeta: {label: Z}\n"
      "      alpha:\n"
      "      mid: {base: explicit, base_ref: origin/release}\n"
      "      zeta: {label: Z2}\n");
  ASSERT_TRUE(config.git);
  const auto& git = *config.git;
  EXPECT_EQ(git.branch_prefix, "old/");
  EXPECT_EQ(git.development_branch, "develop");
  EXPECT_EQ(git.production_branch, "main");
  EXPECT_EQ(git.integration_mode, IntegrationMode::merge);
  ASSERT_TRUE(git.release);
  EXPECT_EQ(git.release->tag_prefix, "");
  EXPECT_EQ(git.release->version_files, (std::vector<VersionFileConfig>{{"package.json"}}));
  ASSERT_TRUE(git.branch_strategies);
  EXPECT_EQ(git.branch_strategies->default_profile, "");
  std::vector<std::string> names;
  for (const auto& [name, _] : git.branch_strategies->profiles) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(git.branch_strategies->profiles.at("alpha"), BranchStrategy{});
  EXPECT_EQ(git.branch_strategies->profiles.at("zeta").label, "Z2");
  EXPECT_EQ(git.branch_strategies->profiles.at("mid").base, BranchStrategyBase::explicit_ref);
  EXPECT_EQ(git.branch_strategies->profiles.at("mid").base_ref, "origin/release");
}

TEST(ProjectConfigYaml, StrategySetDefaultsAndTextForms) {
  auto set_of = [](std::string_view yaml) { return decode_ok(yaml).git.value_or(ProjectGitConfig{}).branch_strategies; };
  EXPECT_FALSE(set_of("git:\n  branch_strategies:\n").has_value());
  auto empty = set_of("git:\n  branch_strategies: {}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->default_profile, "feature");
  EXPECT_TRUE(empty->profiles.empty());
  EXPECT_EQ(set_of("git:\n  branch_strategies:\n    default: ~\n")->default_profile, "~");
  auto no_base = set_of("git:\n  branch_strategies:\n    profiles:\n      x:\n        base: ~\n");
  EXPECT_FALSE(no_base->profiles.at("x").base.has_value());
}

TEST(ProjectConfigYaml, ForgeTypeReadsInAnyLetterCaseAndIsWrittenInLowerCase) {
  using config_records::ForgeType;
  for (auto [text, type] : {std::pair{"GitLab", ForgeType::gitlab}, {"GITHUB", ForgeType::github},
                            {"bitbucket", ForgeType::bitbucket}}) {
    const auto yaml = std::string("git:\n  forge_type: ") + text + "\n";
    auto config = decode_ok(yaml);
    ASSERT_TRUE(config.git) << text;
    EXPECT_EQ(config.git->forge_type, type) << text;
    const auto written = write_project_config_yaml(config);
    EXPECT_NE(written.find(std::string("forge_type: ") + std::string(config_records::format_forge_type(type))),
              std::string::npos)
        << written;
    EXPECT_EQ(decode_ok(written), config) << written;
  }
  EXPECT_FALSE(decode_ok("git:\n  forge_type: ~\n").git->forge_type);
  EXPECT_NE(decode_error("git:\n  forge_type: gitea\n").find("unknown variant `gitea`"), std::string::npos);
}

TEST(ProjectConfigYaml, ReleaseDefaultsToTagPrefixV) {
  auto config = decode_ok("git:\n  release: {}\n");
  ASSERT_TRUE(config.git && config.git->release);
  EXPECT_EQ(*config.git->release, ReleaseConfig{});
  EXPECT_EQ(config.git->release->tag_prefix, "v");
}

TEST(ProjectConfigYaml, ScalarsReadAsTextAndVersionAsNumber) {
  auto config = decode_ok(
      "version: 2\n"
      "web_app: TRUE\n"
      "issue_tracker:\n"
      "  type: JIRA\n"
      "  taiga_project_id: 12345\n"
      "  on_session_start_status:\n"
      "  on_create_pr_status: Null\n"
      "  jira_project_key: \"null\"\n");
  EXPECT_EQ(config.version, 2u);
  EXPECT_TRUE(config.web_app);
  ASSERT_TRUE(config.issue_tracker);
  EXPECT_EQ(config.issue_tracker->type, "JIRA");
  EXPECT_EQ(config.issue_tracker->taiga_project_id, "12345");
  EXPECT_FALSE(config.issue_tracker->on_session_start_status);
  EXPECT_FALSE(config.issue_tracker->on_create_pr_status);
  EXPECT_EQ(config.issue_tracker->jira_project_key, "null");
}

TEST(ProjectConfigYaml, ListsAndOptionalsOfTheSections) {
  auto config = decode_ok(
      "commands:\n"
      "  - {name: dev, command: npm run dev, type: startup}\n"
      "  - {name: setup, command: make, type: custom, shared: true}\n"
      "copy_patterns:\n"
      "  - pattern: .env\n"
      "mcp_servers:\n"
      "  - registry_name:\n"
      "    title: Files\n"
      "    transport_type: stdio\n"
      "    command:\n"
      "    env_mappings:\n"
      "  - registry_name: b\n"
      "    title: B\n"
      "    transport_type: sse\n"
      "    args: []\n"
      "  - registry_name: c\n"
      "    title: C\n"
      "    transport_type: stdio\n"
      "    args: ~\n"
      "issue_tracker:\n"
      "  type: jira\n"
      "  status_groups:\n"
      "    - {name: Empty, statuses: []}\n");
  EXPECT_FALSE(config.commands[0].shared);
  EXPECT_EQ(config.commands[1].type, "custom");
  EXPECT_TRUE(config.commands[1].shared);
  EXPECT_EQ(config.copy_patterns, (std::vector<ProjectConfigCopyPattern>{{".env", false}}));
  ASSERT_EQ(config.mcp_servers.size(), 3u);
  EXPECT_EQ(config.mcp_servers[0].registry_name, "");
  EXPECT_FALSE(config.mcp_servers[0].command);
  EXPECT_TRUE(config.mcp_servers[0].env_mappings.empty());
  EXPECT_FALSE(config.mcp_servers[0].args);
  EXPECT_EQ(config.mcp_servers[1].args, std::vector<std::string>{});
  EXPECT_FALSE(config.mcp_servers[2].args);
  ASSERT_TRUE(config.issue_tracker);
  EXPECT_TRUE(config.issue_tracker->status_groups[0].statuses.empty());
  for (std::string_view empty_list : {"commands:\n", "copy_patterns:\n", "mcp_servers:\n"}) {
    EXPECT_EQ(decode_ok(empty_list), ProjectConfig{}) << empty_list;
  }
}

TEST(ProjectConfigYaml, UnknownKeysAreSkippedAtEveryLevel) {
  auto config = decode_ok(
      "future: {nested: [1, 2, {deep: x}]}\n"
      "future: again\n"
      "git:\n"
      "  note: [a, b]\n"
      "  release: {extra: 1}\n"
      "issue_tracker: {type: linear, board: {a: b}}\n"
      "commands:\n"
      "  - {name: a, command: b, type: init, color: red}\n");
  EXPECT_EQ(config.issue_tracker->type, "linear");
  EXPECT_EQ(config.commands.size(), 1u);
  EXPECT_TRUE(config.git && config.git->release);
}

// The document comes with repositories of anyone's: one far past any real
// configuration, or nested deeper than any of its records reads, is refused
// before the parser walks it (its time grows with the depth times the length).
TEST(ProjectConfigYaml, DocumentsOverTheLimitsAreRefusedBeforeParsing) {
  const std::string too_deep = "YAML document nested deeper than 128 levels";
  const auto nested = [](std::string key, std::size_t depth, std::string inner = "") {
    return key + ": " + std::string(depth, '[') + inner + std::string(depth, ']') + "\n";
  };
  // Deep and wide: every element is one more token the parser walks the
  // open levels for.
  std::string wide;
  while (wide.size() < kMaxProjectConfigBytes / 2) wide += "a,";
  const std::string long_command = "commands:\n  - name: n\n    type: init\n    command: " +
                                   std::string(kMaxProjectConfigBytes - 64, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the error; empty: read
  };
  const std::vector<Case> cases = {
      {"OverTheByteLimit", "commands: []\n# " + std::string(kMaxProjectConfigBytes, 'x') + "\n",
       fmt::format("YAML document of {} bytes is larger than the limit of {} bytes", kMaxProjectConfigBytes + 16,
                   kMaxProjectConfigBytes)},
      {"DeepFlow", nested("commands", 900), too_deep + " at line 1 column 138"},
      {"DeepAndWideFlow", nested("commands", 998, wide + "a"), too_deep},
      {"DeepUnderAnUnknownKey", nested("future", 200), too_deep},
      {"LongCommandWithinTheByteLimit", long_command, ""},
      {"NestedWithinTheDepthLimitUnderAnUnknownKey", nested("future", 120), ""},
  };
  for (const auto& c : cases) {
    auto read = decode_project_config(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().to_string();
    } else if (read) {
      ADD_FAILURE() << c.name << ": read";
    } else {
      EXPECT_TRUE(read.error().to_string().starts_with(c.message)) << c.name << ": " << read.error().to_string();
    }
  }
}

}  // namespace
}  // namespace quaverlin::project_config

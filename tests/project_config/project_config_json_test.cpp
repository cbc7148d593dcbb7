// The project configuration as JSON: what the front end and the web remote
// send back, what `get_project_config` returns, and the written forms.

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "project_config/project_config.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::project_config {
namespace {

using quaverlin::testing::read_error;
using quaverlin::testing::read_ok;

TEST(ProjectConfigJson, EmptyObjectIsWrittenWithFourKeys) {
  auto config = read_ok<ProjectConfig>("{}");
  EXPECT_EQ(config, ProjectConfig{});
  EXPECT_EQ(write_project_config_json(config), R"({"version":1,"web_app":false,"commands":[],"copy_patterns":[]})");
  EXPECT_EQ(read_ok<ProjectConfig>("[]"), ProjectConfig{});
}

TEST(ProjectConfigJson, DefaultConfigurationCarriesTheEnvPattern) {
  ProjectConfig config = make_default_project_config();
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.copy_patterns, (std::vector<ProjectConfigCopyPattern>{{".env", false}}));
  EXPECT_TRUE(config.commands.empty() && config.mcp_servers.empty());
  EXPECT_FALSE(config.git || config.issue_tracker);
  ProjectConfig other = make_default_project_config();
  other.copy_patterns.push_back({"node_modules", true});
  EXPECT_EQ(make_default_project_config().copy_patterns.size(), 1u);
}

struct WriteCase {
  const char* name;
  const char* input;     // JSON read as ProjectGitConfig
  const char* written;   // compact JSON written back
};

// Failures and test lists show the case by its name.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class GitSectionWriting : public ::testing::TestWithParam<WriteCase> {};

TEST_P(GitSectionWriting, WritesOnlyWhatItMust) {
  auto git = read_ok<ProjectGitConfig>(GetParam().input);
  EXPECT_EQ(records::to_json(git), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitSectionWriting,
    ::testing::Values(
        WriteCase{"BaseBranchWrittenAsDevelopmentBranch", R"({"base_branch":"develop"})",
                  R"({"development_branch":"develop"})"},
        WriteCase{"BranchPrefixNeverWritten", R"({"branch_prefix":"feat/"})", "{}"},
        WriteCase{"MergeModeWritten", R"({"integration_mode":"merge"})", R"({"integration_mode":"merge"})"},
        WriteCase{"PrModeLeftOut", R"({"integration_mode":"pr"})", "{}"},
        WriteCase{"EmptyReleaseWrittenWhole", R"({"release":{}})",
                  R"({"release":{"version_files":[],"tag_prefix":"v"}})"},
        WriteCase{"ProfilesWrittenByName",
                  R"({"branch_strategies":{"profiles":{"hotfix":{},"bugfix":{"label":null,"base":null}}}})",
                  R"({"branch_strategies":{"default":"feature","profiles":{"bugfix":{},"hotfix":{}}}})"},
        WriteCase{"EnumAsSingleKeyObject", R"({"integration_mode":{"merge":null}})",
                  R"({"integration_mode":"merge"})"}),
    [](const auto& info) { return info.param.name; });

struct ReadErrorCase {
  const char* name;
  const char* input;  // JSON read as ProjectConfig
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ProjectConfigJsonErrors : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ProjectConfigJsonErrors, FailWithTheExactText) {
  EXPECT_EQ(read_error<ProjectConfig>(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectConfigJsonErrors,
    ::testing::Values(
        ReadErrorCase{"Null", "null", "invalid type: null, expected struct ProjectConfig"},
        ReadErrorCase{"CommandsNull", R"({"commands":null})", "invalid type: null, expected a sequence"},
        ReadErrorCase{"VersionTooLarge", R"({"version":4294967296})",
                      "invalid value: integer `4294967296`, expected u32"},
        ReadErrorCase{"VersionNegative", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        ReadErrorCase{"VersionFraction", R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
        ReadErrorCase{"GitAsString", R"({"git":"x"})", "invalid type: string \"x\", expected struct ProjectGitConfig"},
        ReadErrorCase{"BothDevelopmentKeys", R"({"git":{"development_branch":"a","base_branch":"b"}})",
                      "duplicate field `development_branch`"},
        ReadErrorCase{"IntegrationModeNull", R"({"git":{"integration_mode":null}})",
                      "invalid type: null, expected string or map"},
        ReadErrorCase{"IntegrationModeUnknown", R"({"git":{"integration_mode":"PR"}})",
                      "unknown variant `PR`, expected `pr` or `merge`"},
        ReadErrorCase{"ProfilesAsArray", R"({"git":{"branch_strategies":{"profiles":[]}}})",
                      "invalid type: sequence, expected a map"},
        ReadErrorCase{"EmptyVersionFileArray", R"({"git":{"release":{"version_files":[[]]}}})",
                      "invalid length 0, expected struct VersionFileConfig with 1 element"},
        ReadErrorCase{"TrackerArrayEmpty", R"({"issue_tracker":[]})",
                      "invalid length 0, expected struct IssueTrackerConfig with 12 elements"},
        ReadErrorCase{"TrackerArrayTooLong", R"({"issue_tracker":["a",false,null,null,null,null,null,[],null,null,null,null,null]})",
                      "invalid length 13, expected fewer elements in array"},
        ReadErrorCase{"TaigaIdAsNumber", R"({"issue_tracker":{"type":"taiga","taiga_project_id":12345}})",
                      "invalid type: integer `12345`, expected a string"},
        ReadErrorCase{"RecommendationArrayOfTwo", R"({"mcp_servers":[["a","b"]]})",
                      "invalid length 2, expected struct McpServerRecommendation with 7 elements"},
        ReadErrorCase{"WrongTypeBeforeMissingField", R"({"mcp_servers":[{"registry_name":"a","url":5}]})",
                      "invalid type: integer `5`, expected a string"},
        ReadErrorCase{"CamelCaseKeysAreUnknown", R"({"mcp_servers":[{"registryName":"a","title":"b","transportType":"c"}]})",
                      "missing field `registry_name`"},
        ReadErrorCase{"TooManyElements", "[1,false,[],[],null,null,[],0]",
                      "invalid length 8, expected fewer elements in array"}),
    [](const auto& info) { return info.param.name; });

TEST(ProjectConfigJson, ArrayFormsFillTheLeadingFields) {
  auto config = read_ok<ProjectConfig>("[3, true]");
  EXPECT_EQ(config.version, 3u);
  EXPECT_TRUE(config.web_app);
  auto tracker = read_ok<IssueTrackerConfig>(R"(["linear"])");
  EXPECT_EQ(tracker, read_ok<IssueTrackerConfig>(R"({"type":"linear"})"));
  auto pattern = read_ok<ProjectConfigCopyPattern>(R"([".env", true])");
  EXPECT_TRUE(pattern.directory);
  auto recommendation = read_ok<McpServerRecommendation>(R"(["a","b","stdio"])");
  EXPECT_EQ(recommendation, read_ok<McpServerRecommendation>(R"({"registry_name":"a","title":"b","transport_type":"stdio"})"));
}

TEST(ProjectConfigJson, ReleaseArrayFormDefaultsEveryPosition) {
  EXPECT_EQ(read_ok<ReleaseConfig>("[]"), ReleaseConfig{});
  EXPECT_EQ(read_ok<ReleaseConfig>("[[]]"), ReleaseConfig{});
  EXPECT_EQ(read_ok<ReleaseConfig>(R"([[], "release-"])").tag_prefix, "release-");
  EXPECT_EQ(read_error<ReleaseConfig>(R"([null])"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_ok<ReleaseConfig>(R"([[["VERSION"]]])").version_files, (std::vector<VersionFileConfig>{{"VERSION"}}));
  EXPECT_EQ(read_error<VersionFilePath>("[]"), "invalid length 0, expected struct VersionFilePath with 1 element");
}

TEST(ProjectConfigJson, SectionsLeaveOutEmptyAndFalseValues) {
  auto tracker = read_ok<IssueTrackerConfig>(
      R"({"type":"jira","use_board_statuses":false,"status_groups":[{"name":"A","statuses":[],"default":false}]})");
  EXPECT_EQ(records::to_json(tracker), R"({"type":"jira","status_groups":[{"name":"A","statuses":[]}]})");
  auto only_type = read_ok<IssueTrackerConfig>(R"({"type":"jira","status_groups":[]})");
  EXPECT_EQ(records::to_json(only_type), R"({"type":"jira"})");
  auto server = read_ok<McpServerRecommendation>(
      R"({"registry_name":"a","title":"b","transport_type":"stdio","env_mappings":[],"command":null,"args":[],"url":null})");
  EXPECT_EQ(records::to_json(server), R"({"registry_name":"a","title":"b","transport_type":"stdio","args":[]})");
  auto command = read_ok<ProjectConfigCommand>(R"({"name":"a","command":"b","type":"startup","shared":true})");
  EXPECT_EQ(records::to_json(command), R"({"name":"a","command":"b","type":"startup","shared":true})");
}

TEST(ProjectConfigJson, FolderPatternsKeepTheirKindThroughASave) {
  auto config = read_ok<ProjectConfig>(R"({"copy_patterns":[{"pattern":"node_modules","directory":true},{"pattern":".env"}]})");
  EXPECT_EQ(write_project_config_json(config),
            R"({"version":1,"web_app":false,"commands":[],"copy_patterns":[{"pattern":"node_modules","directory":true},{"pattern":".env"}]})");
  auto again = decode_project_config(write_project_config_yaml(config));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->copy_patterns[0].directory);
}

TEST(ProjectConfigForms, LongProfileIdsReadBackFromTheWrittenFile) {
  ProjectConfig config;
  BranchStrategySet strategies;
  strategies.default_profile = std::string(1200, 'f');
  strategies.profiles[strategies.default_profile] = BranchStrategy{"Long", "long/", std::nullopt, std::nullopt};
  strategies.profiles["feature"] = BranchStrategy{"Feature", "feat/", std::nullopt, std::nullopt};
  config.git = ProjectGitConfig{};
  config.git->branch_strategies = strategies;
  auto again = decode_project_config(write_project_config_yaml(config));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, config);
}

TEST(ProjectConfigForms, RecordReadFromYamlSurvivesJsonAndYamlUnchanged) {
  auto from_yaml = decode_project_config(
      "version: 4\n"
      "web_app: true\n"
      "commands:\n"
      "  - {name: dev, command: npm run dev, type: startup, shared: true}\n"
      "copy_patterns:\n"
      "  - {pattern: .env}\n"
      "  - {pattern: data, directory: true}\n"
      "git:\n"
      "  development_branch: develop\n"
      "  production_branch: '123'\n"
      "  integration_mode: merge\n"
      "  branch_strategies:\n"
      "    default: bugfix\n"
      "    profiles:\n"
      "      bugfix: {label: Bug Fix, branch_prefix: 'fix/', base: development}\n"
      "      rel: {base: explicit, base_ref: 'refs/tags/v1.0'}\n"
      "  release:\n"
      "    version_files: [{path: Cargo.toml}]\n"
      "    tag_prefix: ''\n"
      "issue_tracker:\n"
      "  type: jira\n"
      "  use_board_statuses: true\n"
      "  jira_project_key: 'true'\n"
      "  status_groups: [{name: Doing, statuses: [In Progress, '~'], default: true}]\n"
      "  on_merge_pr_status: Done\n"
      "mcp_servers:\n"
      "  - registry_name: io.github/x\n"
      "    title: 'X: the server'\n"
      "    transport_type: stdio\n"
      "    env_mappings: [{name: TOKEN, value: ''}]\n"
      "    command: npx\n"
      "    args: ['-y', '#pkg']\n");
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().to_string();
  auto from_json = records::from_json<ProjectConfig>(write_project_config_json(*from_yaml));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().to_string();
  EXPECT_EQ(*from_json, *from_yaml);
  auto from_value = records::from_value<ProjectConfig>(records::to_value(*from_yaml));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, *from_yaml);
  auto yaml_again = decode_project_config(write_project_config_yaml(*from_json));
  ASSERT_TRUE(yaml_again.has_value()) << yaml_again.error().to_string();
  EXPECT_EQ(*yaml_again, *from_yaml);
}

TEST(ProjectConfigForms, BranchPrefixIsTheOneValueASaveDrops) {
  auto config = decode_project_config("git:\n  branch_prefix: old/\n  development_branch: dev\n");
  ASSERT_TRUE(config.has_value());
  auto again = decode_project_config(write_project_config_yaml(*config));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->git->branch_prefix);
  EXPECT_EQ(again->git->development_branch, "dev");
}

TEST(DefaultBranchStrategies, AreBugfixFeatureAndHotfix) {
  auto profiles = default_branch_strategy_profiles();
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles.at("bugfix"), (BranchStrategy{"Bug Fix", "fix/", BranchStrategyBase::development, std::nullopt}));
  EXPECT_EQ(profiles.at("feature").branch_prefix, "feature/");
  EXPECT_EQ(profiles.at("hotfix").base, BranchStrategyBase::production);
}

}  // namespace
}  // namespace quaverlin::project_config

#pragma once
// Searching the public skills registry and reading one skill's instructions
// ("SKILL.md" on GitHub) before it is installed. The addresses are settings:
// QUAVERLIN_SKILLS_REGISTRY_URL (the registry's origin) and
// QUAVERLIN_GITHUB_RAW_URL (GitHub's raw-content origin).

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "config_records/skills.hpp"
#include "error/app_error.hpp"

namespace quaverlin::skills {

inline constexpr std::string_view kDefaultSkillsRegistryUrl = "https://skills.sh";
inline constexpr std::string_view kGithubWebUrl = "https://github.com";

Result<std::vector<config_records::SkillSearchResult>> search_skills(app::AppState& state, std::string query);
Result<config_records::SkillDetail> get_skill_detail(app::AppState& state, std::string source, std::string skill_id);

struct SkillMarkdown {
  std::string name;
  std::string description;
  std::string content;
};
// The front matter's name and description (defaults when absent) and the text after it.
SkillMarkdown parse_skill_md(std::string_view text, std::string_view default_name);

}  // namespace quaverlin::skills

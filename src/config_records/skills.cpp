#include "config_records/skills.hpp"

namespace quaverlin::config_records {

std::vector<InstalledSkill> installed_skills_from_lock_file(const SkillLockFile& lock_file) {
  // std::map already walks its keys in ascending byte order.
  std::vector<InstalledSkill> skills;
  skills.reserve(lock_file.skills.size());
  for (const auto& [name, entry] : lock_file.skills) {
    skills.push_back({name, entry.source, entry.source_url, entry.plugin_name, entry.installed_at,
                      entry.updated_at});
  }
  return skills;
}

}  // namespace quaverlin::config_records

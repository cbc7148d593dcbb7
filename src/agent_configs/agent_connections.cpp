#include "agent_configs/agent_connections.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quaverlin::agent_configs {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> types;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void register_agent_connection_entry(std::string agent_config_id, std::string agent_type) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.types.insert_or_assign(std::move(agent_config_id), std::move(agent_type));
}

std::optional<std::string> registered_agent_type(std::string_view agent_config_id) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto found = r.types.find(agent_config_id);
  if (found == r.types.end()) return std::nullopt;
  return found->second;
}

}  // namespace quaverlin::agent_configs

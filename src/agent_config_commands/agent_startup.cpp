#include "agent_config_commands/agent_startup.hpp"

#include <set>
#include <string_view>

#include "agent_config_commands/agent_connection.hpp"
#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "agents/agent_discovery.hpp"
#include "db/agent_configs.hpp"
#include "logging/logger.hpp"

namespace quaverlin::agent_config_commands {

namespace {

std::optional<std::string_view> program_of(std::string_view agent_type) {
  if (agent_type == "codex") return "codex";
  if (agent_type == "opencode") return "opencode";
  if (agent_type == "gemini-cli") return "gemini";
  if (agent_type == "claude-code") return "claude";
  return std::nullopt;
}

}  // namespace

Result<void> check_agent_executables(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return fail(configs.error());
  auto log = logging::logger("quaverlin_lib");
  for (const auto& config : *configs) {
    const auto program = program_of(config.agent_type);
    if (!program || agents::is_executable_path(config.executable_path)) {
      register_agent_connection(state, config.id, config.agent_type);
      continue;
    }
    auto found = agents::find_cli_binary(*program);
    if (!found) {
      log->warn("Agent {} ({}) executable not found at {} and not available on PATH; marking unavailable", config.id,
                config.agent_type, config.executable_path);
      continue;
    }
    if (*found != config.executable_path) {
      log->info("Refreshed executable path for {}: {} -> {}", config.agent_type, config.executable_path, *found);
      db::UpdateAgentConfig change;
      change.executable_path = *found;
      if (auto updated = db::update_agent_config_row(*db, config.id, change); !updated) {
        log->warn("Failed to update executable path for {}: {}", config.id, updated.error().display());
      }
    }
    register_agent_connection(state, config.id, config.agent_type);
  }
  return {};
}

Result<void> run_agent_mcp_registrations(app::AppState& state, std::stop_token stop) {
  if (!state.db().try_get() || stop.stop_requested()) return {};
  auto configs = db::fetch_agent_configs(*state.db().get()->pool);
  if (!configs) return fail(configs.error());
  std::set<std::string, std::less<>> seen;
  for (const auto& config : *configs) {
    if (!seen.insert(config.agent_type).second) continue;
    agent_configs::post_follow_up(state.runtime(), config.agent_type, [config] {
      if (auto done = agent_configs::ensure_agent_registration(config); !done) {
        logging::logger("quaverlin_lib::domain::agent_mcp_config")
            ->warn("Failed to ensure MCP config for {} ({}): {}", config.agent_type, config.executable_path,
                   done.error().display());
      }
    });
  }
  return {};
}

}  // namespace quaverlin::agent_config_commands

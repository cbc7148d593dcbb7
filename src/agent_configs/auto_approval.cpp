#include "agent_configs/auto_approval.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "logging/logger.hpp"

namespace quaverlin::agent_configs {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::agent_mcp_config"); }

constexpr std::string_view kEntryNames[] = {"quaverlin", "quaverlin-dev"};

Result<void> finish(std::string_view agent_type, const std::optional<std::filesystem::path>& file,
                    const Result<bool>& written, bool enable) {
  if (!written) return fail(AppError::internal(written.error().text()));
  if (*written) {
    log()->info("{} tool auto-approval for {} in {}", enable ? "Enabled" : "Removed", agent_type, file->string());
  }
  return {};
}

bool file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

Result<void> edit_json(std::string_view agent_type, const std::optional<std::filesystem::path>& file, bool enable,
                       const std::function<Result<void>(JsonTextEdit&)>& edit) {
  if (!file) return {};
  // Removing from a file that is not there leaves it not there.
  if (!enable && !file_exists(*file)) return {};
  return finish(agent_type, file, edit_json_config(*file, edit), enable);
}

Result<void> claude(bool enable) {
  const std::string_view permissions[] = {"permissions"};
  return edit_json("claude-code", claude_settings_path(), enable, [&](JsonTextEdit& document) -> Result<void> {
    if (enable) return document.add_to_array(permissions, "allow", "mcp__quaverlin__*");
    for (auto name : kEntryNames) {
      auto removed = document.remove_from_array(permissions, "allow", fmt::format("mcp__{}__*", name));
      if (!removed) return fail(removed.error());
    }
    return {};
  });
}

Result<void> opencode(bool enable) {
  const std::string_view permission[] = {"permission"};
  return edit_json("opencode", opencode_config_path(), enable, [&](JsonTextEdit& document) -> Result<void> {
    if (enable) {
      const std::string_view key[] = {"permission", "quaverlin_*"};
      const json::Value* current = document.find(key);
      if (current != nullptr && current->is_string() && current->as_string() == "allow") return {};
      return document.set(permission, "quaverlin_*", "allow");
    }
    for (auto name : kEntryNames) {
      auto removed = document.remove(permission, fmt::format("{}_*", name));
      if (!removed) return fail(removed.error());
    }
    return {};
  });
}

Result<void> gemini(bool enable) {
  return edit_json("gemini-cli", gemini_settings_path(), enable, [&](JsonTextEdit& document) -> Result<void> {
    if (enable) {
      const std::string_view trust[] = {"mcpServers", "quaverlin", "trust"};
      const json::Value* current = document.find(trust);
      if (current != nullptr && current->is_bool() && current->as_bool()) return {};
      const std::string_view entry[] = {"mcpServers", "quaverlin"};
      return document.set(entry, "trust", true);
    }
    for (auto name : kEntryNames) {
      const std::string_view entry[] = {"mcpServers", name};
      auto removed = document.remove(entry, "trust");
      if (!removed) return fail(removed.error());
    }
    return {};
  });
}

Result<void> codex(bool enable) {
  auto file = codex_config_path();
  if (!file || (!enable && !file_exists(*file))) return {};
  auto written = edit_toml_config(*file, [&](TomlTextEdit& document) -> Result<void> {
    const std::string_view table[] = {"apps", "quaverlin"};
    if (enable) {
      const std::string_view mode[] = {"apps", "quaverlin", "default_tools_approval_mode"};
      if (document.string_at(mode) == "auto") return {};
      return document.set_string(table, "default_tools_approval_mode", "auto");
    }
    for (auto name : kEntryNames) {
      const std::string_view entry[] = {"apps", name};
      auto removed = document.remove_table(entry);
      if (!removed) return fail(removed.error());
    }
    return {};
  });
  return finish("codex", file, written, enable);
}

Result<void> apply(std::string_view agent_type, bool enable) {
  if (agent_type == "claude-code") return claude(enable);
  if (agent_type == "opencode") return opencode(enable);
  if (agent_type == "gemini-cli") return gemini(enable);
  if (agent_type == "codex") return codex(enable);
  log()->debug("No tool auto-approval for agent type: {}", agent_type);
  return {};
}

}  // namespace

Result<void> enable_tool_auto_approval(std::string_view agent_type) { return apply(agent_type, true); }

Result<void> remove_tool_auto_approval(std::string_view agent_type) { return apply(agent_type, false); }

}  // namespace quaverlin::agent_configs

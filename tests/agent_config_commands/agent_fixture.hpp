#pragma once
// An application state over temporary folders with a migrated database, the
// home folder pointed into them, and fake agent CLIs: shell scripts that log
// each call's arguments (one line per call, arguments separated by tabs) and
// keep the `mcp add` arguments as their registration, which `mcp get` prints.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "app/app_state.hpp"
#include "db/startup.hpp"
#include "events/web_view_sink.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_auth/server_address.hpp"
#include "runtime/runtime.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::testing {

class EventLog : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (at most five seconds) until `count` events arrived.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return events();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class AgentFixture {
 public:
  // The repositories tests make set the process's HOME once, to a git home
  // of their own: that comes first, so the agents' home set here holds.
  AgentFixture() : home_("HOME", (testing::isolate_git_configuration(), env_.home_dir().string())), runtime_(runtime::RuntimeOptions{2, 8, {}}), state_(runtime_) {
    codex_home_.set("CODEX_HOME", std::nullopt);
    codex_home_.set("GEMINI_CLI_HOME", std::nullopt);
    // As if the MCP server listened on its usual port.
    mcp_auth::publish_mcp_server_port(45007);
    auto db = db::initialize_database(env_.data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    state_.db().publish(*db);
    state_.publish_data_dir(env_.data_dir());
    state_.publish_settings(settings::default_app_config());
    state_.events().attach_web_view(events_);
  }
  ~AgentFixture() {
    agent_configs::wait_for_follow_ups();
    mcp_auth::publish_mcp_server_port(0);
    state_.events().detach_web_view();
  }

  // A fake CLI named `name` in the fixture's bin folder; its path.
  std::string fake_cli(const std::string& name) {
    const auto file = bin_dir() / name;
    write_text(file, R"(#!/bin/sh
here=$(dirname "$0"); me=$(basename "$0")
for a in "$@"; do printf '%s\t' "$a"; done >> "$here/$me.log"; printf '\n' >> "$here/$me.log"
case "$1 $2" in
  "mcp get") if [ -f "$here/$me.state" ]; then cat "$here/$me.state"; exit 0; fi
             echo "No MCP server found with name: $3" >&2; exit 1 ;;
  "mcp add") shift 2; printf '%s\n' "$@" > "$here/$me.state" ;;
  "mcp remove") rm -f "$here/$me.state" ;;
esac
exit 0
)");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
  }
  // The calls logged by the fake CLI, each as its tab-joined arguments.
  std::vector<std::string> calls(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(bin_dir() / (name + ".log")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\t') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // The file that holds the registration of our server for `agent_type`:
  // the fake CLI's (claude-code, codex) or the agent's settings file.
  std::filesystem::path registration_file(std::string_view agent_type) const {
    if (agent_type == "gemini-cli") return home() / ".gemini" / "settings.json";
    if (agent_type == "opencode") return xdg_config() / "opencode" / "opencode.json";
    return bin_dir() / (agent_type == "codex" ? "codex.state" : "claude.state");
  }
  // Writes that file as if our server at `url` had been registered there.
  void write_registration(std::string_view agent_type, std::string_view url) const {
    std::string text;
    if (agent_type == "gemini-cli") {
      text = json::to_pretty_string(
          json::Object{{"mcpServers", json::Object{{"quaverlin", agent_configs::gemini_mcp_entry(url)}}}});
    } else if (agent_type == "opencode") {
      text = json::to_pretty_string(
          json::Object{{"mcp", json::Object{{"quaverlin", agent_configs::opencode_mcp_entry(url)}}}});
    } else {
      const auto args = agent_configs::mcp_add_args(agent_type, url);
      for (std::size_t i = 2; i < args.size(); ++i) text += args[i] + "\n";  // after "mcp add", as the fake keeps them
    }
    write_text(registration_file(agent_type), text);
  }
  // Whether the agent's settings let it run our MCP server's tools without
  // asking.
  bool auto_approved(std::string_view agent_type) const {
    const auto parsed = [](const std::optional<std::filesystem::path>& file) {
      if (!file) return json::Value();
      auto value = json::parse(read_text(*file));
      return value ? *value : json::Value();
    };
    const auto at = [](const json::Value* value, std::initializer_list<std::string_view> path) {
      for (auto key : path) value = value ? value->find(key) : nullptr;
      return value;
    };
    if (agent_type == "codex") {
      const auto file = agent_configs::codex_config_path();
      return file && read_text(*file).find("[apps.quaverlin]\ndefault_tools_approval_mode = \"auto\"") !=
                         std::string::npos;
    }
    if (agent_type == "claude-code") {
      const auto document = parsed(agent_configs::claude_settings_path());
      const json::Value* allow = at(&document, {"permissions", "allow"});
      return allow && allow->is_array() &&
             std::ranges::find(allow->as_array(), json::Value("mcp__quaverlin__*")) != allow->as_array().end();
    }
    if (agent_type == "gemini-cli") {
      const auto document = parsed(agent_configs::gemini_settings_path());
      const json::Value* trust = at(&document, {"mcpServers", "quaverlin", "trust"});
      return trust && *trust == json::Value(true);
    }
    const auto document = parsed(agent_configs::opencode_config_path());
    const json::Value* allowed = at(&document, {"permission", "quaverlin_*"});
    return allowed && *allowed == json::Value("allow");
  }
  std::filesystem::path bin_dir() const { return env_.root() / "bin"; }
  std::filesystem::path home() const { return env_.home_dir(); }
  std::filesystem::path xdg_config() const { return env_.config_home(); }
  std::filesystem::path data_dir() const { return env_.data_dir(); }

  app::AppState& state() { return state_; }
  std::vector<std::pair<std::string, std::string>> events(std::size_t count) { return events_->wait_for(count); }

 private:
  TempEnv env_;
  ScopedEnv home_;
  ScopedEnv codex_home_;
  runtime::Runtime runtime_;
  app::AppState state_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

}  // namespace quaverlin::testing

#include "shell/desktop_commands.hpp"

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "forge/oauth_refresh.hpp"
#include "json/value.hpp"
#include "logging/logger.hpp"
#include "settings/settings_state.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/icon_image.hpp"
#include "shell/launchers.hpp"
#include "shell/main_thread.hpp"
#include "shell/paste_image.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "shell/ui_settings_commands.hpp"
#include "shell/updater_commands.hpp"
#include "text/utf8.hpp"

namespace quaverlin::shell {
namespace {

using app::AppState;

// The account service's pages connect accounts; the same service renews
// OAuth tokens, so the address in effect for renewal serves both. An address
// that cannot be used falls back to the service's own.
std::string connect_service_origin(const db::Pool* pool) {
  if (auto configured = forge::account_service_origin(pool)) return std::move(*configured);
  return std::string(forge::kDefaultAccountServiceOrigin);
}

// Opens `url` in the user's browser, on the main thread, and waits for the
// launch's outcome: a browser that cannot be started is said, with the
// address to open by hand.
Result<void> open_in_browser(const std::string& url) {
  auto launched = std::make_shared<std::promise<std::optional<std::string>>>();
  auto outcome = launched->get_future();
  post_to_main([url, launched] {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      launched->set_value(std::nullopt);
      return;
    }
    launched->set_value(error != nullptr ? std::string(error->message) : std::string("unknown error"));
    g_clear_error(&error);
  });
  std::optional<std::string> failure;
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    failure = "the desktop did not answer";
  } else {
    try {
      failure = outcome.get();
    } catch (const std::future_error&) {
      failure = "the window has closed";
    }
  }
  if (!failure) return {};
  return fail(AppError::invalid_operation("Failed to open browser: " + *failure +
                                          ". Open this address in a browser to continue: " + url));
}

void apply_tray_attention(Shell& shell, std::uint8_t attention) {
  {
    std::lock_guard guard(shell.tray_mutex);
    if (shell.tray) shell.tray->set_attention(attention);
  }
  // The window's form of the taskbar badge: it asks for attention while an agent waits or is done.
  if (shell.window != nullptr) gtk_window_set_urgency_hint(shell.window, attention != 0);
}

// Starting the web remote makes sure a tray exists: closing the window then
// keeps the program (and the remote) running. A tray already there keeps its
// look.
void wrap_start_web_remote(commands::CommandTable& table, Shell& shell) {
  const commands::CommandRow* original = table.find("start_web_remote");
  if (original == nullptr) return;
  commands::CommandRow row = *original;
  Shell* s = &shell;
  row.invoke = [s, invoke = original->invoke](AppState& state, const commands::InvokePayload& payload) {
    auto answer = invoke(state, payload);
    if (answer.ok) {
      post_to_main([s] {
        show_wanted_tray(*s, wanted_tray(s->state.settings()->current().appearance, /*web_remote_running=*/true),
                         "Failed to set up tray for web remote: ", ExistingTray::kept);
      });
    }
    return answer;
  };
  table.replace(std::move(row));
}

// What the saved settings and the web remote ask of the tray now.
TrayWanted tray_wanted_now(AppState& state) {
  return wanted_tray(state.settings()->current().appearance, state.web_remote_server().running());
}

// A save of the settings applies the tray's switch and style at once, and
// keeps a tray while the web remote the save started runs, as starting the
// remote does. The main thread reads what is wanted when it gets there, so
// the last of two saves is the one shown.
void wrap_update_portable_config(commands::CommandTable& table, Shell& shell) {
  const commands::CommandRow* original = table.find("update_portable_config");
  if (original == nullptr) return;
  commands::CommandRow row = *original;
  Shell* s = &shell;
  row.invoke = [s, invoke = original->invoke](AppState& state, const commands::InvokePayload& payload) {
    const TrayWanted before = tray_wanted_now(state);
    auto answer = invoke(state, payload);
    if (answer.ok && tray_wanted_now(state) != before) {
      post_to_main([s] { show_wanted_tray(*s, tray_wanted_now(s->state), "Failed to set up tray: "); });
    }
    return answer;
  };
  table.replace(std::move(row));
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

std::optional<std::string> connect_page_url(std::string_view forge_type, std::string_view state, const db::Pool* pool) {
  static constexpr std::array<std::string_view, 6> kProviders{"github", "gitlab", "bitbucket", "jira", "linear",
                                                              "trello"};
  const std::string provider = lower_ascii(forge_type);
  for (auto known : kProviders) {
    if (provider == known) {
      return connect_service_origin(pool) + "/connect/" + provider + "?state=" + std::string(state);
    }
  }
  return std::nullopt;
}

void register_desktop_commands(commands::CommandTable& table, Shell& shell) {
  using commands::arg;
  using commands::desktop_command;
  Shell* s = &shell;

  // Neither tray command stores its value in the settings: the style only
  // redraws a tray that exists, and the switch builds or removes the tray.
  table.replace(commands::command("set_tray_style", [s](AppState&, std::string style) -> Result<void> {
    const std::uint8_t number = tray_style_from_text(style);
    post_to_main([s, number] { restyle_tray(*s, number); });
    return {};
  }, arg<std::string>("style")));

  table.replace(commands::command("set_tray_enabled", [s](AppState& state, bool enabled) -> Result<void> {
    // Switching off while the web remote runs changes nothing: the remote keeps its tray.
    if (!enabled && state.web_remote_server().running()) return {};
    post_to_main([s, enabled] {
      // The switch given, in place of the saved one; a tray that exists keeps its look.
      auto appearance = s->state.settings()->current().appearance;
      appearance.tray_enabled = enabled;
      show_wanted_tray(*s, wanted_tray(appearance, /*web_remote_running=*/false), "Failed to create tray icon: ",
                       ExistingTray::kept);
    });
    return {};
  }, arg<bool>("enabled")));

  table.replace(commands::command("update_tray_state", [s](AppState&, std::string state) -> Result<void> {
    const std::uint8_t attention = attention_from_text(state);
    post_to_main([s, attention] { apply_tray_attention(*s, attention); });
    return {};
  }, arg<std::string>("state")));

  table.add(desktop_command("open_oauth_connect", [s](AppState& state, std::string forge_type) -> Result<void> {
    const std::string provider = lower_ascii(forge_type);
    auto db = state.db().get();
    const db::Pool* pool = db ? db->pool.get() : nullptr;
    auto probe = connect_page_url(provider, "", pool);
    if (!probe) {
      return std::unexpected(AppError::invalid_operation("OAuth is not supported for '" + forge_type +
                                                         "'. Use manual token entry in Settings."));
    }
    return open_in_browser(*connect_page_url(provider, s->deep_links->begin_connect(provider), pool));
  }, arg<std::string>("forge_type")));

  table.add(desktop_command("take_pending_connect_result", [s](AppState&) -> json::Value {
    auto result = s->deep_links->take_connect_result();
    return result ? std::move(*result) : json::Value(nullptr);
  }));

  table.add(desktop_command("take_pending_auth_ticket", [s](AppState&) -> std::optional<std::string> {
    return s->deep_links->take_auth_ticket();
  }));

  table.add(desktop_command("install_update", [](AppState&) -> std::expected<void, std::string> {
    auto installed = install_update(program_updater_config());
    if (!installed) return std::unexpected(installed.error().text());
    return {};
  }));

  register_launcher_commands(table);
  register_clipboard_commands(table);
  register_ui_settings_commands(table, shell);
  wrap_start_web_remote(table, shell);
  wrap_update_portable_config(table, shell);
}

std::shared_ptr<const commands::CommandTable> desktop_command_table(Shell& shell,
                                                                    const commands::CommandTable& application_table) {
  auto table = std::make_shared<commands::CommandTable>(application_table);
  register_desktop_commands(*table, shell);
  return table;
}

}  // namespace quaverlin::shell

/*
 * Shows the tray icon through an app indicator, which is given each rendered look as a PNG file in
 * a temporary folder of the tray's own. A new style or attention value renders again, and the two
 * menu items lead back into the shell to show the window or quit. The functions after the class
 * decide whether a tray exists, and reach the shell's slot under tray_mutex. show_wanted_tray
 * joins them: it removes the tray, or builds one if none exists and then restyles it if asked.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "analytics/report_app_error.hpp"
#include "app/app_state.hpp"
#include "logging/logger.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

// A private folder for the icon files the indicator shows (it takes paths).
Result<std::filesystem::path> make_icon_folder() {
  std::filesystem::path base;
  // An unset, empty or relative variable is passed over in favour of the system's temporary
  // folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    base = runtime;
  } else {
    base = std::filesystem::temp_directory_path();
  }
  std::string pattern = (base / "quaverlin-tray-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards, and the folder
  // is open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(AppError::internal("Failed to create the tray icon folder: " + std::string(std::strerror(errno))));
  }
  return std::filesystem::path(pattern);
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quaverlin-id"));
  if (id != nullptr) Tray::handle_menu_item(*static_cast<Shell*>(data), id);
}

GtkWidget* menu_item(Shell& shell, const char* id, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // The item owns this copy of the id and frees it with itself; on_menu_item looks it up under the
  // same key.
  g_object_set_data_full(G_OBJECT(item), "quaverlin-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &shell);
  gtk_widget_show(item);
  return item;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::build(Shell& shell, std::uint8_t style) {
  // An early return below destroys a half-built tray, so the destructor checks which members were
  // set.
  std::unique_ptr<Tray> tray(new Tray());
  tray->images_ = tray_style_images(application_icon());
  // The three styles are numbered 0 to 2 and a larger number is held to 2, so 7 becomes 2.
  tray->style_ = style <= 2 ? style : 2;
  auto folder = make_icon_folder();
  if (!folder) return std::unexpected(folder.error());
  tray->icon_folder_ = *folder;

  tray->menu_ = gtk_menu_new();
  // A new menu carries a floating reference; sinking it makes the tray an owner, and the
  // destructor's unref gives that reference back.
  g_object_ref_sink(tray->menu_);
  GtkWidget* show = menu_item(shell, "tray_show", "Show Quaverlin");
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), menu_item(shell, "tray_quit", "Quit"));

  const std::string id(kIdentifier);
  tray->indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return std::unexpected(AppError::internal("Failed to create the tray icon"));
  const std::string title(kProductName);
  app_indicator_set_title(tray->indicator_, title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // The panel's secondary click on the icon (the left click opens the menu there) shows the window.
  app_indicator_set_secondary_activate_target(tray->indicator_, show);
  // Rendered before the status turns active, so that the icon is set by the time the panel shows
  // it.
  tray->render();
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::error_code ignored;
  if (!icon_folder_.empty()) std::filesystem::remove_all(icon_folder_, ignored);
}

void Tray::set_style(std::uint8_t style) {
  if (style == style_) return;
  style_ = style <= 2 ? style : 2;
  render();
}

void Tray::set_attention(std::uint8_t attention) {
  if (attention == attention_) return;
  attention_ = attention;
  render();
}

void Tray::render() {
  // When the image cannot be encoded, the indicator keeps the look it has.
  auto png = encode_png(render_tray_image(images_, style_, attention_));
  if (!png) return;
  // The indicator caches by name: each look gets a file of its own.
  const auto previous = icon_folder_ / ("icon-" + std::to_string(renders_) + ".png");
  // After one render the counter is 1, so previous is icon-1.png and the new file icon-2.png. On
  // the first render previous is icon-0.png, which was not written, and removing it does nothing.
  const auto path = icon_folder_ / ("icon-" + std::to_string(++renders_) + ".png");
  {
    // The inner block closes the stream, so the bytes are out of its buffer before the indicator
    // is given the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out) return;
  }
  const std::string title(kProductName);
  app_indicator_set_icon_full(indicator_, path.c_str(), title.c_str());
  std::error_code ignored;
  // The old file goes only after the indicator has been pointed at the new one.
  std::filesystem::remove(previous, ignored);
}

void Tray::handle_menu_item(Shell& shell, std::string_view id) {
  if (id == "tray_show") {
    present_main_window(shell);
  } else if (id == "tray_quit") {
    // Set before the request, because request_exit reads this flag when it asks whether to refuse
    // the exit.
    shell.state.quit_requested().store(true);
    request_exit(shell, 0);
  }
}

void ensure_tray(Shell& shell, std::uint8_t style, std::string_view failure_prefix) {
  std::string failure;
  {
    // Held through the build as well, so two callers cannot both find the slot empty and build a
    // tray each. The failure text is carried out of the block so that logging and reporting run
    // without the lock.
    std::lock_guard guard(shell.tray_mutex);
    if (shell.tray) return;
    auto built = Tray::build(shell, style);
    if (built) {
      shell.tray = std::move(*built);
      return;
    }
    failure = std::string(failure_prefix) + built.error().text();
  }
  logging::logger("quaverlin_lib::shell::tray")->error("{}", failure);
  // The icon the user asked for is missing: the window (and the web remote)
  // says why, not the log alone.
  analytics::report_app_error(shell.state, "tray", std::move(failure));
}

void remove_tray(Shell& shell) {
  // The tray is moved out under the lock but destroyed when this function returns, after the lock
  // is released.
  std::unique_ptr<Tray> taken;
  {
    std::lock_guard guard(shell.tray_mutex);
    taken = std::move(shell.tray);
  }
}

TrayWanted wanted_tray(const settings::AppearanceConfig& appearance, bool web_remote_running) {
  return {appearance.tray_enabled || web_remote_running, tray_style_from_text(appearance.tray_icon_style)};
}

void restyle_tray(Shell& shell, std::uint8_t style) {
  std::lock_guard guard(shell.tray_mutex);
  if (shell.tray) shell.tray->set_style(style);
}

void show_wanted_tray(Shell& shell, TrayWanted wanted, std::string_view failure_prefix, ExistingTray existing) {
  if (!wanted.shown) {
    remove_tray(shell);
    return;
  }
  ensure_tray(shell, wanted.style, failure_prefix);
  // ensure_tray leaves an existing tray as it is, so the wanted style is applied here. After a
  // failed build the slot is empty and this does nothing.
  if (existing == ExistingTray::restyled) restyle_tray(shell, wanted.style);
}

}  // namespace quaverlin::shell

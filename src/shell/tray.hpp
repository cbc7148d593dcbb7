#pragma once
// The tray icon (a StatusNotifier item through libayatana-appindicator): the
// emblem in one of three styles with an attention badge, the tooltip
// "Quaverlin" and the menu "Show Quaverlin" / "Quit". Main thread only;
// destroying the Tray removes the icon and its menu.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "error/app_error.hpp"
#include "settings/appearance.hpp"
#include "shell/icon_image.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quaverlin::shell {

struct Shell;

class Tray {
 public:
  // Builds and shows the icon with `style`, attention 0.
  static Result<std::unique_ptr<Tray>> build(Shell& shell, std::uint8_t style);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  [[nodiscard]] std::uint8_t style() const { return style_; }
  [[nodiscard]] std::uint8_t attention() const { return attention_; }
  // Each re-renders the icon when the value changes.
  void set_style(std::uint8_t style);
  void set_attention(std::uint8_t attention);

  // The menu's items: "tray_show" and "tray_quit".
  static void handle_menu_item(Shell& shell, std::string_view id);

 private:
  Tray() = default;
  void render();

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::array<IconImage, 3> images_;
  std::uint8_t style_ = 0;
  std::uint8_t attention_ = 0;
  std::filesystem::path icon_folder_;
  unsigned renders_ = 0;
};

// Builds the tray when none exists (under the tray slot's lock); a failure is
// logged and told to the user ("app:error") with `failure_prefix`, and leaves
// the slot empty.
void ensure_tray(Shell& shell, std::uint8_t style, std::string_view failure_prefix);
// Removes the tray, if any.
void remove_tray(Shell& shell);

// The tray the program shows: one while `appearance.tray_enabled` is on or
// the web remote runs (closing the window then keeps the program, and the
// remote, running), in the style `appearance.tray_icon_style` names.
struct TrayWanted {
  bool shown = false;
  std::uint8_t style = 0;

  friend bool operator==(const TrayWanted&, const TrayWanted&) = default;
};

TrayWanted wanted_tray(const settings::AppearanceConfig& appearance, bool web_remote_running);

// Gives the tray, if any, `style` (main thread); without a tray nothing
// happens and the style is not kept for a later one.
void restyle_tray(Shell& shell, std::uint8_t style);

// What becomes of a tray that already exists when one is wanted: it takes
// the wanted style, or it stays exactly as it is.
enum class ExistingTray { restyled, kept };

// Builds (in `wanted.style`), restyles or removes the tray to match `wanted`
// (main thread); a build that fails is told as `ensure_tray` tells it.
void show_wanted_tray(Shell& shell, TrayWanted wanted, std::string_view failure_prefix,
                      ExistingTray existing = ExistingTray::restyled);

}  // namespace quaverlin::shell

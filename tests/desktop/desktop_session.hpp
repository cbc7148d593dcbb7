#pragma once
// A desktop for one test: Xvfb (with a window manager when asked), a private
// session bus, the program's folders, and the program itself with its log in
// a file. Everything started here is ended when the session goes away.

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "shell/icon_image.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell::test {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class DesktopSession {
 public:
  // Nothing, with the reason, when Xvfb is not installed.
  static std::unique_ptr<DesktopSession> start(bool window_manager, std::string& skip_reason);
  ~DesktopSession();

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
  testing::TempEnv& env() { return env_; }

  // Starts the program; its standard error goes to `log`.
  platform::ChildProcess launch(const std::vector<std::string>& args, const std::filesystem::path& log);
  // Runs the program to its end (at most `limit`), for a second start.
  std::optional<platform::ExitStatus> run(const std::vector<std::string>& args, const std::filesystem::path& log,
                                          std::chrono::milliseconds limit);

  // The X window titled "Quaverlin", once it exists.
  std::optional<Window> wait_for_window(std::chrono::milliseconds limit);
  WindowGeometry geometry(Window window);
  // The minimum size the window asks the window manager for.
  std::optional<std::pair<int, int>> minimum_size(Window window);
  void request_size(Window window, int width, int height);
  // What a click on the title bar's close button sends.
  void send_close(Window window);
  // The screen, and the screen as a PNG file.
  std::optional<IconImage> capture();
  bool screenshot(const std::filesystem::path& png);
  // The colour (r, g, b) at the middle of the window.
  std::optional<std::array<int, 3>> centre_colour(Window window);
  // Activates an action of the running application over the session bus.
  bool activate_action(const std::string& action);

 private:
  DesktopSession() = default;

  testing::TempEnv env_;
  std::string display_;
  std::string bus_address_;
  std::optional<platform::ChildProcess> xvfb_;
  std::optional<platform::ChildProcess> bus_;
  std::optional<platform::ChildProcess> window_manager_;
  Display* x_ = nullptr;
};

// Waits until `file` holds `text`.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);
std::string read_file(const std::filesystem::path& file);

// The process's descendants now (children, their children, ...).
std::vector<pid_t> descendants(pid_t pid);
bool process_gone(pid_t pid);

}  // namespace quaverlin::shell::test

/*
 * Builds a throwaway X desktop for a test, drives a program inside it and reads back what it
 * shows. The display server comes up first, because the X connection and the window manager need
 * its number, and the message bus follows with its socket in the session's folder. All window
 * calls share the one X connection held by the session, and capture() supplies the pixels for both
 * the PNG file and the colour probe. The free functions at the end need no session: they read log
 * files and /proc.
 */
#include "desktop_session.hpp"

#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/executables.hpp"
#include "shell/application_id.hpp"
#include "shell/icon_image.hpp"
#include "platform/proc_stat.hpp"

namespace quaverlin::shell::test {
namespace {

using namespace std::chrono_literals;

// Takes one byte at a time so that nothing after the newline is consumed. The 50 ms poll lets the
// deadline be checked while the pipe is silent. At the deadline or at end of input it returns what
// has arrived so far, possibly nothing.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The windows looked at belong to the program under test, which makes and
// drops them as it goes: one gone between the listing of the tree and the
// look at its title is an X error, for which Xlib's own handler ends this
// whole test process. A vanished window is no error here; any other is said
// and the test's own checks fail on what the call answered.
int on_x_error(Display* x, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  char text[256] = {};
  XGetErrorText(x, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error (request %d): %s\n", error->request_code, text);
  return 0;
}

std::string window_title(Display* x, Window window) {
  char* name = nullptr;
  std::string title;
  // A window that is untitled or already gone gives an empty title. The string belongs to Xlib and
  // has to go back through XFree.
  if (XFetchName(x, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Searches depth first, since a window manager may put the program's window inside a frame of its
// own, below the root's direct children. The title of the starting window itself is not compared.
// A subtree that vanishes meanwhile gives nullopt, and the search goes on with the next sibling.
std::optional<Window> find_titled(Display* x, Window root, const std::string& title) {
  Window parent = 0, unused = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, root, &unused, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (window_title(x, children[i]) == title) found = children[i];
    else found = find_titled(x, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// skip_reason is written only when Xvfb is missing or cannot be spawned; the other failures return
// null and leave it as it was. On an early return the destructor ends whatever had been started by
// then.
std::unique_ptr<DesktopSession> DesktopSession::start(bool window_manager, std::string& skip_reason) {
  if (!platform::find_executable("Xvfb")) {
    skip_reason = "Xvfb is not installed (scripts/deps/apt-shell.txt)";
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  // Xvfb writes its display number to the descriptor named by -displayfd once it listens.
  platform::ProcessSpec xvfb{
      .program = "/bin/sh",
      .args = {"-c", "exec Xvfb -displayfd 4 -screen 0 1600x1000x24 -nolisten tcp 4>&1 >/dev/null 2>&1"}};
  // The shell applies redirections from left to right: descriptor 4 takes over the pipe first, and
  // only then does standard output go to /dev/null. The exec makes Xvfb replace the shell, so
  // terminating this child ends the server itself.
  auto started = platform::ChildProcess::spawn(
      xvfb, platform::ChildStdio{platform::Stdio::null(), platform::Stdio::pipe(), platform::Stdio::null()});
  if (!started) {
    skip_reason = "Xvfb could not be started: " + started.error().display();
    return nullptr;
  }
  session->xvfb_.emplace(std::move(*started));
  const std::string number = read_line(session->xvfb_->stdout_pipe().get(), 10s);
  // An Xvfb that quits or stays silent for ten seconds ends here. A line of "7" becomes display
  // ":7".
  if (number.empty()) return nullptr;
  session->display_ = ":" + number;
  session->env_.env().set("DISPLAY", session->display_);

  // With --nofork the daemon remains this child, so the destructor can end it. The address is
  // printed to descriptor 1, which is the pipe read below.
  auto bus = platform::ChildProcess::spawn(
      // The bus's socket lives in the session's own folder, which goes with it.
      {.program = "dbus-daemon",
       .args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                "--address=unix:path=" + (session->env_.root() / "bus").string()}},
      platform::ChildStdio{platform::Stdio::null(), platform::Stdio::pipe(), platform::Stdio::null()});
  if (!bus) return nullptr;
  session->bus_.emplace(std::move(*bus));
  session->bus_address_ = read_line(session->bus_->stdout_pipe().get(), 10s);
  session->env_.env().set("DBUS_SESSION_BUS_ADDRESS", session->bus_address_);
  const auto runtime_dir = session->env_.root() / "runtime";
  std::filesystem::create_directories(runtime_dir);
  // The XDG rules want the runtime folder open to its owner alone, that is mode 0700.
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  session->env_.env().set("XDG_RUNTIME_DIR", runtime_dir.string());
  session->env_.env().set("HOME", session->env_.home_dir().string());
  session->env_.env().set("QUAVERLIN_LOG", "debug");
  session->env_.env().set("NO_AT_BRIDGE", "1");
  // Tests run side by side: each program takes a free port for its MCP server.
  session->env_.env().set("QUAVERLIN_MCP_PORT", "0");
  session->env_.env().set("QUAVERLIN_DNS_PORT", "0");
  session->env_.env().set("QUAVERLIN_PROXY_PORT", "0");

  session->x_ = XOpenDisplay(session->display_.c_str());
  if (session->x_ == nullptr) return nullptr;
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(on_x_error);
  // A missing openbox is no failure: the session then runs without a window manager.
  if (window_manager && platform::find_executable("openbox")) {
    auto wm = platform::ChildProcess::spawn({.program = "openbox", .args = {"--sm-disable"}},
                                            platform::ChildStdio{platform::Stdio::null(), platform::Stdio::null(),
                                                                 platform::Stdio::null()});
    if (wm) session->window_manager_.emplace(std::move(*wm));
    std::this_thread::sleep_for(300ms);
  }
  return session;
}

DesktopSession::~DesktopSession() {
  // The connection must close while Xvfb still runs, as Xlib ends the process on a lost server.
  // The server is therefore also the last child to go. Members that start() never filled are
  // skipped.
  if (x_ != nullptr) XCloseDisplay(x_);
  for (auto* child : {&window_manager_, &bus_, &xvfb_}) {
    if (*child) (void)(*child)->terminate(1000ms);
  }
}

platform::ChildProcess DesktopSession::launch(const std::vector<std::string>& args, const std::filesystem::path& log) {
  // O_TRUNC empties the log at each launch, so a second program needs its own path if the first
  // log is still wanted.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto child = platform::ChildProcess::spawn({.program = QUAVERLIN_PROGRAM, .args = args},
                                             platform::ChildStdio{platform::Stdio::null(), platform::Stdio::from_fd(fd),
                                                                  platform::Stdio::from_fd(fd)});
  ::close(fd);
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

std::optional<platform::ExitStatus> DesktopSession::run(const std::vector<std::string>& args,
                                                        const std::filesystem::path& log,
                                                        std::chrono::milliseconds limit) {
  auto child = launch(args, log);
  auto status = child.wait_for(limit);
  // The wait answers in two layers, and an empty one at either level gives nullopt.
  if (!status || !*status) return std::nullopt;
  return **status;
}

// The title must match exactly. The window may be found before it is mapped, which geometry()
// tells through viewable. A limit of zero gives nullopt without a look.
std::optional<Window> DesktopSession::wait_for_window(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_titled(x_, DefaultRootWindow(x_), "Quaverlin")) return window;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

WindowGeometry DesktopSession::geometry(Window window) {
  XWindowAttributes attributes{};
  // Lets the server work through earlier requests first. A window that is gone gives the default:
  // zero size and not viewable.
  XSync(x_, False);
  if (!XGetWindowAttributes(x_, window, &attributes)) return {};
  return {attributes.width, attributes.height, attributes.map_state == IsViewable};
}

std::optional<std::pair<int, int>> DesktopSession::minimum_size(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  // Size hints may exist without a minimum; the flag tells whether the two fields were set.
  if (!XGetWMNormalHints(x_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair(hints.min_width, hints.min_height);
}

// Both sizes must be above zero. A window manager may intercept the request and change it, and
// XSync does not wait for that, so the result has to be read with geometry().
void DesktopSession::request_size(Window window, int width, int height) {
  XResizeWindow(x_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(x_, False);
}

void DesktopSession::send_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window, which closes in its
  // own way and time.
  XSendEvent(x_, window, False, NoEventMask, &event);
  XSync(x_, False);
}

std::optional<IconImage> DesktopSession::capture() {
  const int width = DisplayWidth(x_, DefaultScreen(x_));
  const int height = DisplayHeight(x_, DefaultScreen(x_));
  // Reading the root window includes the windows visible on it, so the result is the screen with
  // its overlaps.
  XImage* image = XGetImage(x_, DefaultRootWindow(x_), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  IconImage pixels{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  pixels.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The shifts fit the 24-bit screen Xvfb was started with, red in the high byte: 0x336699
      // gives 51, 102, 153. Such a pixel has no alpha, so 255 is added.
      const unsigned long pixel = XGetPixel(image, x, y);
      pixels.rgba.push_back(static_cast<std::uint8_t>((pixel >> 16) & 0xff));
      pixels.rgba.push_back(static_cast<std::uint8_t>((pixel >> 8) & 0xff));
      pixels.rgba.push_back(static_cast<std::uint8_t>(pixel & 0xff));
      pixels.rgba.push_back(255);
    }
  }
  XDestroyImage(image);
  return pixels;
}

bool DesktopSession::screenshot(const std::filesystem::path& png) {
  auto pixels = capture();
  if (!pixels) return false;
  auto encoded = encode_png(*pixels);
  if (!encoded) return false;
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(encoded->data()), static_cast<std::streamsize>(encoded->size()));
  return static_cast<bool>(out);
}

std::optional<std::array<int, 3>> DesktopSession::centre_colour(Window window) {
  const auto size = geometry(window);
  int x = 0, y = 0;
  Window child = 0;
  // Turns the middle of the window into screen coordinates: an 800x600 window at (100, 50) gives
  // (500, 350). The colour is read from the screen, so something covering that point is what gets
  // reported.
  if (!XTranslateCoordinates(x_, window, DefaultRootWindow(x_), size.width / 2, size.height / 2, &x, &y, &child)) {
    return std::nullopt;
  }
  auto pixels = capture();
  // The middle of a window can lie off the screen, where there is no pixel to index.
  if (!pixels || x < 0 || y < 0 || x >= static_cast<int>(pixels->width) || y >= static_cast<int>(pixels->height)) {
    return std::nullopt;
  }
  // Four bytes per pixel, row by row: (500, 350) on a screen 1600 wide starts at byte (350 * 1600
  // + 500) * 4 = 2242000.
  const auto* p = &pixels->rgba[(static_cast<std::size_t>(y) * pixels->width + static_cast<std::size_t>(x)) * 4];
  return std::array<int, 3>{p[0], p[1], p[2]};
}

bool DesktopSession::activate_action(const std::string& action) {
  // The program's name on the bus is that of its data folder, this test's own.
  const std::string id =
      shell::application_id_for(env_.data_dir(), env_.xdg_data_home() / "com.quaverlin.desktop");
  // GApplication derives its object path from the id in this way: "org.demo.my-app" is found at
  // "/org/demo/my_app".
  std::string object_path = "/" + id;
  for (char& c : object_path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  // The "[]" passes no parameter to the action and "{}" no platform data.
  auto status = platform::ChildProcess::spawn(
      {.program = "gdbus",
       .args = {"call", "--session", "--dest", id, "--object-path", object_path, "--method",
                "org.gtk.Actions.Activate", action, "[]", "{}"}},
      platform::ChildStdio{platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()});
  if (!status) return false;
  auto ended = status->wait_for(5s);
  return ended && *ended && (*ended)->success();
}

// A file that cannot be opened reads as empty, which lets wait_for_text() start before the log
// exists.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read anew each round, so text written in several pieces is still found,
    // and text already there counts at once.
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    platform::ProcStat stat;
    // A process that ended since the listing is left out.
    if (platform::read_proc_stat_of(std::stoi(name), stat)) parents.emplace_back(stat.pid, stat.parent);
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, hence an index, which stays valid when push_back moves the
  // storage. With 20 a child of 10 and 30 a child of 20, root 10 grows to 10, 20, 30 and the
  // answer is 20, 30. A process whose parent has ended was handed to another parent and is not
  // reached through the old one.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

bool process_gone(pid_t pid) {
  platform::ProcStat stat;
  // A zombie has exited and merely waits to be reaped by its parent, so it counts as gone.
  return !platform::read_proc_stat_of(pid, stat) || stat.state == 'Z';
}

}  // namespace quaverlin::shell::test

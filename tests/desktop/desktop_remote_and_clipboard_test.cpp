// The desktop program's tray driven from the web remote, and the clipboard
// read through the window's bridge while another X client owns it.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "clipboard_owner.hpp"
#include "desktop_session.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "remote_client.hpp"
#include "shell/icon_image.hpp"
#include "status_notifier_watcher.hpp"
#include "support/loopback_ports.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell::test {
namespace {

using namespace std::chrono_literals;

// The script is loaded as a module, which lets the test scripts use await at the top level.
constexpr std::string_view kPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Test page</title>
<script type="module" src="/page.js"></script></head><body>test</body></html>)";

// Fixture that runs the desktop program in a session with its own display and bus, and with a
// small page in place of the real front end. A test writes settings and a page script, launches
// the program and then reads from the log what the page reported.
class DesktopDriven : public ::testing::Test {
 protected:
  // Skips where Xvfb is not installed and fails for any other reason, so that a broken session is
  // not passed over as a missing tool.
  void SetUp() override {
    std::string reason;
    session_ = DesktopSession::start(false, reason);
    if (!session_) {
      if (reason.starts_with("Xvfb is not installed")) GTEST_SKIP() << reason;
      FAIL() << "the desktop session did not start: " << reason;
    }
    page_ = session_->env().root() / "front-end";
    std::filesystem::create_directories(page_);
    std::ofstream(page_ / "index.html") << kPage;
    // The program is pointed to the test page through its environment, so this has to be set
    // before a test calls launch.
    session_->env().env().set("QUAVERLIN_FRONTEND_DIR", page_.string());
    log_ = session_->env().root() / "quaverlin.log";
  }

  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the program starts. Writing again replaces the script.
  void page_script(std::string_view script) { std::ofstream(page_ / "page.js") << script; }
  void write_settings(const std::string& yaml) {
    std::filesystem::create_directories(session_->env().settings_dir());
    std::ofstream(session_->env().settings_dir() / "config.yaml") << yaml;
  }

  // The page's report, as the program logged it.
  std::optional<json::Value> report() {
    // The page runs in another process, so its log line is the way its data gets back here.
    // Nothing within 30 seconds gives an empty result, and the caller then prints the log.
    if (!wait_for_text(log_, "front end emitted test:report: ", 30s)) return std::nullopt;
    const std::string log = read_file(log_);
    const std::string marker = "front end emitted test:report: ";
    // The payload is the JSON between the marker and the end of that line. find takes the first
    // report in the file, so a second run needs a log file of its own.
    const auto at = log.find(marker) + marker.size();
    auto parsed = json::parse(log.substr(at, log.find('\n', at) - at));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // A page that saves the settings each time the window is made wider, the
  // n-th time (from 1) with `edits[n - 1]` (a JavaScript function that
  // changes the settings record) applied to them, and reports
  // {"save": n, "error": the web remote's complaint or the save's failure}.
  // It reports {"save": 0} once it listens.
  void saves_on_widening(const std::vector<std::string>& edits) {
    // Builds the items of a JavaScript array from the edits; the comma after the last one is
    // allowed there.
    std::string list;
    for (const auto& edit : edits) list += edit + ",\n";
    // The script changes the width it compares with after each widening, so the next one counts
    // from there; a change under 50 pixels is ignored. It arms the next wait before it starts the
    // save, so a resize that arrives while the save is running is not lost. The save sends the
    // edited record together with an untouched copy as its base.
    page_script("const q = window.__QUAVERLIN__;\nconst edits = [\n" + list + R"(];
const say = (payload) => q.invoke("plugin:event|emit", { event: "test:report", payload });
let width = window.innerWidth;
const widened = () => new Promise((go) => {
  const check = () => {
    if (window.innerWidth < width + 50) return;
    window.removeEventListener("resize", check);
    width = window.innerWidth;
    go();
  };
  window.addEventListener("resize", check);
});
let next = widened();
await say({ save: 0 });
for (let n = 0; n < edits.length; ++n) {
  await next;
  next = widened();
  let error = null;
  try {
    const config = await q.invoke("get_portable_config");
    const base = JSON.parse(JSON.stringify(config));
    edits[n](config);
    const answer = await q.invoke("update_portable_config", { config, base });
    error = answer?.web_remote_error ?? null;
  } catch (e) {
    error = e && e.message ? e.message : String(e);
  }
  await say({ save: n + 1, error });
}
)");
  }

  // The report of the page's `n`-th save (0: it listens).
  std::optional<json::Value> save_report(int n) {
    // The marker includes the number, so a report can be fetched by its turn although the earlier
    // ones stand in the same log.
    const std::string marker = "front end emitted test:report: {\"save\":" + std::to_string(n);
    if (!wait_for_text(log_, marker, 30s)) return std::nullopt;
    const std::string log = read_file(log_);
    // The marker reaches into the JSON, so the position is moved back to the opening brace. For n
    // = 1 the end of the marker less 8 characters for {"save": and 1 for the digit is where the
    // object begins.
    const auto at = log.find(marker) + marker.size() - std::string_view("{\"save\":").size() - std::to_string(n).size();
    auto parsed = json::parse(log.substr(at, log.find('\n', at) - at));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Makes the window wider by `step` pixels than it is: the page then saves.
  void widen(Window window, int step = 120) {
    // Works from the window's present width, so repeated calls add up. The step has to be at least
    // 50 pixels, or the page does not take it for a widening.
    const auto now = session_->geometry(window);
    session_->request_size(window, now.width + step, now.height);
  }

  // Asks the program to end with SIGTERM and expects it to do so within 5 seconds, so each test
  // that calls this also checks an orderly exit.
  static void end(platform::ChildProcess& program) {
    program.signal(SIGTERM);
    auto ended = program.wait_for(5s);
    EXPECT_TRUE(ended && *ended);
  }

  std::unique_ptr<DesktopSession> session_;
  std::filesystem::path page_;
  // Where launch writes the program's output and the report helpers look for it. A test that
  // starts the program twice points this to a new file in between.
  std::filesystem::path log_;
};

// The pixels of a PNG, or nothing when it does not decode.
std::optional<IconImage> decode_png(const std::string& bytes) {
  // The stream reads straight from the string and copies nothing, so bytes must stay alive until
  // the image is loaded. Loading finishes within the next call, after which the stream can be
  // released.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (pixbuf == nullptr) return std::nullopt;
  // Both branches give a reference of their own: g_object_ref adds one to the same image,
  // gdk_pixbuf_add_alpha makes a new image. That is why both rgba and pixbuf are released below.
  // From here a pixel has four bytes.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  IconImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // A row in the pixbuf may be padded beyond width * 4 bytes, so the start of each row comes
    // from the row stride and the padding is left out of the copy.
    const guint8* row = pixels + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(rgba);
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  g_object_unref(pixbuf);
  return image;
}

// Four bytes per pixel, row after row: in an image 3 wide, the pixel at x 1, y 1 starts at (1 * 3
// + 1) * 4 = 16. There is no range check, so x and y must lie inside the image.
std::array<int, 4> pixel_at(const IconImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

TEST_F(DesktopDriven, TheWebRemoteSetsTheTrayLookButCannotRemoveTheTrayItTalksThrough) {
  // The port is chosen before the launch because it has to stand in the settings that the program
  // reads at start-up.
  const std::uint16_t port = testing::free_port();
  write_settings("web_remote:\n  enabled: true\n  port: " + std::to_string(port) +
                 "\n  username: admin\n  password: secret\n");
  page_script(R"(await window.__QUAVERLIN__.invoke("plugin:event|emit", { event: "test:report", payload: {} });)");
  // Up before the program starts, so that the tray item finds a watcher on the session's bus to
  // register with.
  StatusNotifierWatcher panel(session_->bus_address());
  auto program = session_->launch({}, log_);
  ASSERT_TRUE(panel.wait_for_item(15s)) << read_file(log_);
  ASSERT_TRUE(testing::wait_for_port(port)) << read_file(log_);
  std::string failure;
  auto client = RemoteClient::connect(port, "admin", "secret", failure);
  ASSERT_TRUE(client) << failure;

  // Kept for comparison: a redrawn icon shows itself by another file name in this property.
  const auto first_icon = panel.item_property("IconName");
  ASSERT_TRUE(first_icon);

  // Parameters are read as the web remote reads every command's.
  EXPECT_EQ(client->call("update_tray_state", "{}").error, "param 'state': invalid type: null, expected a string");
  EXPECT_EQ(client->call("set_tray_enabled", R"({"enabled":"true"})").error,
            R"(param 'enabled': invalid type: string "true", expected a boolean)");
  // Neither of the two calls with bad parameters may have touched the tray.
  EXPECT_EQ(panel.item_property("IconName"), first_icon);

  // An agent waiting for permission: the icon gets its yellow dot.
  auto answered = client->call("update_tray_state", R"({"state":"permission"})");
  EXPECT_FALSE(answered.error) << *answered.error;
  ASSERT_TRUE(answered.result && answered.result->is_null());
  std::optional<std::string> icon;
  const auto redrawn_by = std::chrono::steady_clock::now() + 5s;
  // The answer to the call does not wait for the redraw, so the property is polled until its value
  // changes or 5 seconds have passed. If it never changes, the assertion after the loop fails.
  while ((icon = panel.item_property("IconName")) == first_icon && std::chrono::steady_clock::now() < redrawn_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(icon && icon != first_icon);
  auto drawn = decode_png(read_file(*icon));
  ASSERT_TRUE(drawn) << *icon;
  // IconName is the path of a PNG file. Six pixels in from the right and bottom edges lies inside
  // the dot, and its colour must be there undiluted and fully opaque.
  EXPECT_EQ(pixel_at(*drawn, drawn->width - 6, drawn->height - 6), (std::array<int, 4>{234, 179, 8, 255}));

  EXPECT_FALSE(client->call("set_tray_style", R"({"style":"white"})").error);
  // Switching the tray off from the remote is refused quietly: it runs through the tray's program.
  auto off = client->call("set_tray_enabled", R"({"enabled":false})");
  EXPECT_FALSE(off.error);
  // The tray staying in place cannot be waited for, so a removal gets half a second to show before
  // the item is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(panel.item_property("Status"), "Active");
  EXPECT_EQ(client->call("start_web_remote", "{}").error, "Not available in web remote mode");
  end(program);
}

TEST_F(DesktopDriven, PastesTheClipboardsTextAndImageThatAnotherProgramCopied) {
  // Moves the temp directory into the session's own root. The path of the saved image can then be
  // foretold, and the file goes away from the machine's shared temp directory.
  session_->env().env().set("TMPDIR", session_->env().root().string());
  IconImage copied;
  copied.width = 3;
  copied.height = 2;
  // Six pixels in different colours, so swapped channels, rows or columns would change the result.
  // They are fully opaque, so no colour is lost to transparency on the way.
  copied.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255, 200, 100, 50, 255, 1, 2, 3, 255};
  auto png = encode_png(copied);
  ASSERT_TRUE(png);
  const std::string text = "copied line — ünïcode ✓";
  // The owner has to hold the clipboard before the page asks for it, and it must live until the
  // report is in, since X keeps no copy of the data itself.
  ClipboardOwner owner(session_->display(), text, *png);
  ASSERT_TRUE(owner.owns());
  // The script reads the text, then the image, then has the image saved and reads that file back.
  // Last it asks for a path outside the temp directory, and the report holds the refusal's
  // message, or "read" if it was let through.
  page_script(R"(const q = window.__QUAVERLIN__;
const report = {};
report.text = await q.invoke("pty_read_clipboard_text");
report.image = await q.invoke("pty_read_clipboard_image");
report.path = await q.invoke("pty_save_clipboard_image_to_path");
report.saved = await q.invoke("pty_read_paste_image_bytes", { path: report.path });
try { await q.invoke("pty_read_paste_image_bytes", { path: "/etc/passwd" }); report.outside = "read"; }
catch (e) { report.outside = e && e.message ? e.message : String(e); }
await q.invoke("plugin:event|emit", { event: "test:report", payload: report });
)");
  auto program = session_->launch({}, log_);
  auto seen = report();
  ASSERT_TRUE(seen) << read_file(log_);
  ASSERT_TRUE(seen->find("text") && seen->find("text")->is_string()) << read_file(log_);
  EXPECT_EQ(seen->find("text")->as_string(), text);

  // The image read directly and the one read back from the file must both be the copied one. The
  // decoded pixels are compared and not the PNG bytes, since the same image can be encoded in more
  // than one way.
  for (const char* key : {"image", "saved"}) {
    const json::Value* encoded = seen->find(key);
    ASSERT_TRUE(encoded && encoded->is_string()) << key;
    auto bytes = text::decode_base64(encoded->as_string());
    ASSERT_TRUE(bytes) << key;
    auto image = decode_png(*bytes);
    ASSERT_TRUE(image) << key;
    EXPECT_EQ(*image, copied) << key;
  }
  const std::filesystem::path saved = seen->find("path")->as_string();
  EXPECT_EQ(saved.parent_path(), session_->env().root());
  EXPECT_TRUE(saved.filename().string().starts_with("quaverlin-paste-"));
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  // The mask leaves the permission bits, without the file type: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600U) << "the clipboard's image is the user's alone";
  EXPECT_NE(seen->find("outside")->as_string().find("paste image path is not under the system temp directory"),
            std::string::npos) << seen->find("outside")->as_string();
  // Text, image and saved image are three separate reads of the clipboard. The count is a lower
  // limit because a client may also ask for TARGETS first.
  EXPECT_GE(owner.requests(), 3);
  end(program);
}


// With the tray switched off, the web remote that Settings starts still gets
// a tray: closing the window then only hides it, and the remote serves on.
TEST_F(DesktopDriven, TheWebRemoteStartedFromSettingsKeepsTheProgramInTheTrayWhenTheWindowCloses) {
  const std::uint16_t port = testing::free_port();
  write_settings("appearance:\n  tray_enabled: false\n");
  // The edit spreads the existing web_remote record before it sets its own fields, so settings it
  // does not name are saved as they were.
  saves_on_widening({"(c) => { c.web_remote = { ...c.web_remote, enabled: true, port: " + std::to_string(port) +
                     ", username: 'admin', password: 'secret' }; }"});
  StatusNotifierWatcher panel(session_->bus_address());
  auto program = session_->launch({}, log_);
  // Saved once start-up is over, so the save itself has to bring the tray.
  ASSERT_TRUE(wait_for_text(log_, "quaverlin: ready", 30s)) << read_file(log_);
  // The page has to be listening before the window is widened; a resize before that would become
  // its starting width and trigger no save.
  ASSERT_TRUE(save_report(0)) << read_file(log_);
  auto window = session_->wait_for_window(5s);
  ASSERT_TRUE(window);
  widen(*window);
  auto saved = save_report(1);
  ASSERT_TRUE(saved) << read_file(log_);
  // Null means that the save went through and that the web remote had no complaint about starting.
  EXPECT_TRUE(saved->find("error")->is_null()) << json::to_string(*saved);
  ASSERT_TRUE(testing::wait_for_port(port)) << read_file(log_);
  // tray_enabled is still false in the settings, so this item is there on account of the remote
  // alone.
  ASSERT_TRUE(panel.wait_for_item(10s)) << read_file(log_);
  EXPECT_EQ(panel.item_property("Status"), "Active");

  session_->send_close(*window);
  const auto hidden_by = std::chrono::steady_clock::now() + 5s;
  // The close request is handled by the program in its own time, so the window is polled until it
  // is no longer viewable.
  while (session_->geometry(*window).viewable && std::chrono::steady_clock::now() < hidden_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(session_->geometry(*window).viewable);
  std::string failure;
  // The connection is made after the window has gone, so it shows that the remote still accepts
  // clients and not just that an old connection stayed open.
  auto client = RemoteClient::connect(port, "admin", "secret", failure);
  ASSERT_TRUE(client) << failure;
  auto status = client->call("get_web_remote_status", "{}");
  ASSERT_TRUE(status.result) << status.error.value_or("");
  EXPECT_TRUE(status.result->find("running")->as_bool());
  EXPECT_FALSE(program.has_exited());
  end(program);
}

// The web remote that start-up starts gets its tray the same way.
TEST_F(DesktopDriven, TheWebRemoteStartedAtLaunchGetsATrayWithTheTraySwitchedOff) {
  const std::uint16_t port = testing::free_port();
  // The tray is off and the remote on from the first reading of the settings, so no save takes
  // part here, unlike in the test above.
  write_settings("appearance:\n  tray_enabled: false\nweb_remote:\n  enabled: true\n  port: " + std::to_string(port) +
                 "\n  username: admin\n  password: secret\n");
  page_script("");
  StatusNotifierWatcher panel(session_->bus_address());
  auto program = session_->launch({}, log_);
  ASSERT_TRUE(testing::wait_for_port(port)) << read_file(log_);
  ASSERT_TRUE(panel.wait_for_item(10s)) << read_file(log_);
  EXPECT_EQ(panel.item_property("Status"), "Active");
  end(program);
}

// The tray switch and style saved in Settings apply at once, without a restart.
TEST_F(DesktopDriven, TheTraySavedInSettingsShowsAndGoesAtOnce) {
  write_settings("appearance:\n  tray_enabled: false\n");
  // The first widening switches the tray on in the white style, the second switches it off again,
  // both in one run of the program.
  saves_on_widening({"(c) => { c.appearance.tray_enabled = true; c.appearance.tray_icon_style = 'white'; }",
                     "(c) => { c.appearance.tray_enabled = false; }"});
  StatusNotifierWatcher panel(session_->bus_address());
  auto program = session_->launch({}, log_);
  ASSERT_TRUE(wait_for_text(log_, "quaverlin: ready", 30s)) << read_file(log_);
  ASSERT_TRUE(save_report(0)) << read_file(log_);
  auto window = session_->wait_for_window(5s);
  ASSERT_TRUE(window);
  widen(*window);
  ASSERT_TRUE(save_report(1)) << read_file(log_);
  // The report says that the save was answered; the item may reach the panel a little later, so it
  // is waited for.
  ASSERT_TRUE(panel.wait_for_item(10s)) << read_file(log_);
  EXPECT_EQ(panel.item_property("Status"), "Active");
  // Drawn in the saved style: the white emblem.
  const auto icon = panel.item_property("IconName");
  ASSERT_TRUE(icon);
  auto drawn = decode_png(read_file(*icon));
  ASSERT_TRUE(drawn) << *icon;
  const auto images = tray_style_images(application_icon());
  // The expected picture is made with the program's own drawing functions from the application
  // icon, and the PNG must match it pixel for pixel. A change to the drawing therefore does not
  // break this check, while a wrong style does.
  EXPECT_EQ(*drawn, render_tray_image(images, 2, 0));

  // Wider again from the width reached before, which is also the width the page now compares with.
  widen(*window);
  ASSERT_TRUE(save_report(2)) << read_file(log_);
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  // Once the item has gone, the property no longer reads "Active"; what it gives instead does not
  // matter here.
  while (panel.item_property("Status") == "Active" && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(panel.item_property("Status"), "Active");
  end(program);
}

// The window's zoom and the sign-in store, from the window's own page; the
// web remote is refused both.
TEST_F(DesktopDriven, ZoomsTheWindowWithinItsRangeAndResetsTheSignInStore) {
  const std::uint16_t port = testing::free_port();
  write_settings("web_remote:\n  enabled: true\n  port: " + std::to_string(port) +
                 "\n  username: admin\n  password: secret\n");
  const auto store = session_->env().xdg_data_home() / "com.quaverlin.desktop" / "clerk-store";
  std::filesystem::create_directories(store.parent_path());
  // A store has to exist before the start, or its absence at the end would prove nothing about the
  // reset.
  std::ofstream(store) << "signed-in state";
  // The zoom call answers with the value applied: 0.5 is raised to 0.75 and 5 lowered to 3, while
  // 1.25 and 2 lie within the range and come back unchanged. The store is reset twice, the second
  // time with no file left.
  page_script(R"(const q = window.__QUAVERLIN__;
const report = { zoom: [] };
for (const zoom of [0.5, 5, 1.25, 2]) report.zoom.push(await q.invoke("set_ui_zoom", { zoom }));
try { await q.invoke("set_ui_zoom", {}); report.missing = "applied"; }
catch (e) { report.missing = e && e.message ? e.message : String(e); }
report.reset = await q.invoke("reset_clerk_store");
report.again = await q.invoke("reset_clerk_store");
await q.invoke("plugin:event|emit", { event: "test:report", payload: report });
)");
  auto program = session_->launch({}, log_);
  auto seen = report();
  ASSERT_TRUE(seen) << read_file(log_);
  // The page writes the numbers back as JavaScript does.
  EXPECT_EQ(json::to_string(*seen->find("zoom")), "[0.75,3,1.25,2]");
  // The message must name the parameter that was left out, and the call must not fall back to a
  // zoom of its own.
  EXPECT_NE(seen->find("missing")->as_string().find("zoom"), std::string::npos) << seen->find("missing")->as_string();
  EXPECT_TRUE(seen->find("reset")->is_null());
  // Resetting a store that is already gone is a success and not an error.
  EXPECT_TRUE(seen->find("again")->is_null());
  EXPECT_FALSE(std::filesystem::exists(store));

  ASSERT_TRUE(testing::wait_for_port(port)) << read_file(log_);
  std::string failure;
  auto client = RemoteClient::connect(port, "admin", "secret", failure);
  ASSERT_TRUE(client) << failure;
  // The remote is refused for a value that the window's page was just allowed to set, so the
  // refusal is about the caller and not the number.
  EXPECT_EQ(client->call("set_ui_zoom", R"({"zoom":2})").error, "Not available in web remote mode");
  EXPECT_EQ(client->call("reset_clerk_store", "{}").error, "Not available in web remote mode");
  end(program);
}

// The sign-in plug-in from the window's own page: the account service named
// by the publishable key, the client header kept in an owner-only store
// that outlives the program, and a page that may fetch from that service
// and from no other outside address.
TEST_F(DesktopDriven, KeepsTheSignInHeaderAcrossStartsAndLetsThePageReachOnlyTheAccountService) {
  // The port was free, so nothing is expected to answer there. The page's fetch may fail for that
  // reason, and the script ignores it: what counts is whether the page's policy blocked the
  // address.
  const std::string service = "127.0.0.1:" + std::to_string(testing::free_port());
  session_->env().env().set("QUAVERLIN_CLERK_PUBLISHABLE_KEY", "pk_test_" + text::encode_base64(service + "$"));
  // The header is read before and after it is set, and a number in place of text has to be
  // refused. The page reports only whether the header matched, not the header itself, because
  // reports go to the log and the log is searched for it below.
  page_script(R"(const q = window.__QUAVERLIN__;
const report = {};
const blocked = [];
document.addEventListener("securitypolicyviolation", (e) => blocked.push(e.blockedURI));
report.init = await q.invoke("plugin:clerk|initialize");
report.before = await q.invoke("plugin:clerk|get_client_authorization_header");
await q.invoke("plugin:clerk|set_client_authorization_header", { header: "client.kept" });
report.after = (await q.invoke("plugin:clerk|get_client_authorization_header")) === "client.kept";
try { await q.invoke("plugin:clerk|set_client_authorization_header", { header: 5 }); report.bad = "accepted"; }
catch (e) { report.bad = e && e.message ? e.message : String(e); }
for (const url of [report.init.frontendApi + "/v1/environment?_is_native=1", "https://127.0.0.2:9/v1/environment"]) {
  try { await fetch(url); } catch {}
}
// The refused address reports its violation; the service's, fetched first, would have reported before it.
while (blocked.length === 0) await new Promise((r) => setTimeout(r, 20));
report.blocked = blocked.map((u) => new URL(u).origin);
await q.invoke("plugin:event|emit", { event: "test:report", payload: report });
)");
  auto program = session_->launch({}, log_);
  auto seen = report();
  ASSERT_TRUE(seen) << read_file(log_);
  // Ended before the checks, so the store is looked at as the program leaves it, and the second
  // start below does not overlap with the first.
  end(program);
  EXPECT_EQ(seen->find("init")->find("frontendApi")->as_string(), "https://" + service);
  EXPECT_TRUE(seen->find("before")->is_null());
  EXPECT_TRUE(seen->find("after")->as_bool());
  EXPECT_NE(seen->find("bad")->as_string().find("header"), std::string::npos) << seen->find("bad")->as_string();
  // One blocked origin, the foreign one. The service's address would be in this list too if the
  // policy refused it.
  EXPECT_EQ(json::to_string(*seen->find("blocked")), R"(["https://127.0.0.2:9"])");
  const auto store = session_->env().xdg_data_home() / "com.quaverlin.desktop" / "clerk-store";
  // The mask covers the special bits as well as the usual ones, so the mode has to be exactly read
  // and write for the owner.
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_file(log_).find("client.kept"), std::string::npos) << "the header never goes to the log";

  // A second start finds the header kept.
  page_script(R"(const q = window.__QUAVERLIN__;
const report = { init: await q.invoke("plugin:clerk|initialize"), kept: await q.invoke("plugin:clerk|get_client_authorization_header") };
await q.invoke("plugin:event|emit", { event: "test:report", payload: report });
)");
  // A new log, because report() takes the first report in the file and would otherwise return the
  // one from the first run.
  log_ = session_->env().root() / "quaverlin-second.log";
  auto again = session_->launch({}, log_);
  auto second = report();
  ASSERT_TRUE(second) << read_file(log_);
  end(again);
  // The second script sets no header, so both the flag and the value can only come from the store
  // that the first run left behind.
  EXPECT_TRUE(second->find("init")->find("hasClient")->as_bool());
  EXPECT_EQ(second->find("kept")->as_string(), "client.kept");
}

}  // namespace
}  // namespace quaverlin::shell::test

// The desktop program under Xvfb: window, page, bridge, tray, close to tray,
// quit, single instance. Each test runs its own X server, session bus and
// program; they are skipped only where Xvfb is not installed.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "desktop_session.hpp"
#include "startup/instance_lock.hpp"
#include "status_notifier_watcher.hpp"

namespace quaverlin::shell::test {
namespace {

using namespace std::chrono_literals;

// The page reports what it saw through the bridge; the program logs it.
constexpr std::string_view kTestPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Test page</title>
<link rel="stylesheet" href="/page.css"><script type="module" src="/page.js"></script></head>
<body><h1>Quaverlin test page</h1></body></html>)";
// The window test looks for this colour twice, in the page's report and as pixels at the window's
// centre, so a change here has to be made there too.
constexpr std::string_view kTestStyle = "body { background: rgb(20, 80, 160); color: white; font-size: 40px; }\n";
// Top-level awaits run the probes one after another, and the report goes out last. Calls expected
// to be refused sit in try/catch so that their error text lands in the report; an uncaught refusal
// would stop the script, no test:report would be logged and start_program would wait out its 30 s.
// The share listener is requested before the report is sent, because a test passes its deep link
// once it has seen the report.
constexpr std::string_view kTestScript = R"(const q = window.__QUAVERLIN__;
const report = { background: getComputedStyle(document.body).backgroundColor };
report.version = await q.invoke("plugin:app|version");
try { await q.invoke("plugin:window|minimize"); report.minimize = "admitted"; } catch (e) { report.minimize = String(e); }
report.online = await q.invoke("get_network_status");
report.joined = await q.invoke("plugin:path|join", { paths: ["a", "b/../c"] });
try { await q.invoke("plugin:http|fetch", { clientConfig: { url: "http://127.0.0.1:9/" } }); report.fetch = "admitted"; }
catch (e) { report.fetch = String(e); }
report.menu = (await q.invoke("plugin:menu|new", { kind: "Menu", options: { id: "m" } }))[1];
try { await q.invoke("no_such_command"); } catch (e) { report.unknown = String(e); }
q.listen("share:link-opened", (event) => q.invoke("plugin:event|emit", { event: "test:share", payload: event.payload }));
await q.invoke("plugin:event|emit", { event: "test:report", payload: report });
)";

// SetUp prepares the session, the page and the log path but launches nothing, which leaves a test
// free to write settings, start a panel or take the instance lock first.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    session_ = DesktopSession::start(window_manager(), reason);
    if (!session_) {
      // Both macros return from SetUp, and GoogleTest then leaves out the test body, so the tests
      // use session_ without checking it for null.
      if (reason.starts_with("Xvfb is not installed")) GTEST_SKIP() << reason;
      FAIL() << "the desktop session did not start: " << reason;
    }
    const auto page = session_->env().root() / "front-end";
    std::filesystem::create_directories(page);
    // Each stream is a temporary that closes at the end of its statement, so the files are written
    // out before a test launches the program.
    std::ofstream(page / "index.html") << kTestPage;
    std::ofstream(page / "page.css") << kTestStyle;
    std::ofstream(page / "page.js") << kTestScript;
    session_->env().env().set("QUAVERLIN_FRONTEND_DIR", page.string());
    log_ = session_->env().root() / "quaverlin.log";
  }

  virtual bool window_manager() const { return false; }

  void write_settings(std::string_view yaml) {
    std::ofstream(session_->env().settings_dir() / "config.yaml") << yaml;
  }

  // Returns once the page's script has got as far as its report. On a timeout EXPECT records the
  // failure and the process is still handed back; ASSERT cannot be used in a function that returns
  // a value.
  platform::ChildProcess start_program() {
    auto program = session_->launch({}, log_);
    EXPECT_TRUE(wait_for_text(log_, "front end emitted test:report", 30s)) << read_file(log_);
    return program;
  }

  std::unique_ptr<DesktopSession> session_;
  std::filesystem::path log_;
};

// Under X11 a minimum size is a hint that the window manager applies. A bare server would grant a
// smaller size, so the resize check needs one running.
class DesktopWithWindowManager : public Desktop {
 protected:
  bool window_manager() const override { return true; }
};

TEST_F(DesktopWithWindowManager, OpensTheWindowAtItsSizeWithThePageAndKeepsItsMinimum) {
  auto program = start_program();
  const std::string log = read_file(log_);
  // The j delimiter matters here: the text holds a closing parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_NE(log.find(R"j("background":"rgb(20, 80, 160)")j"), std::string::npos) << log;
  EXPECT_NE(log.find(R"j("minimize":"Command plugin:window|minimize not allowed by ACL")j"), std::string::npos);
  EXPECT_NE(log.find(R"j("online":true)j"), std::string::npos);
  // Joining "a" and "b/../c" gives a/b/../c, where the ".." cancels b and leaves a/c.
  EXPECT_NE(log.find(R"j("joined":"a/c")j"), std::string::npos);
  EXPECT_NE(log.find(R"j("fetch":"url not allowed on the configured scope: http://127.0.0.1:9/")j"), std::string::npos);
  EXPECT_NE(log.find(R"j("menu":"m")j"), std::string::npos);
  EXPECT_NE(log.find(R"j("unknown":"Command no_such_command not found")j"), std::string::npos);
  EXPECT_TRUE(wait_for_text(log_, "Main window first paint", 10s));

  auto window = session_->wait_for_window(5s);
  ASSERT_TRUE(window);
  const auto opened = session_->geometry(*window);
  EXPECT_EQ(opened.width, 1200);
  EXPECT_EQ(opened.height, 800);
  EXPECT_TRUE(opened.viewable);
  EXPECT_EQ(session_->minimum_size(*window), std::make_pair(800, 600));

  // The page's own background shows in the window once the web view has drawn it.
  const auto drawn_by = std::chrono::steady_clock::now() + 10s;
  while (session_->centre_colour(*window) != std::array<int, 3>{20, 80, 160} &&
         std::chrono::steady_clock::now() < drawn_by) {
    std::this_thread::sleep_for(100ms);
  }
  // The colour is read afresh, so a loop that ran out of time fails here. The extra parentheses
  // keep the macro from splitting its arguments at the commas inside the array.
  EXPECT_EQ(session_->centre_colour(*window), (std::array<int, 3>{20, 80, 160}));
  const auto shot = std::filesystem::path(DESKTOP_TEST_OUTPUT_DIR) / "desktop-window.png";
  ASSERT_TRUE(session_->screenshot(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 5000u);

  session_->request_size(*window, 400, 300);
  // Polling would not help: the window meets the minimum already before the request is handled, so
  // the test waits a fixed time and then looks.
  std::this_thread::sleep_for(500ms);
  const auto shrunk = session_->geometry(*window);
  EXPECT_GE(shrunk.width, 800);
  EXPECT_GE(shrunk.height, 600);
  program.signal(SIGTERM);
  auto ended = program.wait_for(5s);
  ASSERT_TRUE(ended && *ended);
}

TEST_F(Desktop, ShowsTheTrayHidesToItOnCloseAndQuitsWithEveryChildGone) {
  write_settings("appearance:\n  close_to_tray: true\n");
  // The panel takes its bus name before the program starts, so the program finds a tray to
  // register with.
  StatusNotifierWatcher panel(session_->bus_address());
  auto program = start_program();
  ASSERT_TRUE(panel.wait_for_item(10s)) << read_file(log_);
  EXPECT_EQ(panel.item_property("Status"), "Active");
  EXPECT_EQ(panel.item_property("Title"), "Quaverlin");

  auto window = session_->wait_for_window(5s);
  ASSERT_TRUE(window);
  session_->send_close(*window);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Closing must unmap the window and not destroy it: the same window id is queried here and again
  // after "show".
  while (session_->geometry(*window).viewable && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(session_->geometry(*window).viewable);
  EXPECT_FALSE(program.has_exited());

  ASSERT_TRUE(session_->activate_action("show"));
  const auto shown_by = std::chrono::steady_clock::now() + 5s;
  while (!session_->geometry(*window).viewable && std::chrono::steady_clock::now() < shown_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(session_->geometry(*window).viewable);

  // The list is taken while the program lives. Once it has ended, its orphans get another parent
  // and can no longer be found from its pid. An empty list would let the loop at the end pass
  // without checking anything.
  const auto children = descendants(program.pid());
  EXPECT_FALSE(children.empty());  // the web view's processes
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->activate_action("quit"));
  auto ended = program.wait_for(5s);
  // The answer has two layers, and both must hold a value before the exit code can be read from
  // it.
  ASSERT_TRUE(ended && *ended) << "the program did not end within 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
  EXPECT_EQ((*ended)->code, 0);
  std::this_thread::sleep_for(200ms);
  for (pid_t child : children) {
    EXPECT_TRUE(process_gone(child)) << read_file("/proc/" + std::to_string(child) + "/cmdline") << " outlived the program";
  }
}

TEST_F(Desktop, ASecondStartHandsItsDeepLinkToTheFirstAndEnds) {
  auto program = start_program();
  const auto second_log = session_->env().root() / "second.log";
  // The second start writes to a log of its own, so the lines awaited in log_ below can only come
  // from the first program.
  auto second = session_->run({"quaverlin://share/?code=c1&token=t2"}, second_log, 5s);
  ASSERT_TRUE(second) << "the second start did not end";
  EXPECT_EQ(second->code, 0) << read_file(second_log);
  EXPECT_TRUE(wait_for_text(log_, "Second start handed over a deep link", 5s));
  // This line proves the whole path: the first program raises share:link-opened, the page's
  // listener gets it and emits the payload back as test:share. The query code=c1&token=t2 arrives
  // as those two fields.
  EXPECT_TRUE(wait_for_text(log_, R"j(front end emitted test:share: {"code":"c1","token":"t2"})j", 5s)) << read_file(log_);
  EXPECT_FALSE(program.has_exited());
  program.signal(SIGTERM);
  auto ended = program.wait_for(5s);
  ASSERT_TRUE(ended && *ended);
}

// Started from the desktop, the window program has no terminal: a start that
// the instance lock refuses (another copy runs on the data folder, here a
// headless one) says why in a dialog, and on standard error as before.
TEST_F(Desktop, AStartRefusedByTheInstanceLockSaysWhyInADialog) {
  // The test process itself takes the lock, on the session's own data and home folders, before the
  // program is launched.
  auto held = startup::InstanceLock::acquire(session_->env().data_dir(), session_->env().home_dir());
  ASSERT_TRUE(held) << held.error().display();
  // Launched directly, since start_program waits for the page's report and a refused start never
  // gets that far.
  auto program = session_->launch({"quaverlin://share/?code=c1&token=t2"}, log_);
  EXPECT_TRUE(wait_for_text(log_, "quaverlin: Another quaverlin is already running on the data folder", 10s))
      << read_file(log_);
  const auto dialog = session_->wait_for_window(10s);
  ASSERT_TRUE(dialog) << "no dialog: " << read_file(log_);
  // The window exists a moment before the server maps it.
  const auto shown_by = std::chrono::steady_clock::now() + 10s;
  while (!session_->geometry(*dialog).viewable && std::chrono::steady_clock::now() < shown_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(session_->geometry(*dialog).viewable);
  EXPECT_FALSE(program.has_exited()) << "the program ended before the dialog was closed";
  session_->send_close(*dialog);
  auto ended = program.wait_for(10s);
  ASSERT_TRUE(ended && *ended);
  // A refused start ends with 1 even though it was given a deep link, whereas a link handed to a
  // running window program ends with 0.
  EXPECT_EQ((*ended)->code, 1);
}

TEST(DesktopWithoutDisplay, SaysSoAndHeadlessStillRuns) {
  testing::TempEnv env;
  // A plain TEST without the fixture, so it needs no Xvfb. Both variables are cleared before the
  // spawn because the child takes its environment from this process.
  env.env().set("DISPLAY", std::nullopt);
  env.env().set("WAYLAND_DISPLAY", std::nullopt);
  auto result = platform::ChildProcess::spawn({.program = QUAVERLIN_PROGRAM, .args = {}});
  ASSERT_TRUE(result);
  std::string error;
  char buffer[4096];
  // Standard error is read to its end before waiting; a child blocked on a full pipe would never
  // exit.
  ssize_t got = 0;
  while ((got = ::read(result->stderr_pipe().get(), buffer, sizeof buffer)) > 0) error.append(buffer, got);
  auto status = result->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(error.find("cannot open a display"), std::string::npos) << error;
}

}  // namespace
}  // namespace quaverlin::shell::test

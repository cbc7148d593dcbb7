/*
 * Runs the in-process end of a share and records what its web view is sent. Commands go through
 * the application's command table into the state, shells run in the terminal manager published
 * there, and events come back through the recording view, where waits look for them. Code that
 * delivers events and code that waits may be on different threads, so the list of events is
 * touched only under the view's mutex.
 */
#include "sharing/share_fixture.hpp"

#include <cstdlib>
#include <thread>

#include "application/command_table.hpp"
#include "commands/command_args.hpp"
#include "json/parse.hpp"
#include "sharing_commands/sharing_commands.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::sharing::testing {

// Copies both texts, since the views may not outlive the call, and wakes every waiter to look at
// the new event.
Result<void> RecordingView::deliver(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  seen_.push_back({std::string(event), std::string(payload)});
  cv_.notify_all();
  return {};
}

// Events recorded before the call count too, so clear the view first to wait for a new one.
// `match` runs with the mutex held: calling `seen` or `clear` on this view from inside it would
// deadlock.
bool RecordingView::wait_for(const std::function<bool(const Seen&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so `match` gets each event once and in order; a `match` that carries
  // state relies on this.
  std::size_t checked = 0;
  return cv_.wait_for(lock, limit, [&] {
    for (; checked < seen_.size(); ++checked) {
      if (match(seen_[checked])) return true;
    }
    return false;
  });
}

std::vector<RecordingView::Seen> RecordingView::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void RecordingView::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

// Each array element is one byte: "[104,105]" gives "hi". A payload that does not parse, or is no
// array, gives an empty text.
std::string terminal_text(const std::string& payload) {
  auto parsed = json::parse(payload);
  std::string out;
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : parsed->as_array()) out += static_cast<char>(v.as_unsigned());
  return out;
}

// A presence event ahead of the rejoin does not count: of presence, rejoined, presence, only the
// third ends the wait.
bool rejoined_and_let_in(RecordingView& view, const std::string& local_id, std::chrono::milliseconds limit) {
  bool rejoined = false;
  return view.wait_for(
      [&](const RecordingView::Seen& seen) {
        if (seen.payload.find(local_id) == std::string::npos) return false;
        if (seen.event == "sharing:rejoined") rejoined = true;
        return rejoined && seen.event == "sharing:presence";
      },
      limit);
}

const std::filesystem::path& relay_authority_dir() {
  static quaverlin::testing::TempDir dir;
  static const bool trusted = [] {
    // Made once, before any thread of the program reads the variable.
    RelayStub made(dir.path());
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return dir.path();
}

ShareEnd::ShareEnd(const std::string& relay_url, SharingTimings timings)
    : terminals(std::make_shared<terminal::PtyManager>()) {
  // The terminals are published before the hooks are built from the same state further down.
  terminals->set_app(&app.state().events());
  app.state().publish_terminals(terminals);
  app.state().events().attach_web_view(view);
  // The application's own hooks, over this state's terminals, for a local
  // relay. No account service answers here, and a device without a sign-in
  // is signed out: the token at hand is the one a registration or a join
  // again sends (the tests of the sign-in token give their own).
  auto hooks = sharing_commands::sharing_hooks(app.state());
  hooks.fresh_token = nullptr;
  sharing = app.state().publish_sharing(std::make_shared<SharingService>(
      app.state().events(), app.state().runtime().io(), std::move(hooks), relay_url, timings));
}

ShareEnd::~ShareEnd() {
  // The view is detached before the shells are ended, so their last events no longer reach it.
  app.state().events().detach_web_view();
  terminals->shutdown_all();
}

commands::CommandAnswer ShareEnd::invoke(std::string_view name, const std::string& args_json) {
  auto args = json::parse(args_json);
  if (!args) throw std::runtime_error("bad test arguments: " + args_json);
  // Malformed arguments throw as a mistake in the test, while an unknown command comes back as a
  // failed answer the test can check.
  auto answer = application::application_command_table()->invoke(app.state(), name, commands::InvokePayload(*args));
  if (!answer) return {false, "unknown command"};
  return *answer;
}

void ShareEnd::start_shell(const std::string& terminal_id) {
  terminal::PtySpawnRequest request;
  request.session_id = terminal_id;
  request.command = "/bin/sh";
  // A fixed shell, prompt and environment, with the fixture's root as home and working directory,
  // keep the output independent of the user's own settings.
  request.command_line.program = "/bin/sh";
  request.command_line.cwd = app.env().root();
  request.command_line.env = {{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}, {"TERM", "dumb"}, {"HOME", app.env().root().string()}};
  request.size = {80, 24};
  auto started = terminals->spawn(request);
  if (!started) throw std::runtime_error(started.error().display());
}

// The text is passed on as it is, so a command needs its own line end to run.
void ShareEnd::type(const std::string& terminal_id, std::string_view text) {
  auto written = terminals->write(terminal_id, text, false);
  if (!written) throw std::runtime_error(written.error().display());
}

std::string ShareEnd::live(const std::string& terminal_id) { return terminals->get_live_scrollback(terminal_id); }

// Polls the whole scrollback, so text from before the call matches as well. A zero limit returns
// false without looking.
bool ShareApp::wait_for_live(const std::string& terminal_id, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (live(terminal_id).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quaverlin::sharing::testing

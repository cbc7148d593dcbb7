#pragma once
// The two ends of a share, a host and a guest, each an application state
// with its own terminals and sharing service, and a local relay between
// them. An end's web view is a recorder of the events it is sent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "events/web_view_sink.hpp"
#include "sharing/relay_stub.hpp"
#include "sharing/sharing_service.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::terminal {
class PtyManager;
}

namespace quaverlin::sharing::testing {

// The events a web view was sent, in order.
class RecordingView : public events::WebViewSink {
 public:
  struct Seen {
    std::string event;
    std::string payload;
  };
  Result<void> deliver(std::string_view event, std::string_view payload) override;
  // Waits until `match` holds for one event seen so far.
  bool wait_for(const std::function<bool(const Seen&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<Seen> seen();
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// The text of the byte list payload of "pty:data:<id>" events.
std::string terminal_text(const std::string& payload);

// Waits until the guest's view of `local_id` is told that its view starts
// over ("sharing:rejoined": it joined again, or the host registered again)
// and, after that, that the host has let it in again (the presence list the
// host sends once it has): output from then on opens for the guest.
bool rejoined_and_let_in(RecordingView& view, const std::string& local_id,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// One application end of a share, in this process or in another; its web
// view is `view`.
class ShareApp {
 public:
  ShareApp() = default;
  ShareApp(const ShareApp&) = delete;
  ShareApp& operator=(const ShareApp&) = delete;
  virtual ~ShareApp() = default;

  // Invokes a row of the application's command table; ok and the answer JSON.
  virtual commands::CommandAnswer invoke(std::string_view name, const std::string& args_json) = 0;
  // A shell under `terminal_id`.
  virtual void start_shell(const std::string& terminal_id) = 0;
  virtual void type(const std::string& terminal_id, std::string_view text) = 0;
  virtual std::string live(const std::string& terminal_id) = 0;
  bool wait_for_live(const std::string& terminal_id, std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

// An end in this process.
class ShareEnd : public ShareApp {
 public:
  explicit ShareEnd(const std::string& relay_url, SharingTimings timings = {});
  ~ShareEnd() override;

  commands::CommandAnswer invoke(std::string_view name, const std::string& args_json) override;
  void start_shell(const std::string& terminal_id) override;
  void type(const std::string& terminal_id, std::string_view text) override;
  std::string live(const std::string& terminal_id) override;

  quaverlin::testing::AppFixture app;
  std::shared_ptr<terminal::PtyManager> terminals;
  std::shared_ptr<SharingService> sharing;
};

// The relay's authority, one per test program, trusted through SSL_CERT_FILE.
const std::filesystem::path& relay_authority_dir();

}  // namespace quaverlin::sharing::testing

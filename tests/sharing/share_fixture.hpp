#pragma once
// Two application states, a host and a guest, each with its own terminals
// and sharing service, and a local relay between them. The guest's web view
// is a recorder of the events it is sent.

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

// One application end of a share.
class ShareEnd {
 public:
  explicit ShareEnd(const std::string& relay_url, SharingTimings timings = {});
  ~ShareEnd();

  // Invokes a row of the application's command table; ok and the answer JSON.
  commands::CommandAnswer invoke(std::string_view name, const std::string& args_json);
  // A shell under `terminal_id`.
  void start_shell(const std::string& terminal_id);
  void type(const std::string& terminal_id, std::string_view text);
  std::string live(const std::string& terminal_id);
  bool wait_for_live(const std::string& terminal_id, std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

  quaverlin::testing::AppFixture app;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<terminal::PtyManager> terminals;
  std::shared_ptr<SharingService> sharing;
};

// The relay's authority, one per test program, trusted through SSL_CERT_FILE.
const std::filesystem::path& relay_authority_dir();

}  // namespace quaverlin::sharing::testing

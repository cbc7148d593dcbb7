// Error reports against a small capture service on 127.0.0.1 that the tests
// start: what is sent, and when nothing may be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/app_settings.hpp"
#include "db/startup.hpp"
#include "analytics/analytics_endpoint.hpp"

#include "analytics/analytics_identity.hpp"
#include "analytics/capture.hpp"
#include "analytics/report_app_error.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "json/parse.hpp"
#include "platform/machine_id.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "settings/config_file.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::analytics {
namespace {

using namespace std::chrono_literals;

// Answers each request with `status` and keeps what it received.
class CaptureService {
 public:
  explicit CaptureService(int status = 200) : status_(status) {
    // Closed on exec, so that programs started by the process do not inherit the socket and keep
    // the port open.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still 0, which lets the kernel choose a free one; getsockname then
    // tells which, so test runs side by side do not collide.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known, since `serve` uses the listener
    // at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests received within `limit`, once `count` have come.
  std::vector<std::string> requests(std::size_t count, std::chrono::milliseconds limit = 5s) {
    // Returns early once `count` requests are in, otherwise at the deadline with what there is.
    // Tests that expect silence ask for 1 with a short limit and check that the list is empty.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (requests_.size() >= count) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time, and reads the whole request before answering.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_.get(), POLLIN, 0};
      // Waits at most 50 ms at a time, so that a stop request is noticed soon even when nobody
      // connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buffer[4096];
      // Stays npos until the headers are complete, as the full length is not known before that.
      std::size_t wanted = std::string::npos;
      while (wanted == std::string::npos || request.size() < wanted) {
        const auto n = ::read(client.get(), buffer, sizeof buffer);
        // The client closed the connection or the read failed; what came so far is still kept.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        const auto length = request.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos) {
          // Headers, the 4 characters of the blank line, and the body; 16 is the length of
          // "Content-Length: ". With the headers ending at 100 and a length of 20, reading goes on
          // up to 124 bytes.
          wanted = end + 4 + std::stoul(request.substr(length + 16));
        }
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(client.get(), answer.data(), answer.size());
      // Stored after the answer went out, so a client can be done before its request is listed.
      // Tests therefore go through `requests`, which waits.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
  }

  int status_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last and so destroyed first: the jthread asks `serve` to stop and joins it while the
  // listener, the mutex and the list still exist.
  std::jthread thread_;
};

// Expects a request that contains the blank line after its headers.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Points the analytics variables at the local service and holds an application state with default
// settings. The service is declared before the runtime, so it is still up while the runtime and
// its tasks are torn down.
class ErrorReports : public ::testing::Test {
 protected:
  ErrorReports() {
    env.env().set("QUAVERLIN_ANALYTICS_URL", service.origin());
    env.env().set("QUAVERLIN_ANALYTICS_KEY", "project-key");
    state.publish_data_dir(env.data_dir());
    // As start-up loads them: telemetry is on by default.
    state.publish_settings(settings::default_app_config());
  }

  // Replaces the published settings with the defaults, changed in this one switch.
  void telemetry(bool enabled) {
    auto config = settings::default_app_config();
    config.telemetry_enabled = enabled;
    state.publish_settings(config);
  }

  testing::TempEnv env;
  CaptureService service;
  runtime::Runtime runtime;
  // Built on `runtime` and so declared after it; it is destroyed first.
  app::AppState state{runtime};
};

TEST_F(ErrorReports, SendTheMachineDigestAndNeverTheRawId) {
  // Subscribes before the report, because the event is sent during it and a later subscriber could
  // miss it.
  auto receiver = state.events().bus().subscribe();
  report_app_error(state, "init", "App init failed: broken");

  auto requests = service.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // Searching backwards from position 0 can match at the very start alone, so this is a check for
  // the prefix.
  EXPECT_EQ(requests[0].rfind("POST /capture/ HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Content-Type: application/json"), std::string::npos);
  // Nobody is signed in, so the digest stands both as `distinct_id` and as `machine_id`.
  const std::string digest = platform::app_machine_id().value_or("");
  EXPECT_EQ(body_of(requests[0]),
            R"({"api_key":"project-key","event":"error_occurred","distinct_id":")" + digest +
                R"(","properties":{"error_type":"init","error_message":"App init failed: broken",)"
                R"("error_source":"backend","app_version":"0.1.0","os":"linux","arch":"x86_64","machine_id":")" +
                digest + R"("}})");
  // Some systems have no readable machine id; there is then nothing to look for.
  if (auto raw = platform::machine_id_raw(); raw && !raw->empty()) {
    EXPECT_EQ(requests[0].find(*raw), std::string::npos);
  }
  auto shown = receiver.recv_for(2s);
  ASSERT_TRUE(shown.is_event());
  EXPECT_EQ(shown.event(), (events::WebRemoteEvent{"app:error", R"({"error_type":"init","error_message":"App init )"
                                                                R"(failed: broken","machine_id":")" + digest + "\"}"}));
}

TEST_F(ErrorReports, NameTheSignedInUserOnceStored) {
  // The blanks around the id are removed before it is stored.
  save_analytics_identity(env.data_dir(), "  user-7 ");
  EXPECT_EQ(files::read_file(env.data_dir() / "analytics_identity.json").value_or(""), R"({"user_id":"user-7"})");
  report_app_error(state, "tray", "Tray setup failed: x");
  auto requests = service.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(body_of(requests[0]).find(R"("distinct_id":"user-7")"), std::string::npos);

  // An id of nothing but blanks counts as signed out: the file is removed, and loading finds no
  // identity.
  save_analytics_identity(env.data_dir(), "   ");
  EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "analytics_identity.json"));
  EXPECT_EQ(load_analytics_identity(env.data_dir()), std::nullopt);
}

TEST_F(ErrorReports, SendNothingWhileTelemetryIsOffButStillTellTheUser) {
  telemetry(false);
  auto receiver = state.events().bus().subscribe();
  report_app_error(state, "init", "App init failed: broken");
  EXPECT_TRUE(receiver.recv_for(2s).is_event());
  runtime.shutdown(1s);  // every capture task started has ended
  EXPECT_TRUE(service.requests(1, 200ms).empty());
}

// In the first case no settings are published; in the other two the published defaults have
// telemetry on while the file says off or does not parse. Held settings alone are thus not enough
// to send: the file is consulted as well.
TEST_F(ErrorReports, SendNothingWhileTheSwitchIsNotKnown) {
  struct Case {
    std::string name;
    std::string config_file;
    bool defaults_published;
  };
  const std::vector<Case> cases{
      {"start-up stopped before it read the settings", "telemetry_enabled: false\n", false},
      {"config.yaml does not read, so the defaults are held", "telemetry_enabled: false\nweb_remote: [\n", true},
      {"config.yaml says off, the record read before it says on", "telemetry_enabled: false\n", true},
  };
  std::filesystem::create_directories(env.settings_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::write_file_atomic(env.settings_dir() / "config.yaml", c.config_file));
    // Each case needs a state of its own, since the fixture's already has settings published, and
    // a runtime that it can shut down.
    runtime::Runtime own;
    app::AppState starting{own};
    starting.publish_data_dir(env.data_dir());
    if (c.defaults_published) starting.publish_settings(settings::default_app_config());
    auto receiver = starting.events().bus().subscribe();
    report_app_error(starting, "init", "App init failed: /home/someone/data is not writable");
    EXPECT_TRUE(receiver.recv_for(2s).is_event()) << "the user is still told";
    own.shutdown(1s);  // every capture task started has ended
    EXPECT_TRUE(service.requests(1, 200ms).empty());
  }
}

TEST_F(ErrorReports, SendNothingWithoutAnEndpoint) {
  // The key variable stays set; just the address is taken away.
  env.env().set("QUAVERLIN_ANALYTICS_URL", std::nullopt);
  report_app_error(state, "init", "App init failed: broken");
  runtime.shutdown(1s);
  EXPECT_TRUE(service.requests(1, 200ms).empty());
}

TEST_F(ErrorReports, GoWhereTheSettingsSayWhenNoVariableIsSet) {
  env.env().set("QUAVERLIN_ANALYTICS_URL", std::nullopt);
  env.env().set("QUAVERLIN_ANALYTICS_KEY", std::nullopt);
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db) << db.error().display();
  state.db().publish(*db);
  // The service's own address is the default; without a key nothing is sent.
  EXPECT_FALSE(analytics_endpoint(db->pool.get()));
  ASSERT_TRUE(db::upsert_app_setting(*db, kAnalyticsKeySetting, "stored-key"));
  // With a key but no address stored, the built-in origin applies. This merely asks for the
  // endpoint; the local address is stored before anything is reported, so the report stays on this
  // machine.
  EXPECT_EQ(analytics_endpoint(db->pool.get())->origin, kDefaultAnalyticsOrigin);
  ASSERT_TRUE(db::upsert_app_setting(*db, kAnalyticsUrlSetting, service.origin()));
  report_app_error(state, "init", "App init failed: broken");
  auto requests = service.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(body_of(requests[0]).find(R"({"api_key":"stored-key",)"), std::string::npos) << requests[0];
}

TEST(CapturePost, AServiceErrorIsOneFailureWithItsStatus) {
  CaptureService service(503);
  // The added slash checks that an address written with one at its end still works.
  AnalyticsEndpoint endpoint{service.origin() + "/", "k"};
  auto sent = post_capture(endpoint, build_error_capture(endpoint, "init", "m", "digest", std::nullopt));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "posthog: capture returned 503");
  // One call makes one request: the failed status is handed to the caller and not tried again.
  EXPECT_EQ(service.requests(1).size(), 1u);
}

}  // namespace
}  // namespace quaverlin::analytics

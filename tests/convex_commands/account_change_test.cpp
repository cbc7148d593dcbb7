// The sync connection belongs to the account it was signed in as: signing
// out or another user closes it, also while it is still being made. A
// connection that was lost is held but not reported connected.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_commands/user_identity.hpp"
#include "commands/app_fixture.hpp"
#include "convex_commands/convex_commands.hpp"
#include "convex_device/backend_stub.hpp"
#include "convex_device/backend_sync.hpp"
#include "records/record.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::convex_commands {
namespace {

using convex_device::testing::BackendStub;

// One authority for the program's local backends, trusted by this process.
const std::filesystem::path& authority_dir() {
  static quaverlin::testing::TempDir dir;
  static const bool trusted = [] {
    BackendStub made(dir.path());
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return dir.path();
}

const std::string kPublished = "published for 2 organisation(s)";

struct Backend {
  Backend() : stub(authority_dir()) {
    app.state().publish_data_dir(app.env().data_dir());
    EXPECT_TRUE(account_commands::set_current_user_identity(app.state(), "u1", "Ann",
                                                            std::vector<std::string>{"org-a", "org-b"}));
  }
  Result<void> configure(const std::string& endpoint) {
    return configure_convex(app.state(), endpoint, "dev-1", std::string("token-of-u1"));
  }
  std::string status() { return get_convex_status(app.state()); }
  std::string key_status() { return get_device_key_status(app.state()); }

  BackendStub stub;
  quaverlin::testing::AppFixture app;
};

// Relays one connection to the backend, but only once released: until then
// the client is still connecting (its TLS greeting unanswered).
class HeldRelay {
 public:
  explicit HeldRelay(std::uint16_t target) : target_(target) {
    listener_ = quaverlin::testing::listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;
  ~HeldRelay() {
    release();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : {listener_, client_, server_}) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
    }
    thread_.join();
    for (const int fd : {listener_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[nodiscard]] std::string url() const { return "https://localhost:" + std::to_string(port_); }
  // Whether a client connected (within a limit far above any wait, so that
  // a client that never comes fails the test instead of hanging it).
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return client_ >= 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void run() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::unique_lock lock(mutex_);
      client_ = client;
      server_ = server;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int from = 0; from < 2; ++from) {
        if (fds[from].revents == 0) continue;
        const auto n = ::recv(fds[from].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(fds[1 - from].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  int client_ = -1;
  int server_ = -1;
  bool released_ = false;
  std::thread thread_;
};

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

struct Change {
  std::string user_id;
  std::string display_name;
  std::vector<std::string> org_ids;
  bool keeps_connection;
};

TEST(AccountChange, SigningOutOrAnotherUserClosesTheConnectionTheSameUserKeepsIt) {
  const std::vector<Change> changes = {
      {"", "", {}, false},
      {"u2", "Bo", {"org-c"}, false},
      {"u1", "Ann B", {"org-a", "org-b"}, true},
  };
  for (const auto& c : changes) {
    Backend b;
    ASSERT_TRUE(b.configure(b.stub.url()));
    ASSERT_EQ(b.key_status(), kPublished);
    ASSERT_TRUE(account_commands::set_current_user_identity(b.app.state(), c.user_id, c.display_name, c.org_ids));
    EXPECT_EQ(b.status(), c.keeps_connection ? "connected:" + b.stub.url() : "disconnected") << c.user_id;
    EXPECT_EQ(b.key_status(), c.keeps_connection ? kPublished : "not registered yet") << c.user_id;
  }
}

// The connection signed in with u1's token is not kept for whoever is
// stored once it is made, nor is the key published for them.
TEST(AccountChange, AnAccountChangedWhileConnectingDropsTheConnectionAndPublishesNothing) {
  const std::vector<Change> changes = {
      {"", "", {}, false},
      {"u2", "Bo", {"org-c"}, false},
  };
  for (const auto& c : changes) {
    Backend b;
    HeldRelay relay(port_of(b.stub.url()));
    auto configured = std::async(std::launch::async, [&] { return b.configure(relay.url()); });
    ASSERT_TRUE(relay.wait_until_held());
    ASSERT_TRUE(account_commands::set_current_user_identity(b.app.state(), c.user_id, c.display_name, c.org_ids));
    relay.release();
    const auto result = configured.get();
    ASSERT_FALSE(result) << c.user_id;
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr("account changed while connecting")) << c.user_id;
    EXPECT_TRUE(b.stub.registrations().empty()) << c.user_id;
    EXPECT_EQ(b.status(), "disconnected") << c.user_id;
    EXPECT_EQ(b.key_status(), "not registered yet") << c.user_id;
  }
}

// A token shaped as the account service makes them, naming `user`.
std::string token_of(const std::string& user) {
  std::string claims = text::encode_base64(R"({"sub":")" + user + R"(","exp":4102444800})");
  for (char& c : claims) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (claims.ends_with('=')) claims.pop_back();
  return "eyJhbGciOiJSUzI1NiJ9." + claims + ".c2lnbmF0dXJl";
}

// u1's token request answers only after the account was switched (and the
// new account connected) or signed out: the late token signs nothing in,
// and whatever the new account holds stays as it is.
TEST(AccountChange, ATokenOfTheAccountBeforeTheChangeIsRefused) {
  const std::vector<Change> changes = {
      {"u2", "Bo", {"org-c"}, true},
      {"", "", {}, false},
  };
  for (const auto& c : changes) {
    Backend b;
    std::promise<std::string> token_for_u1;
    auto late = std::async(std::launch::async, [&, token = token_for_u1.get_future()]() mutable {
      const std::string jwt = token.get();
      return configure_convex(b.app.state(), b.stub.url(), "dev-1", jwt);
    });
    ASSERT_TRUE(account_commands::set_current_user_identity(b.app.state(), c.user_id, c.display_name, c.org_ids));
    if (c.keeps_connection) {
      ASSERT_TRUE(configure_convex(b.app.state(), b.stub.url(), "dev-1", token_of(c.user_id)));
    }
    token_for_u1.set_value(token_of("u1"));
    const auto result = late.get();
    ASSERT_FALSE(result) << c.user_id;
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr("not the signed-in account's")) << c.user_id;

    const auto registrations = b.stub.registrations();
    ASSERT_EQ(registrations.size(), c.keeps_connection ? 1u : 0u) << c.user_id;
    if (c.keeps_connection) {
      EXPECT_EQ(records::to_json(*registrations[0].find("orgIds")), R"(["org-c"])");
    }
    for (const auto& m : b.stub.received()) {
      const json::Value* value = m.find("value");
      EXPECT_FALSE(value && value->is_string() && value->as_string() == token_of("u1")) << "u1's token signed in";
    }
    EXPECT_EQ(b.status(), c.keeps_connection ? "connected:" + b.stub.url() : "disconnected") << c.user_id;
    EXPECT_EQ(b.key_status(), c.keeps_connection ? "published for 1 organisation(s)" : "not registered yet");
    auto sync = convex_device::backend_sync(b.app.state());
    std::shared_lock lock(sync->mutex);
    if (c.keeps_connection) {
      EXPECT_EQ(sync->connection->account->user_id, c.user_id);
    }
  }
}

// The connection is cut while a query waits on it: the query fails, and
// the status no longer says connected.
TEST(ConvexStatus, AConnectionLostWhileHeldIsReportedDisconnected) {
  Backend b;
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answering = answer.get_future().share();
  // The backend's thread is let go however the test ends.
  struct LetGo {
    std::promise<void>& answer;
    ~LetGo() { answer.set_value(); }
  } let_go{answer};
  b.stub.answer_queries([&asked, answering](const std::string&, const json::Value&) {
    asked.set_value();
    answering.wait();
    return BackendStub::QueryAnswer{json::Value(), std::nullopt, std::nullopt};
  });
  std::optional<HeldRelay> relay(std::in_place, port_of(b.stub.url()));
  relay->release();
  const std::string endpoint = relay->url();
  ASSERT_TRUE(b.configure(endpoint));
  ASSERT_EQ(b.status(), "connected:" + endpoint);
  auto sync = convex_device::backend_sync(b.app.state());
  auto query = std::async(std::launch::async, [&] {
    std::shared_lock lock(sync->mutex);
    return sync->connection->client->query("sessions:list", {});
  });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  relay.reset();
  EXPECT_EQ(query.get().kind, convex_client::FunctionOutcome::Kind::client_failure);
  EXPECT_EQ(b.status(), "disconnected");
}

}  // namespace
}  // namespace quaverlin::convex_commands

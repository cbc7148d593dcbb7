// A relay connection whose link dies without closing (a laptop that slept, a
// NAT that forgot it): the socket stays open, and nothing comes through it
// any more. Within the idle bound the guest joins again, or the host
// registers again, as after any lost connection, and the session's output
// reaches the guest again. A proxy of the test's own stands between one end
// and the relay, and stops passing bytes on without closing anything.

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boost_net/net_headers.hpp"
#include "json/parse.hpp"
#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class FreezingProxy {
 public:
  // In front of the relay at `relay_url` ("wss://localhost:<port>/...").
  explicit FreezingProxy(const std::string& relay_url)
      : relay_port_(static_cast<unsigned short>(
            std::stoul(relay_url.substr(relay_url.rfind(':') + 1, relay_url.rfind('/') - relay_url.rfind(':') - 1)))),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FreezingProxy() {
    net::post(io_, [this] {
      close_quietly(acceptor_);
      for (auto& link : links_) {
        close_quietly(link->client);
        close_quietly(link->relay);
      }
      io_.stop();
    });
    thread_.join();
  }
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  [[nodiscard]] std::string url() const {
    return "wss://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

  // The connections open now pass nothing more on, either way, and stay
  // open; those opened later pass as before.
  void freeze() {
    std::promise<void> done;
    net::post(io_, [&] {
      for (auto& link : links_) link->frozen = true;
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  struct Link : std::enable_shared_from_this<Link> {
    explicit Link(net::io_context& io) : client(io), relay(io) {}
    tcp::socket client;
    tcp::socket relay;
    std::array<char, 16 * 1024> up{};
    std::array<char, 16 * 1024> down{};
    bool frozen = false;

    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16 * 1024>& buffer) {
      from.async_read_some(net::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                    boost::system::error_code ec, std::size_t count) {
        if (ec || self->frozen) return;
        net::async_write(to, net::buffer(buffer.data(), count),
                         [self, &from, &to, &buffer](boost::system::error_code ec2, std::size_t) {
                           if (!ec2 && !self->frozen) self->pump(from, to, buffer);
                         });
      });
    }
  };

  template <class Closable>
  static void close_quietly(Closable& closable) {
    boost::system::error_code ignored;
    closable.close(ignored);
  }

  void accept() {
    auto link = std::make_shared<Link>(io_);
    acceptor_.async_accept(link->client, [this, link](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code failed;
      link->relay.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay_port_), failed);
      if (!failed) {
        links_.push_back(link);
        link->pump(link->client, link->relay, link->up);
        link->pump(link->relay, link->client, link->down);
      }
      accept();
    });
  }

  const unsigned short relay_port_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Link>> links_;  // on the io thread only
  std::thread thread_;
};

std::string text_of(const std::string& answer_json, std::string_view key) {
  auto parsed = json::parse(answer_json);
  const json::Value* member = parsed ? parsed->find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Which end reaches the relay through the proxy.
class RelayIdle : public ::testing::TestWithParam<std::string> {};

TEST_P(RelayIdle, ALinkThatDiesWithoutClosingIsReplacedWithinTheIdleBound) {
  const std::string behind_proxy = GetParam();
  RelayStub relay(relay_authority_dir());
  FreezingProxy proxy(relay.url());
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  quick.relay_idle = 1s;
  ShareEnd host(behind_proxy == "host" ? proxy.url() : relay.url(), quick);
  ShareEnd guest(behind_proxy == "guest" ? proxy.url() : relay.url(), quick);
  host.start_shell("s-idle");
  const auto invite = host.invoke("share_session", R"({"sessionId":"s-idle","jwt":"j"})");
  ASSERT_TRUE(invite.ok) << invite.json;
  const auto joined = guest.invoke(
      "join_shared_session", R"({"inviteCode":")" + text_of(invite.json, "invite_code") + R"(","token":")" +
                                 text_of(invite.json, "invite_token") + R"(","displayName":"Ada","jwt":"j"})");
  ASSERT_TRUE(joined.ok) << joined.json;
  const std::string local_id = text_of(joined.json, "local_id");
  ASSERT_TRUE(guest.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})").ok);
  ASSERT_TRUE(guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:presence" && seen.payload.find(local_id) != std::string::npos;
  })) << "the host did not let the guest in";

  proxy.freeze();
  const auto told = [&](std::string_view event) {
    return guest.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == event && seen.payload == R"({"localId":")" + local_id + R"("})";
    });
  };
  // The guest's view starts over once the guest has joined again, or the
  // host has registered again, and the host lets it in anew.
  if (behind_proxy == "guest") {
    EXPECT_TRUE(told("sharing:rejoining")) << "the guest never noticed";
  }
  ASSERT_TRUE(rejoined_and_let_in(*guest.view, local_id)) << "the dead link was never replaced";

  host.type("s-idle", "echo after-$((6*7))\n");
  std::string shown;
  EXPECT_TRUE(guest.view->wait_for([&](const RecordingView::Seen& seen) {
    if (seen.event == "pty:data:" + local_id) shown += terminal_text(seen.payload);
    return shown.find("after-42") != std::string::npos;
  })) << "the session's output does not reach the guest again";
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, RelayIdle, ::testing::Values("guest", "host"));

}  // namespace
}  // namespace quaverlin::sharing::testing

// A host whose uplink to the relay is slow (a tethered phone, a crowded
// network): a proxy of the test's own passes what the host sends at a fixed
// rate, and what the relay sends back as it comes. A guest that joins gets
// the whole scroll-back, and the host never takes its link for lost.

#include <algorithm>
#include <chrono>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "boost_net/net_headers.hpp"
#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ThrottlingProxy {
 public:
  // In front of the relay at `relay_url`, passing at most `bytes_per_second`
  // of what its clients send.
  ThrottlingProxy(const std::string& relay_url, std::size_t bytes_per_second)
      : relay_port_(static_cast<unsigned short>(
            std::stoul(relay_url.substr(relay_url.rfind(':') + 1, relay_url.rfind('/') - relay_url.rfind(':') - 1)))),
        piece_time_(std::chrono::microseconds(1'000'000 * kPiece / bytes_per_second)),
        acceptor_(io_) {
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    // A small window: the client's socket holds little of what waits.
    acceptor_.set_option(net::socket_base::receive_buffer_size(static_cast<int>(kPiece)));
    acceptor_.bind(at);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ThrottlingProxy() {
    net::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& link : links_) {
        link->client.close(ignored);
        link->relay.close(ignored);
        link->timer.cancel();
      }
      io_.stop();
    });
    thread_.join();
  }
  ThrottlingProxy(const ThrottlingProxy&) = delete;
  ThrottlingProxy& operator=(const ThrottlingProxy&) = delete;

  [[nodiscard]] std::string url() const {
    return "wss://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

 private:
  static constexpr std::size_t kPiece = 16 * 1024;
  static constexpr std::chrono::milliseconds kBurst{100};

  struct Link : std::enable_shared_from_this<Link> {
    Link(net::io_context& io, std::chrono::microseconds piece_time)
        : client(io), relay(io), timer(io), piece_time(piece_time) {}
    tcp::socket client;
    tcp::socket relay;
    net::steady_timer timer;
    std::chrono::microseconds piece_time;
    std::array<char, kPiece> up{};
    std::array<char, kPiece> down{};
    // When the bytes passed so far are due at the rate. A wake-up that
    // comes late (a busy machine) is made up by the pieces after it, so the
    // rate is the one asked for and not less: a link slower than the test
    // says would fail the host's writes for the machine's load, not for
    // anything the host does. Never more than a moment's burst, either.
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();

    // What the client sends: a piece, then the rest of that piece's time.
    void pump_up() {
      client.async_read_some(net::buffer(up), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        self->due = std::max(self->due, now - kBurst) + self->piece_time * n / kPiece;
        const auto until = self->due;
        net::async_write(self->relay, net::buffer(self->up.data(), n),
                         [self, until](boost::system::error_code ec2, std::size_t) {
                           if (ec2) return;
                           self->timer.expires_at(until);
                           self->timer.async_wait([self](boost::system::error_code ec3) {
                             if (!ec3) self->pump_up();
                           });
                         });
      });
    }
    void pump_down() {
      relay.async_read_some(net::buffer(down), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        net::async_write(self->client, net::buffer(self->down.data(), n),
                         [self](boost::system::error_code ec2, std::size_t) {
                           if (!ec2) self->pump_down();
                         });
      });
    }
  };

  void accept() {
    auto link = std::make_shared<Link>(io_, piece_time_);
    acceptor_.async_accept(link->client, [this, link](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code failed;
      link->relay.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay_port_), failed);
      if (!failed) {
        links_.push_back(link);
        link->pump_up();
        link->pump_down();
      }
      accept();
    });
  }

  const unsigned short relay_port_;
  const std::chrono::microseconds piece_time_;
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

// The scroll-back takes far longer to go up than the relay is given to take
// one message, even past what the host's socket holds of it: it goes in
// pieces, each taken well within that, and the guest joins them back into
// the history (of which its view keeps the newest part until it opens).
TEST(SlowUplink, AGuestGetsAScrollbackLargerThanOneWriteMayTakeAndTheHostStaysRegistered) {
  RelayStub relay(relay_authority_dir());
  ThrottlingProxy proxy(relay.url(), 2 * 1024 * 1024);
  SharingTimings timings;
  timings.relay_write = 1s;
  timings.first_retry = 50ms;
  timings.max_retry = 200ms;
  ShareEnd host(proxy.url(), timings);
  ShareEnd guest(relay.url());
  std::string history;
  for (std::size_t n = 0; history.size() < 8 * 1024 * 1024; ++n) history += fmt::format("line {} \xC3\xA9\r\n", n);
  SharingHooks hooks;
  hooks.load_scrollback = [&](std::string_view) -> Result<std::string> { return history; };
  SharingService sharing(host.app.state().events(), host.app.state().runtime().io(), hooks, proxy.url(), timings);
  const auto invite = sharing.share_session("s-slow", "j");
  ASSERT_TRUE(invite) << invite.error().display();

  const auto joined = guest.invoke("join_shared_session", R"({"inviteCode":")" + invite->invite_code +
                                                              R"(","token":")" + invite->invite_token +
                                                              R"(","displayName":"Ada","jwt":"j"})");
  ASSERT_TRUE(joined.ok) << joined.json;
  const std::string local_id = text_of(joined.json, "local_id");
  // The host's list comes right behind the scroll-back.
  ASSERT_TRUE(guest.view->wait_for(
      [&](const RecordingView::Seen& seen) {
        return seen.event == "sharing:presence" && seen.payload.find(local_id) != std::string::npos;
      },
      60s))
      << "the guest was never let in; the host registered " << relay.registrations() << " times";
  const auto taken = guest.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})");
  ASSERT_TRUE(taken.ok) << taken.json;
  EXPECT_EQ(relay.registrations(), 1u) << "the host took its slow link for lost";
  const std::string shown = terminal_text(taken.json);
  // Sizes first: a failure shows no 4 MB text.
  ASSERT_EQ(shown.size(), GuestOutput::kHeldLimit);
  EXPECT_TRUE(shown == history.substr(history.size() - shown.size()));
  EXPECT_FALSE(std::ranges::any_of(guest.view->seen(),
                                   [](const RecordingView::Seen& e) { return e.event == "sharing:rejoined"; }));
}

}  // namespace
}  // namespace quaverlin::sharing::testing

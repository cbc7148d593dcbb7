// The limits of remote work: a remote that accepted the connection and then
// went silent ends the operation at the silence limit with a message that
// says so; a remote that answers slowly but steadily is not cut by it; a stop
// still ends the wait; nested limits keep the shorter silence.

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "environment/credentials.hpp"
#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "git_test.hpp"
#include "platform/host_lookup.hpp"
#include "support/git_http_server.hpp"
#include "support/http_test_server.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::environment::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RepoBuilder;
using Clock = std::chrono::steady_clock;

// Lists the remote's refs at `url`: one connection, one request. Over
// HTTPS the test server's certificate is taken as it is.
std::string list_remote(const std::string& url) {
  ensure_git_library();
  git_remote* raw = nullptr;
  if (int rc = git_remote_create_anonymous(&raw, nullptr, url.c_str()); rc != 0) return git2_error_text(rc);
  GitPtr<git_remote> remote(raw);
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.certificate_check = [](git_cert*, int, const char*, void*) { return 0; };
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr); rc != 0) {
    return git2_error_text(rc);
  }
  git_remote_disconnect(remote.get());
  return "listed";
}

class RemoteDeadlineTest : public GitTest {};

// The URLs of one silent remote: over plain HTTP the limits wait in the
// socket's own reads; over SSH, whose library works on the descriptor
// itself, the watch cuts it from outside. Both say the same.
struct Scheme {
  const char* name;
  std::string (testing::SilentRemote::*url)(std::string_view) const;
};
constexpr Scheme kSchemes[] = {
    {"http", &testing::SilentRemote::url},
    {"ssh", &testing::SilentRemote::ssh_url},
};

TEST_F(RemoteDeadlineTest, ASilentRemoteIsCutAtTheSilenceLimitSaidAsSuch) {
  testing::SilentRemote silent;
  const struct {
    const char* name;
    Clock::duration outer_silence;  // of a guard around the operation's own
    Clock::duration own_silence;
  } cases[] = {
      {"its own limit", kRemoteSilenceLimit, 300ms},
      {"a caller's shorter limit wins over the operation's", 300ms, kRemoteSilenceLimit},
  };
  for (const auto& scheme : kSchemes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(scheme.name) + ": " + c.name);
      // The total limit only keeps a missing silence limit from hanging the test.
      const RemoteDeadline outer(30s, {}, c.outer_silence);
      const RemoteDeadline own(kNoRemoteTotalLimit, {}, c.own_silence);
      const auto started = Clock::now();
      EXPECT_THAT(list_remote((silent.*scheme.url)("project.git")),
                  HasSubstr("the remote 127.0.0.1:" + std::to_string(silent.port()) + " sent nothing for 0.3 s"));
      EXPECT_LT(Clock::now() - started, 20s);
      ASSERT_TRUE(own.cut().has_value());
      EXPECT_THAT(*own.cut(), HasSubstr("sent nothing for 0.3 s"));
      EXPECT_TRUE(outer.cut().has_value()) << "a caller's guard learns of the cut too";
    }
  }
  // Without a remote operation cut under it, a guard tells of no cut.
  const RemoteDeadline later(1s);
  EXPECT_FALSE(later.cut().has_value());
}

// Over HTTPS the TLS layer puts an error of its own in place of the cut's;
// the failure still says the remote went silent, as over plain HTTP.
TEST_F(RemoteDeadlineTest, ASilentRemoteOverHttpsIsSaidToBeSilent) {
  // Takes the request over TLS and holds the answer back until it stops.
  testing::HttpTestServer silent([](const testing::RecordedRequest&) {
    testing::CannedReply reply;
    reply.delay = 60s;
    return reply;
  });
  const RemoteDeadline limit(30s, {}, 300ms);
  const auto text = list_remote(silent.url("/project.git"));
  EXPECT_THAT(text, HasSubstr("the remote 127.0.0.1:" + std::to_string(silent.port()) + " sent nothing for 0.3 s"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("SSL error")));
  ASSERT_TRUE(limit.cut().has_value());
  // A TLS failure of its own that follows (a server that speaks no TLS) keeps its text.
  testing::HttpTestServer plain([](const testing::RecordedRequest&) { return testing::CannedReply{}; },
                                {.tls = false});
  const std::string https_to_plain = "https://127.0.0.1:" + std::to_string(plain.port()) + "/project.git";
  EXPECT_THAT(list_remote(https_to_plain), ::testing::Not(HasSubstr("sent nothing")));
}

// A listening socket on the loopback address of `family` whose queue of
// connections is full: the kernel drops every further connection attempt
// unanswered, as a host that is gone.
class FullListener {
 public:
  explicit FullListener(int family = AF_INET) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto& six = reinterpret_cast<sockaddr_in6&>(address);
      six.sin6_family = AF_INET6;
      six.sin6_addr = in6addr_loopback;
      length = sizeof six;
    } else {
      auto& four = reinterpret_cast<sockaddr_in&>(address);
      four.sin_family = AF_INET;
      four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof four;
    }
    auto* at = reinterpret_cast<sockaddr*>(&address);
    if (listener_ < 0 || ::bind(listener_, at, length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, at, &length) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Connections that fill the queue; no one accepts them. Not waited
    // for: the ones past the queue's room stay unanswered themselves.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      fillers_.push_back(fd);
      if (::connect(fd, at, length) != 0 && errno != EINPROGRESS) throw std::runtime_error("connect failed");
    }
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/project.git"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(RemoteDeadlineTest, ARemoteThatTakesNoConnectionIsCutAtTheSilenceLimit) {
  FullListener full;
  const RemoteDeadline limit(30s, {}, 300ms);
  EXPECT_THAT(list_remote(full.url()), HasSubstr("accepted no connection for 0.3 s"));
}

// "localhost" gives both loopback addresses. When the first stays silent and
// the other refuses at once, the silence is what ended the connect.
TEST_F(RemoteDeadlineTest, ASilentAddressBeforeARefusingOneIsTheCauseReported) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(platform::lookup_host("localhost", "1", hints, &found), 0);
  const int first = found->ai_family;
  const bool two = found->ai_next != nullptr && found->ai_next->ai_family != first;
  ::freeaddrinfo(found);
  if (!two) GTEST_SKIP() << "localhost has no second loopback family here";
  // The first address silent; the same port on the other is closed.
  FullListener full(first);
  const RemoteDeadline limit(30s, {}, 300ms);
  EXPECT_THAT(list_remote("http://localhost:" + std::to_string(full.port()) + "/project.git"),
              HasSubstr("accepted no connection for 0.3 s"));
  EXPECT_TRUE(limit.cut().has_value());
}

TEST_F(RemoteDeadlineTest, TheTotalLimitKeepsItsOwnMessage) {
  testing::SilentRemote silent;
  for (const auto& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const RemoteDeadline limit(300ms, {}, 30s);
    EXPECT_THAT(list_remote((silent.*scheme.url)("project.git")),
                HasSubstr("the remote 127.0.0.1:" + std::to_string(silent.port()) +
                          " did not answer before the deadline"));
    EXPECT_TRUE(limit.cut().has_value());
  }
}

TEST_F(RemoteDeadlineTest, AStopEndsTheWaitOnASilentRemote) {
  for (const auto& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    std::stop_source stop;
    // Asked to stop once the remote holds the request unanswered.
    testing::SilentRemote silent([&] { stop.request_stop(); });
    const RemoteDeadline limit(kNoRemoteTotalLimit, stop.get_token());
    const auto started = Clock::now();
    EXPECT_THAT(list_remote((silent.*scheme.url)("project.git")), HasSubstr("did not answer before the deadline"));
    EXPECT_LT(Clock::now() - started, kRemoteSilenceLimit);
    EXPECT_TRUE(limit.cut().has_value());
  }
}

// The SSH greeting is read up to its end of line: a remote that sends it a
// byte at a time keeps the connection past the silence limit as long as it
// sends, and is cut once it stops.
TEST_F(RemoteDeadlineTest, ASlowButLiveSshRemoteIsCutOnlyOnceItStops) {
  // Ten bytes a tenth of a second apart: three times the silence limit as a
  // whole, a third of it between two bytes.
  testing::DribblingRemote slow(10, 100ms);
  const RemoteDeadline limit(kNoRemoteTotalLimit, {}, 300ms);
  const auto text = list_remote(slow.ssh_url("project.git"));
  const auto cut_at = Clock::now();
  EXPECT_THAT(text, HasSubstr("the remote 127.0.0.1:" + std::to_string(slow.port()) + " sent nothing for 0.3 s"));
  const auto sent = slow.wait_sent();
  EXPECT_EQ(sent.bytes, 10U) << "cut while the remote still sent";
  EXPECT_TRUE(sent.last < cut_at) << "the remote still sent after the cut";
  EXPECT_TRUE(limit.cut().has_value());
}

TEST_F(RemoteDeadlineTest, ASlowButSteadyRemoteIsNotCut) {
  auto origin = RepoBuilder::init_bare(dir("served/app.git"));
  auto work = make_repo("work");
  work.git({"push", "-q", origin.path().string(), "main"});
  testing::GitHttpServer server(testing::GitHttpServerOptions{dir("served")});
  // Four seconds of answer, never more than a quarter of one apart: longer
  // than the silence limit as a whole, far within it between two bytes.
  testing::TrickleProxy slow(server.port(), 16, 250ms);
  auto clone = make_repo("clone");
  clone.add_remote("origin", slow.url("app.git"));
  auto repo = open(clone);
  const RemoteDeadline limit(kNoRemoteTotalLimit, {}, 3s);
  const auto started = Clock::now();
  const auto fetched = fetch_branch_from_origin(repo.get(), "main", account_token(std::nullopt));
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_GT(Clock::now() - started, 3s);
  EXPECT_EQ(clone.rev("refs/remotes/origin/main"), origin.rev("main"));
  EXPECT_FALSE(limit.cut().has_value());
}

}  // namespace
}  // namespace quaverlin::environment::test

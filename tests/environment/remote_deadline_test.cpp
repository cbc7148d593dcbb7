// The limits of remote work: a remote that accepted the connection and then
// went silent ends the operation at the silence limit with a message that
// says so; a remote that answers slowly but steadily is not cut by it; a stop
// still ends the wait; nested limits keep the shorter silence.

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <git2/sys/stream.h>
#include "environment/credentials.hpp"
#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "git_test.hpp"
#include "list_remote.hpp"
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

// A resolver whose DNS server is gone: a lookup of kStalledName hangs until
// the test lets it go (or, should nothing wait on the limits, it gives up on
// its own, as a real resolver would).
constexpr const char* kStalledName = "stalled.invalid";
struct StalledResolver {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  bool released = false;
  std::function<void()> on_enter;

  static StalledResolver& instance() {
    static StalledResolver resolver;
    return resolver;
  }
  static int resolve(const char* host, const char* port, const addrinfo& hints, addrinfo** found) {
    if (std::string_view(host) != kStalledName) return ::getaddrinfo(host, port, &hints, found);
    auto& self = instance();
    std::unique_lock lock(self.mutex);
    ++self.active;
    if (self.on_enter) self.on_enter();
    self.changed.wait_for(lock, 10s, [&] { return self.released; });
    --self.active;
    self.changed.notify_all();
    return EAI_AGAIN;
  }
  // Lets the stalled lookups go and waits until they have.
  void release() {
    std::unique_lock lock(mutex);
    released = true;
    on_enter = nullptr;
    changed.notify_all();
    changed.wait(lock, [&] { return active == 0; });
  }
};

// The name lookup waits under the same limits as the connect: a lookup that
// hangs ends the operation at the total limit, the silence or a stop, with
// their words, while the lookup itself still hangs.
TEST_F(RemoteDeadlineTest, ALookupThatHangsIsCutByTheLimits) {
  platform::set_host_resolver_for_testing(&StalledResolver::resolve);
  const std::string url = std::string("http://") + kStalledName + ":1/project.git";
  const std::string at = std::string(kStalledName) + ":1";
  struct Case {
    const char* name;
    RemoteDeadline::Clock::duration limit;
    RemoteDeadline::Clock::duration silence;
    bool stop;
    std::string said;
  };
  const Case cases[] = {
      {"total limit", 300ms, 30s, false, "the remote " + at + " did not answer before the deadline"},
      {"silence", 30s, 300ms, false, "the remote " + at + " accepted no connection for 0.3 s"},
      {"stop", kNoRemoteTotalLimit, 30s, true, "the remote " + at + " did not answer before the deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& resolver = StalledResolver::instance();
    std::stop_source stop;
    bool entered = false;
    {
      const std::lock_guard lock(resolver.mutex);
      resolver.released = false;
      resolver.on_enter = [&] {
        entered = true;
        if (c.stop) stop.request_stop();
      };
    }
    const RemoteDeadline limit(c.limit, c.stop ? stop.get_token() : std::stop_token{}, c.silence);
    const auto started = Clock::now();
    const std::string said = list_remote(url);
    const auto took = Clock::now() - started;
    {
      const std::lock_guard lock(resolver.mutex);
      EXPECT_TRUE(entered) << "the lookup reached the resolver";
      EXPECT_EQ(resolver.active, 1) << "the lookup still hangs";
    }
    resolver.release();
    EXPECT_THAT(said, HasSubstr(c.said));
    if (!c.stop) {
      EXPECT_GE(took, std::min(c.limit, c.silence));
    }
    EXPECT_TRUE(limit.cut().has_value());
    EXPECT_EQ(limit.cut_by_stop(), c.stop);
  }
  platform::set_host_resolver_for_testing(nullptr);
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


// The watch's judgement of one look at an SSH socket, from samples: what
// counts as a move (of the remote or of our side), and what a silence that
// lasted the limit is called.
TEST(RemoteLookTest, WhatCountsAsAMoveAndWhatASilenceIsCalled) {
  RemoteSample base;
  base.received = 100;
  base.acked = 50;
  base.since_ack_ms = 900;
  base.owner_cpu_ns = 1000;
  const auto with = [&](auto change) {
    RemoteSample sample = base;
    change(sample);
    return sample;
  };
  RemoteSample uncounted = base;
  uncounted.received.reset();
  uncounted.acked.reset();
  const struct {
    const char* name;
    RemoteSample last;
    RemoteSample now;
    RemoteLook expected;
  } cases[] = {
      {"the remote took bytes while the thread stayed blocked writing", base,
       with([](RemoteSample& s) {
         s.acked = 80;
         s.holding = true;
       }),
       RemoteLook::moved},
      {"the remote sent bytes the thread has not woken for yet", base, with([](RemoteSample& s) { s.received = 101; }),
       RemoteLook::moved},
      {"a window probe was answered: only the last-ack time moved", with([](RemoteSample& s) { s.holding = true; }),
       with([](RemoteSample& s) {
         s.holding = true;
         s.since_ack_ms = 0;
       }),
       RemoteLook::took_nothing},
      {"the connecting thread used processor time", base, with([](RemoteSample& s) { s.owner_cpu_ns = 2000; }),
       RemoteLook::moved},
      {"the connecting thread waits on the disk", base, with([](RemoteSample& s) { s.owner_on_disk = true; }),
       RemoteLook::moved},
      {"bytes of the remote lie unread", base, with([](RemoteSample& s) { s.unread = 7; }), RemoteLook::moved},
      {"nothing moved and nothing of ours is held", base, base, RemoteLook::sent_nothing},
      {"counts the kernel does not report are taken as still", uncounted, uncounted, RemoteLook::sent_nothing},
      {"without counts the thread still tells", uncounted,
       [&] {
         RemoteSample s = uncounted;
         s.owner_cpu_ns = 2000;
         return s;
       }(),
       RemoteLook::moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_remote_look(c.last, c.now, 1s, 1s), c.expected);
  }
  EXPECT_EQ(judge_remote_look(base, base, 999ms, 1s), RemoteLook::quiet) << "before the limit a stillness is no cut";
}

// An older kernel's shorter report of a connection leaves its counts
// unknown rather than zero, which would read as a remote that never moved.
TEST(RemoteLookTest, ACountTheKernelLeftOutIsUnknown) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::size_t counts_end = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
  EXPECT_TRUE(sample_remote_socket(client).received.has_value());
  EXPECT_TRUE(sample_remote_socket(client, counts_end).received.has_value());
  const RemoteSample short_report = sample_remote_socket(client, counts_end - 1);
  EXPECT_FALSE(short_report.received.has_value());
  EXPECT_FALSE(short_report.acked.has_value());
  ::close(client);
  ::close(listener);
}

TEST(RemoteLookTest, AThreadsStateIsReadPastItsName) {
  const struct {
    std::string_view line;
    std::optional<char> state;
  } cases[] = {
      {"1234 (git) S 1 1234", 'S'},
      {"1234 (a) b) D 1 1234", 'D'},
      {"1234 (two words) R 1", 'R'},
      {"1234 (git)", std::nullopt},
      {"not a stat line", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_state_of(c.line), c.state) << c.line;
  // This thread runs while it reads its own line.
  const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/stat";
  std::ifstream stat(path);
  std::string line;
  std::getline(stat, line);
  EXPECT_EQ(thread_state_of(line), 'R') << line;
}

// The start of the library's socket, as its SSH transport reads the
// descriptor out of it.
struct SocketLayout {
  git_stream parent;
  char* host;
  char* port;
  int fd;
};

// One of our sockets connected to 127.0.0.1:`port` under this thread's
// guards and never read or written, as the SSH transport leaves it.
git_stream* connected_socket(std::uint16_t port) {
  git_stream* stream = nullptr;
  const std::string text = std::to_string(port);
  EXPECT_EQ(new_remote_socket_for_testing(&stream, "127.0.0.1", text.c_str()), 0);
  EXPECT_EQ(stream->connect(stream), 0);
  return stream;
}

// Waits until the watch shut the socket down: the silent remote never sends
// nor closes, so the end of the stream is the cut.
void wait_until_cut(git_stream* stream) {
  char byte = 0;
  EXPECT_EQ(::recv(reinterpret_cast<const SocketLayout*>(stream)->fd, &byte, 1, 0), 0);
}

TEST_F(RemoteDeadlineTest, AWatchedCutBelongsToTheGuardsItCameUnder) {
  ensure_git_library();
  testing::SilentRemote first;
  testing::SilentRemote second;
  const std::string first_at = "127.0.0.1:" + std::to_string(first.port());
  const std::string second_at = "127.0.0.1:" + std::to_string(second.port());
  {
    const RemoteDeadline around(30s);
    git_stream* left = nullptr;
    {
      const RemoteDeadline earlier(30s, {}, 300ms);
      left = connected_socket(first.port());
    }
    wait_until_cut(left);
    const RemoteDeadline later(30s, {}, 300ms);
    left->free(left);
    EXPECT_FALSE(later.cut().has_value()) << "a guard made after the connection was not cut";
    ASSERT_TRUE(around.cut().has_value()) << "the guard around the connection was";
    EXPECT_THAT(*around.cut(), HasSubstr(first_at));
  }
  {
    // The latest connection's cut is the one told, whichever is closed last.
    const RemoteDeadline guard(30s, {}, 300ms);
    git_stream* older = connected_socket(first.port());
    git_stream* newer = connected_socket(second.port());
    wait_until_cut(older);
    wait_until_cut(newer);
    newer->free(newer);
    older->free(older);
    ASSERT_TRUE(guard.cut().has_value());
    EXPECT_THAT(*guard.cut(), HasSubstr(second_at + " sent nothing for 0.3 s"));
  }
}

}  // namespace
}  // namespace quaverlin::environment::test

// The relay takes the signed-in user's current sign-in token, which is
// short-lived: a share that registers again (after a kick, or once the relay
// is back) and a guest that joins again send a fresh one. A share whose
// registration the relay keeps refusing ends, and the host is told, rather
// than stay listed while no guest gets any of it.

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

// The token the account service gives now, renewed by the test; none while
// the user is not signed in.
class SignIn {
 public:
  explicit SignIn(std::string token) : token_(std::move(token)) {}
  void renew(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  SharingHooks hooks() {
    SharingHooks hooks;
    hooks.fresh_token = [this]() -> Result<std::string> {
      std::lock_guard lock(mutex_);
      if (token_.empty()) return fail(AppError::user_message("not signed in"));
      return token_;
    };
    return hooks;
  }

 private:
  std::mutex mutex_;
  std::string token_;
};

// A host and a guest, each with a service that asks `SignIn` for its token,
// over a relay that takes "t1" only, until the test renews the tokens.
struct TokenShare {
  explicit TokenShare(const std::string& host_token = "t1") : host_sign_in(host_token) {
    relay.accept_only_jwt("t1");
    host.start_shell("s-tok");
    auto shared = hosting.share_session("s-tok", "t1");
    if (!shared) throw std::runtime_error(shared.error().display());
    invite = *shared;
  }

  JoinedSharedSession join(const std::string& name) {
    auto joined = joining.join_shared_session(invite.invite_code, invite.invite_token, name, "t1");
    if (!joined) throw std::runtime_error(joined.error().display());
    (void)joining.take_shared_terminal_output(joined->local_id);
    return *joined;
  }
  bool host_lets_in(std::size_t guests) {
    std::size_t joined = 0;
    return host.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == "sharing:guest_joined" && ++joined == guests;
    });
  }
  bool guest_told(std::string_view event, const std::string& local_id) {
    return guest.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == event && seen.payload.find(local_id) != std::string::npos;
    });
  }
  // Whether the host's shell output still reaches the guest's view.
  bool output_reaches(const std::string& local_id) {
    host.type("s-tok", "echo after-$((6*7))\n");
    std::string shown;
    return guest.view->wait_for([&](const RecordingView::Seen& seen) {
      if (seen.event == "pty:data:" + local_id) shown += terminal_text(seen.payload);
      return shown.find("after-42") != std::string::npos;
    });
  }

  static SharingTimings quick() {
    SharingTimings timings;
    timings.first_retry = 20ms;
    timings.max_retry = 100ms;
    timings.register_refusals = 300ms;
    return timings;
  }

  RelayStub relay{relay_authority_dir()};
  ShareEnd host{relay.url()};
  ShareEnd guest{relay.url()};
  SignIn host_sign_in;
  SignIn guest_sign_in{"t1"};
  SharingService hosting{host.app.state().events(), host.app.state().runtime().io(), host_sign_in.hooks(), relay.url(),
                         quick()};
  SharingService joining{guest.app.state().events(), guest.app.state().runtime().io(), guest_sign_in.hooks(),
                         relay.url(), quick()};
  SharedSessionInvite invite;
};

// A kick registers the share again under its new invite, long after the
// share started: with a fresh token the guest that stays reads on; with
// none to be had, the share ends for the host instead of streaming nothing.
TEST(ShareSignInToken, AKickRegistersAgainWithAFreshTokenOrEndsTheShare) {
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "a fresh token is at hand" : "no fresh token is at hand");
    TokenShare s(signed_in ? "t1" : "");
    const auto stays = s.join("Stays");
    const auto kicked = s.join("Kicked");
    ASSERT_TRUE(s.host_lets_in(2));
    s.host_sign_in.renew(signed_in ? "t2" : "");
    s.relay.accept_only_jwt("t2");
    ASSERT_TRUE(s.hosting.kick_guest("s-tok", kicked.guest_id));
    if (signed_in) {
      EXPECT_TRUE(s.output_reaches(stays.local_id)) << "the share streams nothing after the kick";
      EXPECT_TRUE(s.hosting.is_shared("s-tok"));
      continue;
    }
    EXPECT_TRUE(s.host.view->wait_for([](const RecordingView::Seen& seen) {
      return seen.event == "sharing:ended" && seen.payload == R"({"sessionId":"s-tok"})";
    })) << "the host was not told the share is over";
    EXPECT_FALSE(s.hosting.is_shared("s-tok"));
    const auto listed = s.hosting.list_shared_guests("s-tok");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "Not found: Session is not shared");
  }
}

// The user signed out while the share runs: a registration again (here
// after a kick) does not fall back to the token the share started with,
// which is the signed-out account's and which the relay would still take;
// the share ends instead.
TEST(ShareSignInToken, ASignedOutShareEndsRatherThanRegisterWithTheOldToken) {
  TokenShare s("");
  const auto stays = s.join("Stays");
  const auto kicked = s.join("Kicked");
  ASSERT_TRUE(s.host_lets_in(2));
  ASSERT_EQ(s.relay.registrations(), 1U);
  ASSERT_TRUE(s.hosting.kick_guest("s-tok", kicked.guest_id));
  EXPECT_TRUE(s.host.view->wait_for([](const RecordingView::Seen& seen) {
    return seen.event == "sharing:ended" && seen.payload == R"({"sessionId":"s-tok"})";
  })) << "the share went on after the user signed out";
  EXPECT_FALSE(s.hosting.is_shared("s-tok"));
  EXPECT_EQ(s.relay.registrations(), 1U) << "registered again with the signed-out account's token";
}

// The relay restarts long after the guest joined: it joins again with a
// fresh token, as the host registers again with one.
TEST(ShareSignInToken, AGuestJoinsAgainWithAFreshToken) {
  TokenShare s;
  const auto joined = s.join("Ada");
  ASSERT_TRUE(s.host_lets_in(1));
  s.host_sign_in.renew("t2");
  s.guest_sign_in.renew("t2");
  s.relay.accept_only_jwt("t2");
  s.relay.stop();
  s.relay.start();
  ASSERT_TRUE(s.guest_told("sharing:rejoining", joined.local_id));
  ASSERT_TRUE(rejoined_and_let_in(*s.guest.view, joined.local_id)) << "the relay refused the guest's join again";
  EXPECT_TRUE(s.output_reaches(joined.local_id));
}

}  // namespace
}  // namespace quaverlin::sharing::testing

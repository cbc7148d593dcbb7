// Signing out, or another user signing in, ends what this device shares and
// leaves what it joined, as the program's exit does: no guest reads or types
// on as the account that is gone, and nothing registers as it again. The
// same user reported again keeps them.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "convex_commands/convex_commands.hpp"
#include "convex_device/backend_stub.hpp"
#include "json/parse.hpp"
#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {
namespace {

std::string field(const commands::CommandAnswer& answer, std::string_view key) {
  EXPECT_TRUE(answer.ok) << answer.json;
  auto parsed = json::parse(answer.json);
  const json::Value* value = parsed ? parsed->find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

TEST(SignOut, EndsTheSharesAndLeavesTheJoinedSessionsOfTheAccountThatIsGone) {
  struct Case {
    std::string name;
    std::string then;
    bool ends;
  };
  const std::vector<Case> cases{
      {"the same user again", R"({"userId":"user_A","displayName":"Ann","orgIds":["org_1"]})", false},
      {"signed out", R"({"userId":"","displayName":""})", true},
      {"another user", R"({"userId":"user_B","displayName":"Bea"})", true},
  };
  RelayStub relay(relay_authority_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareEnd host(relay.url());
    ShareEnd guest(relay.url());
    const std::string signed_in = R"({"userId":"user_A","displayName":"Ann"})";
    ASSERT_TRUE(host.invoke("set_current_user_identity", signed_in).ok);
    ASSERT_TRUE(guest.invoke("set_current_user_identity", signed_in).ok);
    host.start_shell("s-out");
    const auto invite = host.invoke("share_session", R"({"sessionId":"s-out","jwt":"j"})");
    const auto joined = guest.invoke("join_shared_session", R"({"inviteCode":")" + field(invite, "invite_code") +
                                                                R"(","token":")" + field(invite, "invite_token") +
                                                                R"(","displayName":"Ada","jwt":"j"})");
    const std::string local_id = field(joined, "local_id");
    ASSERT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) { return s.event == "sharing:guest_joined"; }));

    // The guest's account changes: the session it joined is left, and its view told.
    ASSERT_TRUE(guest.invoke("set_current_user_identity", c.then).ok);
    const auto output = guest.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})");
    EXPECT_EQ(output.ok, !c.ends) << output.json;
    const auto told = [&](const RecordingView::Seen& s) {
      return s.event == "sharing:session_ended" && s.payload == R"({"localId":")" + local_id + R"("})";
    };
    if (c.ends) {
      EXPECT_TRUE(guest.view->wait_for(told)) << "the guest's view was not told the session is over";
    }

    // The host's: the share ends, and the host is told.
    ASSERT_TRUE(host.invoke("set_current_user_identity", c.then).ok);
    EXPECT_EQ(host.sharing->is_shared("s-out"), !c.ends);
    const auto guests = host.invoke("list_shared_guests", R"({"sessionId":"s-out"})");
    EXPECT_EQ(guests.ok, !c.ends) << guests.json;
    if (c.ends) {
      EXPECT_NE(guests.json.find("Session is not shared"), std::string::npos) << guests.json;
      EXPECT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) {
        return s.event == "sharing:ended" && s.payload == R"({"sessionId":"s-out"})";
      })) << "the host was not told the share is over";
    } else {
      for (const auto& s : guest.view->seen()) EXPECT_FALSE(told(s)) << "the same user's joined session ended";
    }
  }
}

// A join still waiting for the relay's answer when the account goes fails,
// rather than complete afterwards as the account that is gone: the relay
// lets no guest in, however late it answers.
TEST(SignOut, AJoinStillWaitingForTheRelayFailsAndJoinsNothing) {
  struct Case {
    std::string name;
    std::string then;
  };
  const std::vector<Case> cases{
      {"signed out", R"({"userId":"","displayName":""})"},
      {"another user", R"({"userId":"user_B","displayName":"Bea"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStub relay(relay_authority_dir());
    ShareEnd host(relay.url());
    ShareEnd guest(relay.url());
    ASSERT_TRUE(guest.invoke("set_current_user_identity", R"({"userId":"user_A","displayName":"Ann"})").ok);
    const auto invite = host.invoke("share_session", R"({"sessionId":"s-join","jwt":"j"})");
    relay.hold_joins(true);
    auto joining = std::async(std::launch::async, [&] {
      return guest.invoke("join_shared_session", R"({"inviteCode":")" + field(invite, "invite_code") +
                                                     R"(","token":")" + field(invite, "invite_token") +
                                                     R"(","displayName":"Ada","jwt":"j"})");
    });
    ASSERT_TRUE(relay.wait_for_held_join());

    ASSERT_TRUE(guest.invoke("set_current_user_identity", c.then).ok);
    // The join lets go of its connection, while the relay still holds its answer.
    EXPECT_TRUE(relay.wait_for_held_joins_gone()) << "the join still waits for the relay";
    relay.hold_joins(false);
    const auto joined = joining.get();
    EXPECT_FALSE(joined.ok) << joined.json;
    EXPECT_NE(joined.json.find("Joining was stopped before it completed"), std::string::npos) << joined.json;
    EXPECT_EQ(relay.joins(), 0u) << "the relay let the guest in after the account went";
  }
}

// A join the relay answers just as the account goes either completes before
// the sessions are left, and is left with them, its view told it is over, or
// fails: none stays joined, nor is left without its view hearing of it.
// Which of the two happens depends on the threads' order; either must hold.
TEST(SignOut, AJoinAnsweredAsTheAccountGoesIsLeftWithItsViewToldOrFails) {
  struct Case {
    std::string name;
    std::string then;
  };
  const std::vector<Case> cases{
      {"signed out", R"({"userId":"","displayName":""})"},
      {"another user", R"({"userId":"user_B","displayName":"Bea"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStub relay(relay_authority_dir());
    ShareEnd host(relay.url());
    ShareEnd guest(relay.url());
    ASSERT_TRUE(guest.invoke("set_current_user_identity", R"({"userId":"user_A","displayName":"Ann"})").ok);
    const auto invite = host.invoke("share_session", R"({"sessionId":"s-late","jwt":"j"})");
    relay.hold_joins(true);
    auto joining = std::async(std::launch::async, [&] {
      return guest.invoke("join_shared_session", R"({"inviteCode":")" + field(invite, "invite_code") +
                                                     R"(","token":")" + field(invite, "invite_token") +
                                                     R"(","displayName":"Ada","jwt":"j"})");
    });
    ASSERT_TRUE(relay.wait_for_held_join());

    // The relay lets the join in while the guest's account changes.
    relay.hold_joins(false);
    ASSERT_TRUE(guest.invoke("set_current_user_identity", c.then).ok);
    const auto joined = joining.get();
    if (!joined.ok) {
      EXPECT_NE(joined.json.find("Joining was stopped before it completed"), std::string::npos) << joined.json;
      continue;
    }
    const std::string local_id = field(joined, "local_id");
    const auto output = guest.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})");
    EXPECT_FALSE(output.ok) << "the join completed after the account went: " << output.json;
    EXPECT_TRUE(guest.view->wait_for([&](const RecordingView::Seen& s) {
      return s.event == "sharing:session_ended" && s.payload == R"({"localId":")" + local_id + R"("})";
    })) << "the session joined as the account went was left without its view told";
  }
}

// The device key's registration holds the sync connection while it waits for
// the backend's answer, which signing out closes: the shares end before that
// answer comes, not once the backend has answered.
TEST(SignOut, EndsTheSharesWhileTheDeviceKeysRegistrationWaitsForTheBackend) {
  RelayStub relay(relay_authority_dir());
  convex_device::testing::BackendStub backend(relay_authority_dir());
  ShareEnd host(relay.url());
  host.app.state().publish_data_dir(host.app.env().data_dir());
  ASSERT_TRUE(
      host.invoke("set_current_user_identity", R"({"userId":"user_A","displayName":"Ann","orgIds":["org_1"]})").ok);
  ASSERT_TRUE(host.invoke("share_session", R"({"sessionId":"s-key","jwt":"j"})").ok);
  backend.hold_mutations(true);
  auto configuring = std::async(std::launch::async, [&] {
    return convex_commands::configure_convex(host.app.state(), backend.url(), "dev-1");
  });
  ASSERT_TRUE(backend.wait_for_held_mutation());

  auto signing_out = std::async(std::launch::async, [&] {
    return host.invoke("set_current_user_identity", R"({"userId":"","displayName":""})");
  });
  EXPECT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) {
    return s.event == "sharing:ended" && s.payload == R"({"sessionId":"s-key"})";
  })) << "the share did not end while the backend held its answer";
  EXPECT_FALSE(host.sharing->is_shared("s-key"));

  backend.hold_mutations(false);
  EXPECT_TRUE(signing_out.get().ok);
  EXPECT_TRUE(configuring.get());
}

}  // namespace
}  // namespace quaverlin::sharing::testing

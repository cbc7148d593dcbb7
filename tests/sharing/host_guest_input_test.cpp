// What the host does with a guest's frames: input reaches the terminal only
// from a guest allowed to write while the host shows the session, a write
// request is passed to the host's front end, and frames sealed for another
// guest or with another key are dropped. The guest here speaks to the relay
// directly, as any program holding the invite could.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "events/event_emitter.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"
#include "sharing/share_messages.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

struct RawGuest {
  RawGuest(boost::asio::io_context& io, const std::string& url, const std::string& code, const std::string& token_hex,
           const std::string& name = "Raw") {
    auto bytes = decode_hex(token_hex).value();
    std::copy(bytes.begin(), bytes.end(), token.begin());
    key = derive_share_session_key(token);
    connection = RelayConnection::open(io, relay_room_url(url, code)).value();
    connection->send(WsMessage::text(records::to_json(RelayJoin{"Join", code, relay_join_token(token), "Raw", "j"})))
        .value();
    auto answer = connection->next(std::chrono::steady_clock::now() + 10s);
    auto parsed = json::parse(answer.value().data).value();
    guest_id = parsed.find("session_info")->find("guest_id")->as_string();
    // The host lets a guest in when it says hello, under the invite.
    send(input(payload_type::control, records::to_json(GuestHello{"Hello", name, lower_hex(exchange.public_key())})),
         {}, key.get());
  }
  // Reads what the relay brings until the host's grant of keys to this
  // guest: from then on it seals under its own key with the host.
  bool let_in() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (auto message = connection->next(until)) {
      if (message->kind != RelayInput::Kind::binary) continue;
      auto opened = open_directed_payload(*key, guest_id, as_bytes(message->data));
      if (!opened || opened->empty() || (*opened)[0] != payload_type::control) continue;
      if (auto grant = open_key_grant(exchange, guest_id, as_text(std::span<const std::uint8_t>(*opened).subspan(1)))) {
        host_key = grant->host_key;
        channel = grant->exchanged;
        return true;
      }
    }
    return false;
  }
  // Sealed under `sealing`, else under this guest's key with the host once
  // it has one, else under the invite.
  void send(Bytes plaintext, std::string_view as_guest = {}, const ShareKey* sealing = nullptr) {
    if (sealing == nullptr) sealing = channel ? channel.get() : key.get();
    const auto sealed = seal_guest_payload(*sealing, as_guest.empty() ? guest_id : as_guest, plaintext);
    connection->send(WsMessage::bytes(as_text(sealed))).value();
  }
  static Bytes input(std::uint8_t type, std::string_view text) {
    Bytes out{type};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  // Terminal input, numbered as a guest numbers it.
  Bytes keys(std::string_view text, bool submitted = false) {
    return counted_input_payload(submitted ? payload_type::counted_input_submitted : payload_type::counted_input,
                                 ++typed, text);
  }
  std::uint64_t typed = 0;
  InviteToken token{};
  ShareKeyPtr key;
  ShareKeyPtr channel;
  std::array<std::uint8_t, 32> host_key{};
  ExchangeKeyPair exchange;
  RelayConnectionPtr connection;
  std::string guest_id;
};

TEST(HostGuestInput, InputReachesTheTerminalOnlyWhenAllowedAndShown) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  host.start_shell("s-in");
  auto invite = json::parse(host.invoke("share_session", R"({"sessionId":"s-in","jwt":"j"})").json).value();
  RawGuest guest(host.app.state().runtime().io(), relay.url(), invite.find("invite_code")->as_string(),
                 invite.find("invite_token")->as_string());
  ASSERT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) { return s.event == "sharing:guest_joined"; }));
  ASSERT_TRUE(guest.let_in());

  // The host handles a guest's frames in order: once it has passed on a
  // write request, everything sent before it has been handled.
  int requests = 0;
  auto handled = [&] {
    guest.send(RawGuest::input(payload_type::control, R"({"type":"RequestWrite"})"));
    ++requests;
    int seen = 0;
    return host.view->wait_for([&](const RecordingView::Seen& s) {
      return s.event == "sharing:write_requested" &&
             s.payload == R"({"sessionId":"s-in","guestId":")" + guest.guest_id + R"("})" && ++seen == requests;
    });
  };

  // Not allowed yet: dropped without a word.
  guest.send(guest.keys("echo denied-$((1+1))\n"));
  ASSERT_TRUE(handled());
  const std::string allow = R"({"sessionId":"s-in","guestId":")" + guest.guest_id + R"(","canWrite":true})";
  ASSERT_TRUE(host.invoke("set_guest_permission", allow).ok);
  // Sealed as another guest: the host's open fails.
  guest.send(guest.keys("echo forged-$((1+1))\n"), "g999");
  // Under the invite, which every guest holds: only a hello comes so.
  guest.send(guest.keys("echo invite-$((1+1))\n"), {}, guest.key.get());
  // A type the host does not know.
  guest.send(RawGuest::input(5, "echo unknown-$((1+1))\n"));
  // Hidden from the host: dropped.
  ASSERT_TRUE(host.invoke("set_sharing_visibility", R"({"sessionId":"s-in","visible":false})").ok);
  guest.send(guest.keys("echo hidden-$((1+1))\n"));
  ASSERT_TRUE(handled());
  ASSERT_TRUE(host.invoke("set_sharing_visibility", R"({"sessionId":"s-in","visible":true})").ok);
  guest.send(guest.keys("echo shown-$((1+1))\n", true));

  EXPECT_TRUE(host.wait_for_live("s-in", "shown-2"));
  const std::string live = host.live("s-in");
  for (std::string_view dropped : {"denied-2", "forged-2", "invite-2", "hidden-2", "unknown-2"}) {
    EXPECT_EQ(live.find(dropped), std::string::npos) << dropped;
  }
}

// A host's relay loop for one shared session, with the input it writes
// into the session's terminal kept in `written`.
struct InputLoop {
  explicit InputLoop(const std::string& session_id) {
    loop.events = &emitter;
    loop.session_id = session_id;
    loop.hosts = std::make_shared<SharingService::HostShares>();
    loop.hosts->entries[session_id].session_id = session_id;
    loop.keys = std::make_shared<HostShareKeys>(generate_invite_token());
    loop.wake = std::make_shared<Wakeup>();
    loop.outbound = std::make_shared<OutboundQueue>(loop.wake);
    loop.hooks.write_input = [this](std::string_view, std::string_view bytes, bool) -> Result<void> {
      written.emplace_back(bytes);
      return {};
    };
  }
  events::EventEmitter emitter;
  HostLoopContext loop;
  std::vector<std::string> written;
};

// The relay can send a guest's sealed input again as often as it likes: the
// host takes each numbered piece once and none numbered below the last one it
// took from that guest, also after it has forgotten and listed the guest
// again. Another guest under an id starts over, and unnumbered input is
// dropped.
TEST(HostGuestInput, InputTheRelaySendsAgainGoesInOnce) {
  InputLoop in("s-n");
  auto& loop = in.loop;
  auto& written = in.written;
  const auto key = loop.keys->invite().key;
  const ExchangeKeyPair first;
  const ExchangeKeyPair second;
  const ExchangeKeyPair third;
  const auto host_key = loop.keys->exchange().public_key();
  // As the relay hands the host a guest's frame, sealed under `sealing`.
  const auto frame = [&](const std::string& id, const ShareKey& sealing, const Bytes& plaintext) {
    return prefix_guest_id(id, seal_guest_payload(sealing, id, plaintext));
  };
  // A guest's input, sealed under its key with the host.
  const auto numbered = [&](const std::string& id, const ExchangeKeyPair& pair, std::uint64_t count,
                            std::string_view text) {
    return frame(id, *pair.shared_key(host_key).value(), counted_input_payload(payload_type::counted_input, count, text));
  };
  const auto take = [&](const Bytes& message) { handle_share_guest_frame(loop, message, {}); };
  // Says hello (the host lists it) and is let write.
  const auto list_writable = [&](const std::string& id, const ExchangeKeyPair& pair) {
    take(frame(id, *key,
               RawGuest::input(payload_type::control,
                               records::to_json(GuestHello{"Hello", id, lower_hex(pair.public_key())}))));
    std::unique_lock lock(loop.hosts->mutex);
    loop.hosts->entries.at("s-n").guests.at(id).can_write = true;
  };

  list_writable("g1", first);
  const auto yes = numbered("g1", first, 1, "y\r");
  take(yes);
  take(yes);
  take(numbered("g1", first, 3, "three"));
  take(numbered("g1", first, 2, "two"));
  take(frame("g1", *first.shared_key(host_key).value(), RawGuest::input(payload_type::terminal_input, "unnumbered")));
  list_writable("g2", second);
  take(numbered("g2", second, 1, "g2-one"));
  // The host registered again and forgot its guests; the same guest says
  // hello again.
  {
    std::unique_lock lock(loop.hosts->mutex);
    loop.hosts->entries.at("s-n").guests.clear();
  }
  list_writable("g1", first);
  take(yes);
  take(numbered("g1", first, 4, "four"));
  // Another guest the relay gave the same id.
  {
    std::unique_lock lock(loop.hosts->mutex);
    loop.hosts->entries.at("s-n").guests.clear();
  }
  list_writable("g1", third);
  take(numbered("g1", third, 1, "another-one"));

  EXPECT_EQ(written, (std::vector<std::string>{"y\r", "three", "g2-one", "four", "another-one"}));
}

// The relay keeps a guest's frames and can send them again once it has
// reported the guest gone: its hello lists it again, but neither its write
// request nor its input is taken again, also after another guest was let in
// under its id meanwhile. What the guest sends anew is taken: input numbered
// on from its last piece, and a request sealed anew.
TEST(HostGuestInput, WhatAGuestSentBeforeItLeftIsNotTakenAgainFromTheRelay) {
  InputLoop in("s-l");
  auto& loop = in.loop;
  auto& written = in.written;
  auto seen = in.emitter.bus().subscribe();
  const auto invite = loop.keys->invite().key;
  const ExchangeKeyPair alice;
  const ExchangeKeyPair other;
  const auto channel = alice.shared_key(loop.keys->exchange().public_key()).value();
  const auto frame = [](const ShareKey& sealing, const Bytes& plaintext) {
    return prefix_guest_id("g1", seal_guest_payload(sealing, "g1", plaintext));
  };
  const auto hello_of = [&](const ExchangeKeyPair& pair) {
    const auto hello = records::to_json(GuestHello{"Hello", "Alice", lower_hex(pair.public_key())});
    return frame(*invite, RawGuest::input(payload_type::control, hello));
  };
  const auto request = [&] {
    return frame(*channel, RawGuest::input(payload_type::control, R"({"type":"RequestWrite"})"));
  };
  const auto take = [&](const Bytes& message) { handle_share_guest_frame(loop, message, {}); };
  const auto let_write = [&] {
    std::unique_lock lock(loop.hosts->mutex);
    loop.hosts->entries.at("s-l").guests.at("g1").can_write = true;
  };
  const auto leave = [&] { handle_share_relay_message(loop, R"({"type":"GuestLeft","guest_id":"g1"})"); };
  // The host's front end is told of a write request this many times since the last look.
  const auto write_requests = [&] {
    int count = 0;
    for (auto next = seen.try_recv(); next.is_event() || next.is_lagged(); next = seen.try_recv()) {
      if (next.is_event() && next.event().event == "sharing:write_requested") ++count;
    }
    return count;
  };

  const auto hello = hello_of(alice);
  const auto asked = request();
  const auto push = frame(*channel, counted_input_payload(payload_type::counted_input, 1, "git push --force\r"));
  take(hello);
  take(asked);
  take(asked);
  EXPECT_EQ(write_requests(), 1);
  let_write();
  take(push);
  leave();
  // The relay lets another guest in under the id, which leaves too.
  take(hello_of(other));
  leave();
  // The relay sends Alice's frames again, and the host lets the listed
  // "Alice" write again.
  take(hello);
  take(asked);
  EXPECT_EQ(write_requests(), 0) << "a write request the relay sent again was passed on";
  let_write();
  take(push);
  EXPECT_EQ(written, (std::vector<std::string>{"git push --force\r"}));
  // Alice herself, back.
  take(request());
  EXPECT_EQ(write_requests(), 1);
  take(frame(*channel, counted_input_payload(payload_type::counted_input, 2, "echo back\r")));
  EXPECT_EQ(written, (std::vector<std::string>{"git push --force\r", "echo back\r"}));
}

// A relay may put any guest's id in front of any guest's frames. Every
// guest holds the invite, so what a read-only guest seals under it, or under
// its own key with the host, is not taken as input of a writable guest; and
// a hello with another exchange key under a listed id is another guest,
// read-only, not the one listed.
TEST(HostGuestInput, AGuestsInputIsItsOwnWhateverIdTheRelayPutsInFront) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  ShareEnd writer(relay.url());
  host.start_shell("s-id");
  auto invite = json::parse(host.invoke("share_session", R"({"sessionId":"s-id","jwt":"j"})").json).value();
  const std::string code = invite.find("invite_code")->as_string();
  const std::string token = invite.find("invite_token")->as_string();
  auto joined = json::parse(writer.invoke("join_shared_session", R"({"inviteCode":")" + code + R"(","token":")" +
                                                                    token + R"(","displayName":"W","jwt":"j"})")
                                .json)
                    .value();
  const std::string writable = joined.find("guest_id")->as_string();
  ASSERT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) { return s.event == "sharing:guest_joined"; }));
  ASSERT_TRUE(host.invoke("set_guest_permission",
                          R"({"sessionId":"s-id","guestId":")" + writable + R"(","canWrite":true})")
                  .ok);
  ASSERT_TRUE(writer.view->wait_for([](const RecordingView::Seen& s) {
    return s.event == "sharing:permission_changed" && s.payload.find("true") != std::string::npos;
  }));
  RawGuest reader(host.app.state().runtime().io(), relay.url(), code, token);
  ASSERT_TRUE(reader.let_in());

  relay.relabel_guest(reader.guest_id, writable);
  const auto forged = counted_input_payload(payload_type::counted_input, std::uint64_t{1} << 63,
                                            "echo forged-$((1+1))\n");
  reader.send(forged, writable, reader.key.get());
  reader.send(forged, writable, reader.channel.get());
  // Its own hello, under the writable guest's id.
  reader.send(RawGuest::input(payload_type::control,
                              records::to_json(GuestHello{"Hello", "R", lower_hex(reader.exchange.public_key())})),
              writable, reader.key.get());
  int joins = 0;
  EXPECT_TRUE(host.view->wait_for([&](const RecordingView::Seen& s) {
    return s.event == "sharing:guest_joined" && s.payload.find(writable) != std::string::npos && ++joins == 2;
  })) << "a hello with another key under a listed id was not taken for another guest";
  const auto guests = json::parse(host.invoke("list_shared_guests", R"({"sessionId":"s-id"})").json).value();
  for (const auto& guest : guests.as_array()) {
    if (guest.find("guest_id")->as_string() == writable) {
      EXPECT_FALSE(guest.find("can_write")->as_bool());
    }
  }
  // All the host was handed before the hello is handled; what went into the
  // terminal before the host's own typing shows before it.
  host.type("s-id", "echo done-$((1+1))\n");
  ASSERT_TRUE(host.wait_for_live("s-id", "done-2"));
  EXPECT_EQ(host.live("s-id").find("forged-2"), std::string::npos) << host.live("s-id");
}

// Whatever name a guest says hello with, the host lists (and sends every
// guest) at most 256 bytes of it, cut between characters.
TEST(HostGuestInput, TheHostListsAtMost256BytesOfAGuestsName) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  auto invite = json::parse(host.invoke("share_session", R"({"sessionId":"s-in","jwt":"j"})").json).value();
  // Two-byte characters from an odd offset: a cut at 256 would split one.
  std::string name(201, 'n');
  for (int i = 0; i < 50'000; ++i) name += "\xC3\xA9";
  RawGuest guest(host.app.state().runtime().io(), relay.url(), invite.find("invite_code")->as_string(),
                 invite.find("invite_token")->as_string(), name);
  std::string listed;
  ASSERT_TRUE(host.view->wait_for([&](const RecordingView::Seen& s) {
    if (s.event != "sharing:presence") return false;
    auto payload = json::parse(s.payload);
    const json::Value* guests = payload ? payload->find("guests") : nullptr;
    if (guests == nullptr || !guests->is_array() || guests->as_array().empty()) return false;
    listed = guests->as_array().at(0).find("display_name")->as_string();
    return true;
  }));
  // Sizes first: a failure shows no 100 KB name.
  EXPECT_EQ(listed.size(), 255u);
  EXPECT_TRUE(listed == name.substr(0, 255));
}

TEST(HostGuestInput, TheHostsCommandsCheckTheShareAndTheGuest) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  const std::vector<Case> not_shared = {
      {"kick_guest", R"({"sessionId":"nope","guestId":"g"})", "Not found: Session is not shared"},
      {"list_shared_guests", R"({"sessionId":"nope"})", "Not found: Session is not shared"},
      {"set_guest_permission", R"({"sessionId":"nope","guestId":"g","canWrite":true})", "Not found: Session is not shared"},
      {"send_terminal_size", R"({"sessionId":"nope","cols":80,"rows":24})", "Not found: Session is not shared"},
      {"send_keyframe_to_guest", R"({"sessionId":"nope","guestId":"g","keyframe":"x"})", "Not found: Session is not shared"},
      {"revoke_share", R"({"sessionId":"nope"})", "Not found: Session is not shared"},
      {"send_terminal_size", R"({"sessionId":"nope","cols":65536,"rows":24})", "invalid args `cols`"},
      {"set_sharing_visibility", R"({"sessionId":"nope","visible":"true"})", "invalid args `visible`"},
      // Nothing is set for a session that is not shared, and the answer says so.
      {"set_sharing_visibility", R"({"sessionId":"nope","visible":true})", "Not found: Session is not shared"},
      {"sharing_pty_write", R"({"localId":"shared-x","data":[1]})", "Not found: Not in a shared session"},
      {"get_shared_git_status", R"({"localId":"shared-x"})", "Not found: Not in a shared session"},
      {"get_shared_terminal_history", R"({"localId":"shared-x"})", "Not found: Not in a shared session"},
      {"take_shared_terminal_output", R"({"localId":"shared-x"})", "Not found: Not in a shared session"},
      {"join_shared_session", R"({"inviteCode":"AAAA-AAAA","token":"abc","displayName":"d","jwt":"j"})",
       "Invalid invite token hex: Odd number of digits"},
      {"join_shared_session", R"({"inviteCode":"AAAA-AAAA","token":"abcd","displayName":"d","jwt":"j"})",
       "Invite token must be 32 bytes"},
  };
  for (const auto& c : not_shared) {
    const auto answer = host.invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_NE(answer.json.find(c.error), std::string::npos) << c.command << ": " << answer.json;
  }

  ASSERT_TRUE(host.invoke("share_session", R"({"sessionId":"s-c","jwt":"j"})").ok);
  const auto unknown = host.invoke("set_guest_permission", R"({"sessionId":"s-c","guestId":"g","canWrite":true})");
  EXPECT_NE(unknown.json.find("Not found: Guest not found"), std::string::npos) << unknown.json;
  EXPECT_EQ(host.invoke("list_shared_guests", R"({"sessionId":"s-c"})").json, "[]");
  const auto nobody = host.invoke("send_keyframe_to_guest", R"({"sessionId":"s-c","guestId":"g","keyframe":""})");
  EXPECT_NE(nobody.json.find("Not found: Guest not found"), std::string::npos) << nobody.json;
  const auto again = host.invoke("share_session", R"({"sessionId":"s-c","jwt":"j"})");
  EXPECT_NE(again.json.find("Session is already shared"), std::string::npos) << again.json;
}

// A share is driven from the desktop only: the web remote refuses every
// sharing command before reading its parameters, and nothing changes.
TEST(HostGuestInput, TheWebRemoteRefusesEverySharingCommand) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  ASSERT_TRUE(host.invoke("share_session", R"({"sessionId":"s-r","jwt":"j"})").ok);
  const auto table = application::application_command_table();
  for (const std::string name :
       {"share_session", "revoke_share", "list_shared_guests", "set_guest_permission", "kick_guest",
        "set_sharing_visibility", "leave_shared_session", "join_shared_session", "sharing_pty_write",
        "request_shared_write", "send_terminal_size", "send_keyframe_to_guest", "get_shared_session_logs", "get_shared_git_status",
        "get_shared_terminal_history", "take_shared_terminal_output", "configure_convex", "get_convex_status",
        "get_convex_device_id"}) {
    for (const auto& params : {json::Value(), json::parse(R"({"session_id":"s-r"})").value()}) {
      const auto answer = table->dispatch_web_remote(host.app.state(), name, params);
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error(), commands::kNotAvailableInWebRemote) << name;
    }
  }
  EXPECT_TRUE(host.sharing->is_shared("s-r"));
}

// A relay may ping at any moment, a keep-alive from the moment it accepts:
// a ping ahead of its answer to a registration or a join is let go of and
// the answer after it taken. The share starts and the guest joins; once the
// relay has come back, the host registers again and the guest joins again,
// each at its first try.
TEST(HostGuestInput, APingAheadOfTheRelaysAnswerIsLetGoOf) {
  RelayStub relay(relay_authority_dir());
  relay.ping_before_answers(true);
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  ShareEnd host(relay.url(), quick);
  ShareEnd guest(relay.url(), quick);
  const auto share = host.invoke("share_session", R"({"sessionId":"s-p","jwt":"j"})");
  ASSERT_TRUE(share.ok) << share.json;
  const auto invite = json::parse(share.json).value();
  const auto join = guest.invoke("join_shared_session", R"({"inviteCode":")" + invite.find("invite_code")->as_string() +
                                                            R"(","token":")" + invite.find("invite_token")->as_string() +
                                                            R"(","displayName":"d","jwt":"j"})");
  ASSERT_TRUE(join.ok) << join.json;
  const std::string local_id = json::parse(join.json).value().find("local_id")->as_string();
  ASSERT_EQ(relay.registrations(), 1u);
  ASSERT_EQ(relay.joins(), 1u);

  relay.stop();
  relay.start();
  ASSERT_TRUE(rejoined_and_let_in(*guest.view, local_id)) << "the host did not register again, or the guest join again";
  EXPECT_EQ(relay.registrations(), 2u);
  EXPECT_EQ(relay.joins(), 2u);
}

TEST(HostGuestInput, AJoinWithAWrongTokenIsRefusedByTheRelay) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  ShareEnd guest(relay.url());
  auto invite = json::parse(host.invoke("share_session", R"({"sessionId":"s-w","jwt":"j"})").json).value();
  const std::string code = invite.find("invite_code")->as_string();
  const auto answer = guest.invoke("join_shared_session", R"({"inviteCode":")" + code + R"(","token":")" +
                                                              std::string(64, 'a') + R"(","displayName":"d","jwt":"j"})");
  EXPECT_NE(answer.json.find("Failed to join session: Invalid invite"), std::string::npos) << answer.json;
}

}  // namespace
}  // namespace quaverlin::sharing::testing

// Two applications and a local relay: a host shares a session running a
// shell, guests join with the invite code and token, see its terminal, type
// only when allowed, and are kicked; the relay never sees the session. The
// end-to-end cases run the host and the guest as two processes.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "session_commands/session_teardown.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_process.hpp"
#include "sharing/share_queue.hpp"
#include "startup/shutdown.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

json::Value answer_of(const commands::CommandAnswer& answer) {
  EXPECT_TRUE(answer.ok) << answer.json;
  auto parsed = json::parse(answer.json);
  return parsed ? *parsed : json::Value();
}

std::string field(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

std::string bytes_json(std::string_view text) {
  std::string out = "[";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "]";
}

// Where the two ends run.
enum class Ends { one_process, two_processes };

std::unique_ptr<ShareApp> make_end(Ends ends, const std::string& relay_url, SharingTimings timings) {
  if (ends == Ends::two_processes) return std::make_unique<ShareProcess>(relay_url, timings);
  return std::make_unique<ShareEnd>(relay_url, timings);
}

struct Shared {
  explicit Shared(SharingTimings timings = {}, Ends ends = Ends::one_process)
      : relay(relay_authority_dir()),
        host_end(make_end(ends, relay.url(), timings)),
        guest_end(make_end(ends, relay.url(), timings)) {
    host.start_shell(session);
    const auto invite = answer_of(host.invoke("share_session", R"({"sessionId":"s-share","jwt":"host-jwt"})"));
    code = field(invite, "invite_code");
    token = field(invite, "invite_token");
  }

  // Joins as `end` and answers the local id and guest id; `take`s the output
  // held for the view unless asked not to.
  std::pair<std::string, std::string> join(ShareApp& end, std::string_view name = "Ada", bool take = true) {
    const auto joined = answer_of(end.invoke(
        "join_shared_session", R"({"inviteCode":")" + code + R"(","token":")" + token + R"(","displayName":")" +
                                   std::string(name) + R"(","jwt":"guest-jwt"})"));
    const std::string local_id = field(joined, "local_id");
    if (take) taken[local_id] = take_output(end, local_id);
    return {local_id, field(joined, "guest_id")};
  }

  // What the guest's view takes when it opens: the output held until then.
  static std::string take_output(ShareApp& end, const std::string& local_id) {
    const auto answer = end.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})");
    EXPECT_TRUE(answer.ok) << answer.json;
    return terminal_text(answer.json);
  }

  // Whether the guest's terminal view of `local_id` came to show `text`.
  bool guest_shows(ShareApp& end, const std::string& local_id, std::string_view text,
                   std::chrono::milliseconds limit = 20s) {
    std::string shown = taken[local_id];
    if (shown.find(text) != std::string::npos) return true;
    return end.view->wait_for(
        [&](const RecordingView::Seen& seen) {
          if (seen.event != "pty:data:" + local_id) return false;
          shown += terminal_text(seen.payload);
          return shown.find(text) != std::string::npos;
        },
        limit);
  }

  // Waits until the guest's command fails with `message`.
  static bool guest_command_fails(ShareApp& end, std::string_view name, const std::string& args,
                                  std::string_view message) {
    for (int i = 0; i < 2000; ++i) {
      const auto answer = end.invoke(name, args);
      if (!answer.ok && answer.json.find(message) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The host lets `guest_id` write, and the guest is told so.
  bool grant_write(const std::string& guest_id) {
    answer_of(host.invoke("set_guest_permission",
                          R"({"sessionId":"s-share","guestId":")" + guest_id + R"(","canWrite":true})"));
    return guest.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == "sharing:permission_changed" && seen.payload.find("true") != std::string::npos;
    });
  }

  bool host_lists_guests(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      const auto guests = answer_of(host.invoke("list_shared_guests", R"({"sessionId":"s-share"})"));
      if (guests.is_array() && guests.as_array().size() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  RelayStub relay;
  std::unique_ptr<ShareApp> host_end;
  std::unique_ptr<ShareApp> guest_end;
  ShareApp& host = *host_end;
  ShareApp& guest = *guest_end;
  const std::string session = "s-share";
  std::string code;
  std::string token;
  std::map<std::string, std::string> taken;
};

TEST(SharedSession, GuestSeesTheShellTypesOnlyWhenAllowedAndIsKicked) {
  Shared s({}, Ends::two_processes);
  ASSERT_EQ(s.code.size(), 9u);
  ASSERT_EQ(s.token.size(), 64u);
  s.host.type(s.session, "echo before-$((3*3))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "before-9"));
  const auto [local_id, guest_id] = s.join(s.guest, "Ada", false);
  ASSERT_TRUE(local_id.starts_with("shared-"));
  EXPECT_EQ(local_id.size(), 43u);
  ASSERT_TRUE(s.host_lists_guests(1));

  // The scroll-back comes before the presence list; until the view takes
  // it, it is held for the view rather than sent where nobody listens yet.
  ASSERT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:presence" && seen.payload.find(local_id) != std::string::npos;
  }));
  for (const auto& seen : s.guest.view->seen()) EXPECT_NE(seen.event, "pty:data:" + local_id);
  s.taken[local_id] = Shared::take_output(s.guest, local_id);
  EXPECT_NE(s.taken[local_id].find("before-9"), std::string::npos) << s.taken[local_id];

  s.host.type(s.session, "echo hello\n");
  EXPECT_TRUE(s.guest_shows(s.guest, local_id, "hello"));

  // Until the host allows it, the guest's input goes nowhere.
  const std::string input = R"({"localId":")" + local_id + R"(","data":)" + bytes_json("echo allowed-$((40+2))\n") + "}";
  const auto refused = s.guest.invoke("sharing_pty_write", input);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Write permission not granted"), std::string::npos) << refused.json;

  ASSERT_TRUE(s.grant_write(guest_id));
  answer_of(s.guest.invoke("sharing_pty_write", input));
  EXPECT_TRUE(s.host.wait_for_live(s.session, "allowed-42"));
  EXPECT_TRUE(s.guest_shows(s.guest, local_id, "allowed-42"));

  // The relay passed all of it without seeing the session or the token.
  const std::string capture = s.relay.capture();
  for (const std::string& secret : {std::string("hello"), std::string("echo"), std::string("allowed"), s.token}) {
    EXPECT_EQ(capture.find(secret), std::string::npos) << secret;
  }

  // The guest asks for write access; the host hears it.
  answer_of(s.guest.invoke("request_shared_write", R"({"localId":")" + local_id + R"("})"));
  EXPECT_TRUE(s.host.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:write_requested" &&
           seen.payload == R"({"sessionId":"s-share","guestId":")" + guest_id + R"("})";
  }));

  // A kicked guest is told it was removed, and may no longer write.
  answer_of(s.host.invoke("kick_guest", R"({"sessionId":"s-share","guestId":")" + guest_id + R"("})"));
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended" &&
           seen.payload == R"({"localId":")" + local_id + R"(","kicked":true})";
  }));
  EXPECT_TRUE(Shared::guest_command_fails(s.guest, "sharing_pty_write",
                                          R"({"localId":")" + local_id + R"(","data":)" + bytes_json("x") + "}",
                                          "Write permission not granted"));
  EXPECT_TRUE(s.host_lists_guests(0));
}

// The relay goes away mid-share and comes back, dropping its connections or
// closing them with "going away": the host registers again, the guest joins
// again by itself under the same local id and sees what the host types after
// the restart; the host has forgotten the guest's permission, so the guest is
// read-only again.
TEST(SharedSession, AfterTheRelayRestartsTheGuestRejoinsAndTheStreamResumes) {
  for (const auto how : {RelayStub::Stop::drop, RelayStub::Stop::going_away}) {
    SCOPED_TRACE(how == RelayStub::Stop::drop ? "dropped" : "going away");
    SharingTimings quick;
    quick.first_retry = 50ms;
    quick.max_retry = 200ms;
    Shared s(quick, Ends::two_processes);
    auto [local_id, guest_id] = s.join(s.guest);
    ASSERT_TRUE(s.host_lists_guests(1));
    ASSERT_TRUE(s.grant_write(guest_id));
    s.host.type(s.session, "echo one-$((1+1))\n");
    ASSERT_TRUE(s.guest_shows(s.guest, local_id, "one-2"));
    s.guest.view->clear();

    s.relay.stop(how);
    s.relay.start();
    for (int i = 0; i < 2000 && s.relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.relay.registrations(), 2u);
    EXPECT_TRUE(s.host.view->wait_for([](const RecordingView::Seen& seen) {
      return seen.event == "sharing:presence" && seen.payload == R"({"sessionId":"s-share","guests":[]})";
    }));
    ASSERT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == "sharing:rejoined" && seen.payload == R"({"localId":")" + local_id + R"("})";
    }));
    ASSERT_TRUE(s.host_lists_guests(1));
    EXPECT_EQ(s.relay.joins(), 2u);
    const auto seen = s.guest.view->seen();
    EXPECT_TRUE(std::ranges::any_of(seen, [&](const RecordingView::Seen& e) {
      return e.event == "sharing:permission_changed" &&
             e.payload == R"({"localId":")" + local_id + R"(","canWrite":false})";
    }));
    EXPECT_FALSE(std::ranges::any_of(seen, [](const RecordingView::Seen& e) { return e.event == "sharing:session_ended"; }));
    const auto rejoining = std::ranges::find_if(seen, [](const RecordingView::Seen& e) { return e.event == "sharing:rejoining"; });
    const auto rejoined = std::ranges::find_if(seen, [](const RecordingView::Seen& e) { return e.event == "sharing:rejoined"; });
    EXPECT_TRUE(rejoining < rejoined) << "the guest says it joins again before it has";
    const std::string input = R"({"localId":")" + local_id + R"(","data":)" + bytes_json("echo x\n") + "}";
    const auto refused = s.guest.invoke("sharing_pty_write", input);
    EXPECT_NE(refused.json.find("Write permission not granted"), std::string::npos) << refused.json;

    s.taken[local_id].clear();
    s.host.type(s.session, "echo two-$((1+1))\n");
    EXPECT_TRUE(s.guest_shows(s.guest, local_id, "two-2"));
  }
}

// A kicked guest stays out when the relay lets go of it; a guest whose host
// is gone for good stops joining again once the relay has refused it long
// enough, and says the session ended.
TEST(SharedSession, AGuestWhoseShareIsOverDoesNotJoinAgain) {
  SharingTimings quick;
  quick.first_retry = 20ms;
  quick.max_retry = 50ms;
  quick.rejoin_refusals = 300ms;
  Shared s(quick);
  auto [kicked, kicked_id] = s.join(s.guest, "Kicked");
  auto [left, left_id] = s.join(s.guest, "Left");
  ASSERT_TRUE(s.host_lists_guests(2));
  answer_of(s.host.invoke("set_guest_permission", R"({"sessionId":"s-share","guestId":")" + kicked_id +
                                                      R"(","canWrite":true})"));
  ASSERT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:permission_changed" && seen.payload.find(kicked) != std::string::npos;
  }));
  answer_of(s.host.invoke("kick_guest", R"({"sessionId":"s-share","guestId":")" + kicked_id + R"("})"));
  // Its permission went with the kick, and its tasks have ended.
  const std::string input = R"({"localId":")" + kicked + R"(","data":)" + bytes_json("x") + "}";
  EXPECT_TRUE(Shared::guest_command_fails(s.guest, "sharing_pty_write", input, "Write permission not granted"));
  EXPECT_TRUE(s.host_lists_guests(1));
  EXPECT_EQ(s.relay.joins(), 2u);

  // The host goes while the relay is down, so its end never reaches the guest.
  s.relay.stop();
  answer_of(s.host.invoke("revoke_share", R"({"sessionId":"s-share"})"));
  s.relay.start();
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended" && seen.payload == R"({"localId":")" + left + R"("})";
  }));
  EXPECT_EQ(s.relay.joins(), 2u);
}

// The relay drops the host's connection and keeps the guest's: once the host
// has registered again it lists nobody, and what it sends the guest cannot
// read until the guest has joined again and the host lists it (the relay
// holds the guest's frames back meanwhile). The host lets it in read-only,
// and the guest is told so rather than go on typing into nothing.
TEST(SharedSession, AfterTheHostReconnectsAGuestStillInTheRoomReadsNothingUntilTheHostListsIt) {
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  Shared s(quick);
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  ASSERT_TRUE(s.grant_write(guest_id));
  s.host.type(s.session, "echo one-$((1+1))\n");
  ASSERT_TRUE(s.guest_shows(s.guest, local_id, "one-2"));

  s.relay.hold_guest_frames(true);
  s.relay.drop_hosts();
  for (int i = 0; i < 2000 && s.relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.relay.registrations(), 2u);
  ASSERT_TRUE(s.host_lists_guests(0));
  s.host.type(s.session, "echo unseen-$((2+3))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "unseen-5"));
  EXPECT_FALSE(s.guest_shows(s.guest, local_id, "unseen-5", 2s));
  EXPECT_EQ(s.relay.joins(), 1u) << "the guest's connection never broke";

  s.relay.hold_guest_frames(false);
  EXPECT_TRUE(s.host.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:guest_joined" && seen.payload.find(guest_id) != std::string::npos;
  }));
  ASSERT_TRUE(s.host_lists_guests(1));
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:permission_changed" &&
           seen.payload == R"({"localId":")" + local_id + R"(","canWrite":false})";
  }));
  const auto refused = s.guest.invoke("sharing_pty_write",
                                      R"({"localId":")" + local_id + R"(","data":)" + bytes_json("echo x\n") + "}");
  EXPECT_NE(refused.json.find("Write permission not granted"), std::string::npos) << refused.json;
  s.host.type(s.session, "echo seen-$((3+4))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, local_id, "seen-7"));
}

// The relay drops the host's connection and keeps the guest's: the host
// registers again and sends its scroll-back anew, and the guest's view starts
// over before it rather than show it on top of what it showed.
TEST(SharedSession, AfterTheHostReconnectsTheGuestsViewStartsOverBeforeTheScrollbackComesAgain) {
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  Shared s(quick);
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  s.host.type(s.session, "echo one-$((1+1))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "one-2\r\n$ "));
  ASSERT_TRUE(s.guest_shows(s.guest, local_id, "one-2\r\n$ "));
  s.guest.view->clear();

  s.relay.drop_hosts();
  const auto replays = [&](const RecordingView::Seen& seen) {
    return seen.event == "pty:data:" + local_id && terminal_text(seen.payload).find("one-2") != std::string::npos;
  };
  ASSERT_TRUE(s.guest.view->wait_for(replays));
  const auto seen = s.guest.view->seen();
  const auto reset = std::ranges::find_if(seen, [&](const RecordingView::Seen& e) {
    return e.event == "sharing:rejoined" && e.payload == R"({"localId":")" + local_id + R"("})";
  });
  EXPECT_TRUE(reset < std::ranges::find_if(seen, replays)) << "the scroll-back came to a view that did not start over";
  EXPECT_EQ(s.relay.joins(), 1u) << "the guest's connection never broke";
}

// A relay that stops reading a guest's connection: once what the guest sends
// fills the socket and the queue, its input fails within the command's bound
// instead of holding a worker until the relay reads again, and the guest can
// still leave.
TEST(SharedSession, AGuestsInputFailsWithinItsBoundWhileTheRelayStopsReadingIt) {
  Shared s;
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  ASSERT_TRUE(s.grant_write(guest_id));
  // What gets through is never typed into the host's shell.
  s.relay.hold_guest_frames(true);
  s.relay.stall_guests(true);

  auto& sharing = *dynamic_cast<ShareEnd&>(s.guest).sharing;
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  std::atomic<bool> give_up = false;
  auto typing = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < 16 * OutboundQueue::kCapacity && !give_up; ++i) {
      if (auto sent = sharing.sharing_pty_write(local_id, chunk, false); !sent) return sent.error().display();
    }
    return std::string("every write was taken");
  });
  const bool answered = typing.wait_for(60s) == std::future_status::ready;
  if (!answered) {
    // The relay reading again lets go of the write still waiting.
    give_up = true;
    s.relay.stall_guests(false);
  }
  ASSERT_TRUE(answered) << "a write waits for the relay";
  EXPECT_EQ(typing.get(), "Internal error: Failed to send data to relay");
  answer_of(s.guest.invoke("leave_shared_session", R"({"localId":")" + local_id + R"("})"));
}

// A paste larger than one message may be goes to the host in pieces, each
// waiting for the terminal to take it: the host's terminal reads all of it
// in order, and no connection drops.
TEST(SharedSession, AGuestsLargePasteReachesTheHostsTerminalWholeAndNoConnectionDrops) {
  Shared s;
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  ASSERT_TRUE(s.grant_write(guest_id));
  // Just within what the relay takes from a guest in one message, and past
  // what the host takes once the relay has put the guest's id in front.
  const std::size_t size = secure_websocket::SecureWebSocket::kMessageLimit - 32;
  std::string paste;
  for (std::size_t i = 0; paste.size() + 32 < size; ++i) paste += std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\n";
  paste.resize(size, 'z');
  // Raw, without echo: the terminal passes the bytes as they are, with no
  // line length limit. The program reads only after a pause, so that more
  // comes than the terminal holds for it: the rest waits to be taken.
  s.host.type(s.session, "stty raw -echo; echo ready-$((2+2)); sleep 0.5; head -c " + std::to_string(size) +
                             " > paste.out; stty sane; echo pasted-$((3+4))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "ready-4"));

  auto& sharing = *dynamic_cast<ShareEnd&>(s.guest).sharing;
  ASSERT_TRUE(sharing.sharing_pty_write(local_id, std::vector<std::uint8_t>(paste.begin(), paste.end()), true));
  ASSERT_TRUE(s.host.wait_for_live(s.session, "pasted-7", 60s)) << s.relay.registrations() << " registrations";
  std::ifstream file(dynamic_cast<ShareEnd&>(s.host).app.env().root() / "paste.out", std::ios::binary);
  const std::string pasted((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Sizes first: a failure shows no 16 MB text.
  ASSERT_EQ(pasted.size(), paste.size());
  EXPECT_TRUE(pasted == paste);

  EXPECT_EQ(s.relay.registrations(), 1u) << "the host registered again";
  EXPECT_TRUE(s.host_lists_guests(1));
  EXPECT_FALSE(std::ranges::any_of(s.guest.view->seen(),
                                   [](const RecordingView::Seen& e) { return e.event == "sharing:rejoining"; }));
  s.host.type(s.session, "echo after-$((5+6))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, local_id, "after-11"));
}

// A relay that takes nothing more of what a guest sends is taken for lost
// once a write has waited past its deadline: the connection is closed and
// the guest joins again (the relay has the new connection read as well).
TEST(SharedSession, AGuestWhoseRelayStopsTakingItsWritesJoinsAgain) {
  SharingTimings quick;
  quick.relay_write = 2s;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  Shared s(quick);
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  ASSERT_TRUE(s.grant_write(guest_id));
  s.relay.hold_guest_frames(true);
  s.relay.stall_guests(true);

  // Typing until the input is refused: the queue is full behind a write that
  // never ends, or the guest has joined again and is read-only.
  auto& sharing = *dynamic_cast<ShareEnd&>(s.guest).sharing;
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  auto typing = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < 16 * OutboundQueue::kCapacity; ++i) {
      if (!sharing.sharing_pty_write(local_id, chunk, false)) return;
    }
  });
  const bool rejoining = s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:rejoining" && seen.payload == R"({"localId":")" + local_id + R"("})";
  });
  s.relay.stall_guests(false);
  typing.get();
  ASSERT_TRUE(rejoining) << "the guest still waits for the relay to take its write";
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:rejoined" && seen.payload == R"({"localId":")" + local_id + R"("})";
  }));
  EXPECT_FALSE(std::ranges::any_of(s.guest.view->seen(),
                                   [](const RecordingView::Seen& e) { return e.event == "sharing:session_ended"; }));
}

// While the relay is away nothing empties the share's queue. Once it is full,
// a command that needs room in it fails within its bound instead of holding
// its worker until the relay is back; a permission or a kick, which the host
// has applied already, is queued all the same, and the kick's registration
// under the new invite happens once the relay is back.
TEST(SharedSession, WhileTheRelayIsAwayAFullQueueFailsTheCommandsThatNeedRoomAndKeepsAKick) {
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  Shared s(quick);
  const std::string guest_id = s.join(s.guest).second;
  ASSERT_TRUE(s.host_lists_guests(1));
  auto& sharing = *dynamic_cast<ShareEnd&>(s.host).sharing;
  s.relay.stop();

  auto outcome = [](const Result<void>& done) { return done ? std::string("ok") : done.error().display(); };
  auto commands = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    // Each size that finds room takes a place in the queue.
    for (std::size_t i = 0; i < 8 * OutboundQueue::kCapacity; ++i) {
      if (auto sent = sharing.send_terminal_size(s.session, 80, 24); !sent) {
        out.push_back(outcome(sent));
        break;
      }
    }
    out.push_back(outcome(sharing.send_keyframe_to_guest(s.session, guest_id, "frame")));
    out.push_back(outcome(sharing.set_guest_permission(s.session, guest_id, true)));
    out.push_back(outcome(sharing.kick_guest(s.session, guest_id)));
    return out;
  });
  const bool answered = commands.wait_for(60s) == std::future_status::ready;
  // The end of the share lets go of a command still waiting.
  if (!answered) (void)sharing.revoke_share(s.session);
  ASSERT_TRUE(answered) << "a command waits for the relay";
  EXPECT_EQ(commands.get(), (std::vector<std::string>{"Internal error: Failed to send terminal size",
                                                      "Internal error: Failed to send keyframe to relay", "ok",
                                                      "ok"}));

  s.relay.start();
  for (int i = 0; i < 2000 && s.relay.registrations() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(s.relay.registrations(), 3u) << "registered again after the outage, then under the kick's invite";
}

// Every guest is sent the host's list of names at each change: a guest's
// long name goes to the relay and the host cut to 256 bytes, between
// characters, so that no guest makes the list any size.
TEST(SharedSession, AGuestsLongNameIsCutInTheListEveryGuestIsSent) {
  Shared s;
  // Two-byte characters from an odd offset: a cut at 256 would split one.
  std::string name(201, 'n');
  for (int i = 0; i < 50'000; ++i) name += "\xC3\xA9";
  const std::string kept = name.substr(0, 255);  // the last whole character within 256 bytes
  auto [local_id, guest_id] = s.join(s.guest, name);
  ASSERT_TRUE(s.host_lists_guests(1));
  const auto guests = answer_of(s.host.invoke("list_shared_guests", R"({"sessionId":"s-share"})"));
  ASSERT_TRUE(guests.is_array());
  // Sizes, then the names: a failure shows no 100 KB name.
  const std::string host_kept = field(guests.as_array().at(0), "display_name");
  EXPECT_EQ(host_kept.size(), kept.size());
  EXPECT_TRUE(host_kept == kept);
  std::string listed;
  ASSERT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    if (seen.event != "sharing:presence" || seen.payload.find(local_id) == std::string::npos) return false;
    auto payload = json::parse(seen.payload);
    const json::Value* list = payload ? payload->find("guests") : nullptr;
    if (list == nullptr || !list->is_array() || list->as_array().empty()) return false;
    listed = field(list->as_array().at(0), "display_name");
    return true;
  }));
  EXPECT_EQ(listed.size(), kept.size());
  EXPECT_TRUE(listed == kept);
  const std::string capture = s.relay.capture();
  EXPECT_NE(capture.find(R"("display_name":")" + kept + R"(")"), std::string::npos) << "the join names the guest";
  EXPECT_EQ(capture.find(name.substr(0, 257)), std::string::npos);
}

// A relay that reports a guest gone but keeps passing it frames: the host
// takes it off its list and starts a new epoch, which the guest that stays
// gets and the reported one does not.
TEST(SharedSession, AGuestTheRelayReportsGoneReadsNothingMore) {
  Shared s;
  auto [gone, gone_id] = s.join(s.guest, "Gone");
  auto [stays, stays_id] = s.join(s.guest, "Stays");
  ASSERT_TRUE(s.host_lists_guests(2));
  s.relay.report_left(gone_id);
  ASSERT_TRUE(s.host_lists_guests(1));
  s.host.type(s.session, "echo after-$((4*4))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, stays, "after-16"));
  EXPECT_FALSE(s.guest_shows(s.guest, gone, "after-16", 1s));
}

// A kick gives the guests that stay a new key and the share a new invite: the
// kicked guest, even while a relay keeps its connection, reads nothing more,
// and its invite no longer lets it in, neither at the relay nor, past a relay
// that lets anyone in, at the host; the new invite does.
TEST(SharedSession, AKickedGuestReadsNothingMoreAndItsInviteNoLongerLetsItIn) {
  SharingTimings quick;
  quick.admission_wait = 1s;
  Shared s(quick);
  s.relay.keep_kicked_guests(true);
  auto [kicked, kicked_id] = s.join(s.guest, "Kicked");
  auto [stays, stays_id] = s.join(s.guest, "Stays");
  ASSERT_TRUE(s.host_lists_guests(2));
  s.host.view->clear();
  answer_of(s.host.invoke("kick_guest", R"({"sessionId":"s-share","guestId":")" + kicked_id + R"("})"));
  ASSERT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended" && seen.payload.find(kicked) != std::string::npos;
  }));
  std::string new_token;
  ASSERT_TRUE(s.host.view->wait_for([&](const RecordingView::Seen& seen) {
    if (seen.event != "sharing:invite_changed") return false;
    auto payload = json::parse(seen.payload);
    new_token = payload ? field(*payload, "inviteToken") : "";
    return payload && field(*payload, "inviteCode") == s.code;
  }));
  EXPECT_EQ(new_token.size(), 64u);
  EXPECT_NE(new_token, s.token);
  for (int i = 0; i < 2000 && s.relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);

  s.host.type(s.session, "echo after-$((5*5))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, stays, "after-25"));
  EXPECT_FALSE(s.guest_shows(s.guest, kicked, "after-25", 1s));
  EXPECT_TRUE(s.host_lists_guests(1));

  const std::string old_join = R"({"inviteCode":")" + s.code + R"(","token":")" + s.token +
                               R"(","displayName":"Kicked","jwt":"guest-jwt"})";
  const auto refused = s.guest.invoke("join_shared_session", old_join);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Failed to join session: Invalid invite"), std::string::npos) << refused.json;

  s.relay.admit_any_token(true);
  const auto let_in = answer_of(s.guest.invoke("join_shared_session", old_join));
  const std::string again = field(let_in, "local_id");
  s.taken[again] = Shared::take_output(s.guest, again);
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:unreadable" && seen.payload.find(again) != std::string::npos;
  }));
  s.host.type(s.session, "echo later-$((6*6))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, stays, "later-36"));
  EXPECT_FALSE(s.guest_shows(s.guest, again, "later-36", 1s));
  EXPECT_TRUE(s.host_lists_guests(1));

  s.relay.admit_any_token(false);
  s.token = new_token;
  auto [fresh, fresh_id] = s.join(s.guest, "New");
  EXPECT_TRUE(s.host_lists_guests(2));
  EXPECT_TRUE(s.guest_shows(s.guest, fresh, "later-36"));
}

// A relay that lets in a guest whose invite is not the host's: the guest can
// open nothing it is sent, and is told so in words rather than left with an
// empty terminal; the host never lists it.
TEST(SharedSession, AGuestLetInByAHostileRelayIsToldItCannotReadTheSession) {
  SharingTimings quick;
  quick.admission_wait = 1s;
  Shared s(quick);
  s.relay.admit_any_token(true);
  s.token = std::string(64, 'a');
  auto [local_id, guest_id] = s.join(s.guest);
  s.host.type(s.session, "echo hidden-$((2*4))\n");
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:unreadable" &&
           seen.payload == R"({"localId":")" + local_id + R"(","message":")" + std::string(kUnreadableShare) + R"("})";
  }));
  EXPECT_FALSE(s.guest_shows(s.guest, local_id, "hidden-8", 1s));
  EXPECT_TRUE(s.host_lists_guests(0));
}

// A guest whose hello is lost on the way (the relay dropped it, or the host
// had too many waiting) is told it cannot read the session, and says hello
// again until the host lets it in, rather than stay in front of an empty
// terminal with an invite that is still good.
TEST(SharedSession, AGuestWhoseHelloWasLostSaysHelloAgainAndIsLetIn) {
  SharingTimings quick;
  quick.admission_wait = 200ms;
  Shared s(quick);
  s.relay.drop_guest_frames(1);
  auto [local_id, guest_id] = s.join(s.guest);
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:unreadable" && seen.payload.find(local_id) != std::string::npos;
  }));
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:presence" && seen.payload.find(local_id) != std::string::npos;
  })) << "the guest was never let in";
  EXPECT_TRUE(s.host_lists_guests(1));
  s.host.type(s.session, "echo seen-$((4*5))\n");
  EXPECT_TRUE(s.guest_shows(s.guest, local_id, "seen-20"));
}

// Each joiner's first output is the host's scroll-back, byte for byte: a
// directed payload is never taken for a typed frame, whatever its nonce.
TEST(SharedSession, LateJoinersGetTheScrollbackEveryTime) {
  Shared s;
  s.host.type(s.session, "echo early-$((6*7))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "early-42\r\n$ "));  // and the prompt after it
  const std::string scrollback = s.host.live(s.session);
  for (int i = 0; i < 1000; ++i) {
    auto [local_id, guest_id] = s.join(s.guest, "Late");
    std::string shown = s.taken[local_id];
    s.taken.erase(local_id);
    const bool whole = shown.size() >= scrollback.size() || s.guest.view->wait_for(
        [&](const RecordingView::Seen& seen) {
          if (seen.event == "pty:data:" + local_id) shown += terminal_text(seen.payload);
          return shown.size() >= scrollback.size();
        },
        10s);
    ASSERT_TRUE(whole) << "join " << i;
    ASSERT_EQ(shown, scrollback) << "join " << i;
    answer_of(s.guest.invoke("leave_shared_session", R"({"localId":")" + local_id + R"("})"));
    s.guest.view->clear();
  }
  EXPECT_EQ(s.relay.joins(), 1000u);
}

TEST(SharedSession, RevokeEndsTheShareAndItsCommands) {
  Shared s;
  auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  answer_of(s.host.invoke("revoke_share", R"({"sessionId":"s-share"})"));
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended";
  }));
  const auto again = s.host.invoke("revoke_share", R"({"sessionId":"s-share"})");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("Session is not shared"), std::string::npos);
  const auto kick = s.host.invoke("kick_guest", R"({"sessionId":"s-share","guestId":"x"})");
  EXPECT_NE(kick.json.find("Not found: Session is not shared"), std::string::npos) << kick.json;
  // The guest's view stays readable until it leaves.
  answer_of(s.guest.invoke("get_shared_session_logs", R"({"localId":")" + local_id + R"("})"));
  answer_of(s.guest.invoke("leave_shared_session", R"({"localId":")" + local_id + R"("})"));
  const auto left = s.guest.invoke("leave_shared_session", R"({"localId":")" + local_id + R"("})");
  EXPECT_NE(left.json.find("Not in a shared session"), std::string::npos);
}

// Ending a share tells its guests even when much is queued for them (the
// relay takes the host's messages slowly): the end goes ahead of the queue,
// and the share waits for it to be written rather than a fixed short while.
TEST(SharedSession, RevokeTellsTheGuestsAheadOfAFullQueue) {
  SharingTimings timings;
  timings.revoke_drain = 1ms;
  Shared s(timings);
  s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  // The relay stops reading the host while the session prints far more than
  // the connection and the queue hold.
  s.relay.stall_hosts(true);
  s.host.type(s.session, "head -c 20000000 /dev/zero | tr '\\0' x; echo flood-$((2+3))\n");
  ASSERT_TRUE(s.host.wait_for_live(s.session, "flood-5", 60s));
  auto revoked = std::async(std::launch::async, [&] { return s.host.invoke("revoke_share", R"({"sessionId":"s-share"})"); });
  s.relay.stall_hosts(false);
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended";
  })) << "the guest was never told the share ended";
  EXPECT_TRUE(revoked.get().ok);
}

// A session that is deleted, or leaves with its project, takes its share
// along: its guests read nothing more of it.
TEST(SharedSession, EndingTheSessionEndsItsShare) {
  Shared s;
  s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  auto& host = dynamic_cast<ShareEnd&>(s.host);
  session_commands::end_session_activity(host.app.state(), "s-share", std::nullopt);
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended";
  }));
  EXPECT_FALSE(host.sharing->is_shared("s-share"));
}

// Ending the program ends its shares as stopping one does: its guests are
// told the host ended the session, not left with a view that no longer moves;
// and the sessions a program joined are left when it ends.
TEST(SharedSession, EndingTheProgramEndsItsSharesAndLeavesTheOnesItJoined) {
  Shared s;
  const auto [local_id, guest_id] = s.join(s.guest);
  ASSERT_TRUE(s.host_lists_guests(1));
  auto& host = dynamic_cast<ShareEnd&>(s.host);
  EXPECT_TRUE(startup::graceful_shutdown(host.app.state(), 20s));
  EXPECT_TRUE(s.guest.view->wait_for([&](const RecordingView::Seen& seen) {
    return seen.event == "sharing:session_ended" && seen.payload == R"({"localId":")" + local_id + R"("})";
  })) << "the guest was never told the share ended";
  const auto texts = s.relay.texts_from_hosts();
  EXPECT_NE(std::ranges::find(texts, std::string(R"({"type":"SessionEnded"})")), texts.end());
  EXPECT_FALSE(host.sharing->is_shared("s-share"));

  auto& guest = dynamic_cast<ShareEnd&>(s.guest);
  EXPECT_TRUE(startup::graceful_shutdown(guest.app.state(), 20s));
  const auto logs = s.guest.invoke("get_shared_session_logs", R"({"localId":")" + local_id + R"("})");
  EXPECT_NE(logs.json.find("Not in a shared session"), std::string::npos) << logs.json;
}

// A share cancelled while it still waits for the relay's answer, by the end
// of its session or by the user stopping it, ends at once, the relay still
// silent: share_session fails, nothing stays shared, and the relay sees the
// share's connection go.
TEST(SharedSession, AShareCancelledWhileTheRelayHasNotAnsweredEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(ShareEnd&)> cancel;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"session ended",
       [](ShareEnd& host) { session_commands::end_session_activity(host.app.state(), "s-gone", std::nullopt); },
       "Session ended while it was being shared"},
      {"stopped by the user", [](ShareEnd& host) { answer_of(host.invoke("revoke_share", R"({"sessionId":"s-gone"})")); },
       "Sharing was stopped before it started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStub relay(relay_authority_dir());
    ShareEnd host(relay.url());
    relay.hold_registrations(true);
    auto sharing = std::async(std::launch::async,
                              [&] { return host.invoke("share_session", R"({"sessionId":"s-gone","jwt":"j"})"); });
    for (int i = 0; i < 2000 && relay.connected_hosts() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay.connected_hosts(), 1u);
    c.cancel(host);

    // The share's connection goes while the relay holds its answer back.
    for (int i = 0; i < 2000 && relay.connected_hosts() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay.connected_hosts(), 0u);
    relay.hold_registrations(false);
    const auto answer = sharing.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find(c.failure), std::string::npos) << answer.json;
    EXPECT_FALSE(host.sharing->is_shared("s-gone"));
    EXPECT_EQ(relay.registrations(), 0u) << "the relay answered a share that was cancelled";
  }
}

TEST(SharedSession, OverlappingSharesOfOneSessionLeaveOneShare) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  std::vector<commands::CommandAnswer> answers(4);
  std::vector<std::thread> calls;
  for (auto& answer : answers) {
    calls.emplace_back([&] { answer = host.invoke("share_session", R"({"sessionId":"s-twice","jwt":"j"})"); });
  }
  for (auto& call : calls) call.join();
  int ok = 0;
  for (const auto& answer : answers) {
    if (answer.ok) ++ok;
    else EXPECT_NE(answer.json.find("Session is already shared"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(relay.registrations(), 1u);
}

}  // namespace
}  // namespace quaverlin::sharing::testing

// The keys of a share change while the session prints: a guest that leaves
// or is kicked gives the guests that stay a new epoch key, and a kick gives
// the share a new invite. A guest that stays reads every byte on, and a
// guest whose hello was on its way when the kick came is let in.

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "events/terminal_output.hpp"
#include "json/parse.hpp"
#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

std::string text_of(const std::string& answer_json, std::string_view key) {
  auto parsed = json::parse(answer_json);
  const json::Value* member = parsed ? parsed->find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// A host sharing the session "S", whose terminal the test writes itself,
// and an application whose guests join it.
struct Rotating {
  Rotating() : relay(relay_authority_dir()), host(relay.url()), guests(relay.url()) {
    stream = host.app.state().events().terminal_output().open("S");
    const auto invite = host.invoke("share_session", R"({"sessionId":"S","jwt":"j"})");
    EXPECT_TRUE(invite.ok) << invite.json;
    code = text_of(invite.json, "invite_code");
    token = text_of(invite.json, "invite_token");
  }

  // A guest of `guests`: its local id and guest id, once the host has let it
  // in (it hears the host's list). Its output is held until taken.
  std::pair<std::string, std::string> join(const std::string& name) {
    const auto joined = guests.invoke("join_shared_session", R"({"inviteCode":")" + code + R"(","token":")" + token +
                                                                 R"(","displayName":")" + name + R"(","jwt":"j"})");
    EXPECT_TRUE(joined.ok) << joined.json;
    return {text_of(joined.json, "local_id"), text_of(joined.json, "guest_id")};
  }
  bool let_in(const std::string& local_id) {
    return guests.view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == "sharing:presence" && seen.payload.find(local_id) != std::string::npos;
    });
  }
  // What the guest's view takes once the session's terminal has ended: all
  // of its output, held until then.
  std::string output_at_end(const std::string& local_id) {
    EXPECT_TRUE(guests.view->wait_for(
        [&](const RecordingView::Seen& seen) { return seen.event == "pty:exit:" + local_id; }))
        << "the end of the terminal did not reach the guest";
    const auto taken = guests.invoke("take_shared_terminal_output", R"({"localId":")" + local_id + R"("})");
    EXPECT_TRUE(taken.ok) << taken.json;
    return terminal_text(taken.json);
  }

  RelayStub relay;
  ShareEnd host;
  ShareEnd guests;
  std::shared_ptr<events::TerminalStream> stream;
  std::string code;
  std::string token;
};

// The numbers of the lines "n<number>" in `text`, in order.
std::vector<std::size_t> line_numbers(const std::string& text) {
  static const std::regex line("n([0-9]+)\n");
  std::vector<std::size_t> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoul((*it)[1].str()));
  }
  return out;
}

// Guests go while the session prints without pause, leaving or kicked: each
// one that goes starts a new epoch, and what the host seals under it reaches
// the guests that stay only behind the key itself, so none of it is dropped
// as unreadable and they read every line, in order.
TEST(KeyRotation, GuestsThatStayReadEveryLineWhileOthersGo) {
  for (const bool kick : {false, true}) {
    SCOPED_TRACE(kick ? "kicked" : "leaving");
    Rotating r;
    const auto [reader, reader_id] = r.join("Reader");
    ASSERT_TRUE(r.let_in(reader));
    // More guests that stay: each is sent every new key.
    for (const char* name : {"B", "C", "D"}) ASSERT_TRUE(r.let_in(r.join(name).first));

    std::size_t next = 0;
    const auto print = [&](std::size_t lines) {
      for (std::size_t i = 0; i < lines; ++i) r.stream->append(fmt::format("n{}\n", next++));
    };
    // A kick's invite is the one the next guest joins with, once the host
    // has registered under it.
    std::size_t invites = 0;
    const auto new_invite = [&] {
      ++invites;
      std::size_t seen = 0;
      EXPECT_TRUE(r.host.view->wait_for([&](const RecordingView::Seen& e) {
        if (e.event != "sharing:invite_changed" || ++seen < invites) return false;
        r.token = text_of(e.payload, "inviteToken");
        return true;
      }));
      for (int i = 0; i < 2000 && r.relay.registrations() < invites + 1; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(r.relay.registrations(), invites + 1);
    };
    for (int round = 0; round < (kick ? 20 : 50); ++round) {
      const auto [passing, passing_id] = r.join("Passing");
      ASSERT_TRUE(r.let_in(passing)) << "round " << round;
      // It goes while the session prints.
      std::thread printing(print, 2000);
      const auto gone = kick ? r.host.invoke("kick_guest", R"({"sessionId":"S","guestId":")" + passing_id + R"("})")
                             : r.guests.invoke("leave_shared_session", R"({"localId":")" + passing + R"("})");
      printing.join();
      ASSERT_TRUE(gone.ok) << gone.json;
      if (kick) {
        new_invite();
      } else {
        ASSERT_TRUE(r.host.view->wait_for([&, id = passing_id](const RecordingView::Seen& seen) {
          return seen.event == "sharing:guest_left" && seen.payload.find('"' + id + '"') != std::string::npos;
        })) << "round " << round;
      }
    }
    print(1000);
    r.stream->close("{}");

    const auto numbers = line_numbers(r.output_at_end(reader));
    std::optional<std::size_t> missing;
    for (std::size_t i = 0; i < numbers.size() && !missing; ++i) {
      if (numbers[i] != i) missing = i;
    }
    EXPECT_EQ(numbers.size(), next);
    EXPECT_FALSE(missing) << "the guest that stayed lost output from line " << *missing << " on";
  }
}

// A guest the relay let in under the invite is still on its way to the host
// (the relay holds its hello back) when the host kicks another guest and
// registers under a new invite: its hello, sealed under the invite it holds,
// is taken, and the host lets it in with keys it can open.
TEST(KeyRotation, AGuestWhoseHelloWasOnItsWayWhenAKickCameIsLetIn) {
  Rotating r;
  const auto [kicked, kicked_id] = r.join("Kicked");
  ASSERT_TRUE(r.let_in(kicked));
  r.relay.hold_guest_frames(true);
  const auto [late, late_id] = r.join("Late");
  // The host has heard of the late guest's join once it hears of a leave the
  // relay reports after it.
  const auto [gone, gone_id] = r.join("Gone");
  ASSERT_TRUE(r.guests.invoke("leave_shared_session", R"({"localId":")" + gone + R"("})").ok);
  ASSERT_TRUE(r.host.view->wait_for([&, id = gone_id](const RecordingView::Seen& seen) {
    return seen.event == "sharing:guest_left" && seen.payload.find('"' + id + '"') != std::string::npos;
  }));

  ASSERT_TRUE(r.host.invoke("kick_guest", R"({"sessionId":"S","guestId":")" + kicked_id + R"("})").ok);
  for (int i = 0; i < 2000 && r.relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.relay.registrations(), 2u);
  r.relay.hold_guest_frames(false);

  ASSERT_TRUE(r.let_in(late)) << "the hello caught in the kick was dropped";
  const auto listed = r.host.invoke("list_shared_guests", R"({"sessionId":"S"})");
  EXPECT_NE(listed.json.find('"' + late_id + '"'), std::string::npos) << listed.json;
  EXPECT_EQ(listed.json.find('"' + gone_id + '"'), std::string::npos) << listed.json;
  r.stream->append("after-the-kick\n");
  r.stream->close("{}");
  EXPECT_NE(r.output_at_end(late).find("after-the-kick\n"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::sharing::testing

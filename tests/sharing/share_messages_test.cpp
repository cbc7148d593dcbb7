// What the guest makes of the host's control messages, and which bus events
// the host's forwarder seals for its guests.

#include <string>

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

std::string field_text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

struct Dispatch {
  Dispatch() {
    emitter.attach_web_view(view);
    loop.events = &emitter;
    loop.local_id = "shared-1";
    loop.guest_id = "g1";
    loop.can_write = std::make_shared<SharingService::GuestShare::Permission>();
    loop.cache = std::make_shared<SharingService::GuestShare::Cache>();
  }
  ~Dispatch() { emitter.detach_web_view(); }

  // The events one message gives, as "name payload" lines.
  std::vector<std::string> events_of(std::string_view message) {
    view->clear();
    handle_host_control_message(loop, message);
    // A marker after the message: every event before it has been delivered.
    emitter.emit_local_json("test:marker", "null");
    view->wait_for([](const RecordingView::Seen& s) { return s.event == "test:marker"; }, 5s);
    std::vector<std::string> out;
    for (const auto& s : view->seen()) {
      if (s.event != "test:marker") out.push_back(s.event + " " + s.payload);
    }
    return out;
  }

  events::EventEmitter emitter;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  GuestLoopContext loop;
};

TEST(GuestControlMessages, EachMessageGivesItsEventAndCacheChange) {
  Dispatch d;
  using V = std::vector<std::string>;
  struct Case {
    std::string message;
    V events;
  };
  const std::vector<Case> cases = {
      {R"({"type":"PtyExit"})", {"pty:exit:shared-1 null"}},
      {R"({"type":"StateChanged","state":"working"})",
       {R"(session:state_changed {"sessionId":"shared-1","state":"working"})"}},
      {R"({"type":"StateChanged","state":3})", {}},
      {R"({"type":"TerminalSize"})", {R"(sharing:terminal_size {"localId":"shared-1","cols":80,"rows":24})"}},
      {R"({"type":"TerminalSize","cols":70000,"rows":-5})",
       {R"(sharing:terminal_size {"localId":"shared-1","cols":1000,"rows":24})"}},
      {R"({"type":"TerminalSize","cols":120.5,"rows":40})",
       {R"(sharing:terminal_size {"localId":"shared-1","cols":80,"rows":40})"}},
      {R"({"type":"PermissionChanged","guest_id":"g2","can_write":true})", {}},
      {R"({"type":"PermissionChanged","guest_id":"g1","can_write":"true"})", {}},
      {R"({"type":"PermissionChanged","guest_id":"g1","can_write":true})",
       {R"(sharing:permission_changed {"localId":"shared-1","canWrite":true})"}},
      {R"({"type":"GuestKicked","guest_id":"g2"})", {}},
      {R"({"type":"GuestKicked","guest_id":"g1"})", {R"(sharing:session_ended {"localId":"shared-1","kicked":true})"}},
      {R"({"type":"SessionEnded"})", {R"(sharing:session_ended {"localId":"shared-1"})"}},
      {R"({"type":"Presence","guests":[1]})", {R"(sharing:presence {"sessionId":"shared-1","guests":[1]})"}},
      {R"({"type":"ExcavatorStatus","running":true})",
       {R"(excavator:status {"sessionId":"shared-1","running":true,"agentCount":null})"}},
      {R"({"type":"ExcavatorBugFound","bug":{"a":1}})", {R"(excavator:bug_found {"sessionId":"shared-1","bug":{"a":1}})"}},
      {R"({"type":"LogAppend"})", {}},
      {R"({"type":"LogAppend","line":"one"})", {R"(session:log {"sessionId":"shared-1","log":"one"})"}},
      {R"({"type":"ptyexit"})", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(d.events_of(c.message), c.events) << c.message;
  {
    // Granted by the valid PermissionChanged, taken again by the kick of this guest.
    std::shared_lock lock(d.loop.can_write->mutex);
    EXPECT_FALSE(d.loop.can_write->can_write);
  }
  // Logs: appended, replaced by a snapshot, cleared by an empty one.
  EXPECT_EQ(d.loop.cache->value.logs, (std::vector<json::Value>{json::Value("one")}));
  EXPECT_TRUE(d.events_of(R"({"type":"LogSnapshot","logs":["a","b"]})").empty());
  EXPECT_EQ(d.loop.cache->value.logs.size(), 2u);
  EXPECT_EQ(d.events_of(R"({"type":"LogSnapshot","logs":[]})"), (V{R"(session:logs_cleared "shared-1")"}));
  EXPECT_TRUE(d.loop.cache->value.logs.empty());
  d.events_of(R"({"type":"GitStatus","status":{"clean":true}})");
  EXPECT_EQ(records::to_json(d.loop.cache->value.git_status), R"({"clean":true})");
  d.events_of(R"({"type":"GitStatus","status":null})");
  EXPECT_TRUE(d.loop.cache->value.git_status.is_null());
}

TEST(GuestControlMessages, AGuestKeepsOnlyTheNewestLines) {
  Dispatch d;
  std::string many = R"({"type":"LogSnapshot","logs":[)";
  for (int i = 0; i < 10'005; ++i) many += (i ? "," : "") + std::to_string(i);
  d.events_of(many + "]}");
  ASSERT_EQ(d.loop.cache->value.logs.size(), 10'000u);
  EXPECT_EQ(d.loop.cache->value.logs.front().as_unsigned(), 5u);
  d.events_of(R"({"type":"LogAppend","line":"last"})");
  ASSERT_EQ(d.loop.cache->value.logs.size(), 10'000u);
  EXPECT_EQ(d.loop.cache->value.logs.front().as_unsigned(), 6u);
  EXPECT_EQ(d.loop.cache->value.logs.back().as_string(), "last");
}

// However large the host's lines, a guest keeps at most 4 MiB of them, the
// newest; a line larger than that alone leaves what is kept as it was.
TEST(GuestControlMessages, AGuestKeepsAtMostFourMebibytesOfLines) {
  constexpr std::size_t kBound = 4 * 1024 * 1024;
  const std::string mebibyte(1024 * 1024, 'x');
  auto line = [&](int i) { return "\"" + std::to_string(i) + mebibyte + "\""; };
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += (i ? "," : "") + line(i);
  using Lines = std::vector<json::Value> GuestShareCache::*;
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    Lines kept;
  };
  std::vector<std::string> appends;
  for (int i = 0; i < 8; ++i) appends.push_back(R"({"type":"LogAppend","line":)" + line(i) + "}");
  const std::vector<Case> cases = {
      {"appended", appends, &GuestShareCache::logs},
      {"log snapshot", {R"({"type":"LogSnapshot","logs":[)" + lines + "]}"}, &GuestShareCache::logs},
      {"terminal history", {R"({"type":"TerminalHistory","lines":[)" + lines + "]}"},
       &GuestShareCache::terminal_history},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch d;
    for (const auto& message : c.messages) handle_host_control_message(d.loop, message);
    const auto& kept = d.loop.cache->value.*c.kept;
    ASSERT_FALSE(kept.empty());
    std::size_t bytes = 0;
    for (const auto& l : kept) bytes += json::to_string(l).size();
    EXPECT_LE(bytes, kBound);
    EXPECT_GE(bytes, kBound - 2 * mebibyte.size()) << "only as many as the bound needs go";
    EXPECT_EQ(kept.back().as_string(), std::to_string(7) + mebibyte);
  }
  Dispatch d;
  handle_host_control_message(d.loop, R"({"type":"LogAppend","line":"small"})");
  handle_host_control_message(d.loop, R"({"type":"LogAppend","line":")" + std::string(kBound, 'y') + R"("})");
  EXPECT_EQ(d.loop.cache->value.logs, (std::vector<json::Value>{json::Value("small")}));
}

TEST(GuestControlMessages, AGuestWithoutAnIdTakesPermissionsForTheEmptyId) {
  Dispatch d;
  d.loop.guest_id = "";
  EXPECT_EQ(d.events_of(R"({"type":"PermissionChanged","can_write":true})").size(), 1u);
}

TEST(ShareForwarder, BusEventsOfTheSessionBecomeSealedFrames) {
  const EpochKey key{7, random_share_key()};
  struct Case {
    std::string event;
    std::string payload;
    std::optional<std::string> plaintext;  // nothing: not forwarded
    std::uint8_t type = frame_type::control;
  };
  const std::vector<Case> cases = {
      {"session:state_changed", R"({"session_id":"s1","state":"working"})", R"({"type":"StateChanged","state":"working"})"},
      {"session:state_changed", R"({"sessionId":"s1"})", std::nullopt},
      {"session:state_changed", R"({"sessionId":"s2","state":"idle"})", std::nullopt},
      // A terminal's end goes out from its output stream, behind its last byte.
      {"pty:exit:s1", "null", std::nullopt},
      {"pty:data:s1", "[104,105]", "hi", frame_type::terminal_output},
      {"session:log", R"({"sessionId":"s1","log":null})", R"({"type":"LogAppend","line":null})"},
      {"session:log", R"({"sessionId":"s1","x":1})", R"({"type":"LogAppend","line":{"sessionId":"s1","x":1}})"},
      {"excavator:status", R"({"sessionId":"s1","agent_count":-1})",
       R"({"type":"ExcavatorStatus","running":false,"agent_count":0})"},
      {"excavator:status", R"({"sessionId":"s1","running":true,"agent_count":2.5})",
       R"({"type":"ExcavatorStatus","running":true,"agent_count":0})"},
      {"session:logs_cleared", R"("s1")", R"({"type":"LogSnapshot","logs":[]})"},
      // A payload that is not JSON names no session: it is nobody's.
      {"session:logs_cleared", "s2 {", std::nullopt},
      {"excavator:bug_found", R"({"sessionId":"s1","b":2})", R"({"type":"ExcavatorBugFound","bug":{"sessionId":"s1","b":2}})"},
      {"sessions:updated", R"({"sessionId":"s1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frames = forwarded_frames(key, "s1", c.event, c.payload);
    if (!c.plaintext) {
      EXPECT_TRUE(frames.empty()) << c.event << " " << c.payload;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.event << " " << c.payload;
    EXPECT_EQ(frames[0][0], c.type);
    auto opened = open_epoch_frame(key, frames[0]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(as_text(*opened)), *c.plaintext) << c.event;
  }
}

// However long a log line, no message to the guests is: its text goes in
// pieces of at most 64 KiB, cut between characters, each a line of its own
// with the rest of the whole; a line no guest would keep even so goes nowhere.
TEST(ShareForwarder, ALongLogLineGoesToTheGuestsInPieces) {
  const EpochKey key{7, random_share_key()};
  constexpr std::size_t kPiece = 64 * 1024;
  // Two-byte characters from an odd offset: a cut at the bound would split one.
  std::string text = "a";
  while (text.size() < 3 * kPiece) text += "\xC3\xA9";
  const std::string meta = R"("timestamp":"t","stream":"stdout","command_name":"dev")";
  struct Case {
    const char* name;
    std::string payload;
    // The text is the "line" of a process's line (else the line is the text).
    bool process_line;
  };
  const std::vector<Case> cases = {
      {"process line", R"({"sessionId":"s1","log":{)" + meta + R"(,"line":")" + text + R"("}})", true},
      {"plain text", R"({"sessionId":"s1","log":")" + text + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = forwarded_frames(key, "s1", "session:log", c.payload);
    ASSERT_GT(frames.size(), 1u);
    std::string joined;
    for (const auto& frame : frames) {
      auto opened = open_epoch_frame(key, frame);
      ASSERT_TRUE(opened);
      auto message = json::parse(as_text(*opened));
      ASSERT_TRUE(message);
      EXPECT_EQ(field_text(*message, "type"), "LogAppend");
      const json::Value* piece = message->find("line");
      ASSERT_NE(piece, nullptr);
      if (c.process_line) {
        EXPECT_EQ(field_text(*piece, "command_name"), "dev");
        EXPECT_EQ(field_text(*piece, "timestamp"), "t");
        piece = piece->find("line");
        ASSERT_NE(piece, nullptr);
      }
      ASSERT_TRUE(piece->is_string());
      EXPECT_LE(piece->as_string().size(), kPiece);
      EXPECT_TRUE(text::is_valid_utf8(piece->as_string()));
      joined += piece->as_string();
    }
    EXPECT_EQ(joined.size(), text.size());
    EXPECT_TRUE(joined == text);
  }

  // A line whose bulk is not its text cannot be cut: past what a guest keeps
  // it is not sent, below that it goes whole as before.
  const std::string big = "[\"" + std::string(4 * 1024 * 1024, 'z') + "\"]";
  EXPECT_TRUE(forwarded_frames(key, "s1", "session:log", R"({"sessionId":"s1","log":{"line":)" + big + "}}").empty());
  EXPECT_EQ(forwarded_frames(key, "s1", "session:log", R"({"sessionId":"s1","log":{"line":["x"]}})").size(), 1u);
}

// A session's metadata comes from a forge's answer: however long a text in
// it, the guests get at most 8 KiB of it, cut between characters and marked
// so; the rest goes as it is.
TEST(ShareForwarder, TheGuestsGetAtMost8KiBOfEachTextOfASessionsMetadata) {
  const EpochKey key{7, random_share_key()};
  std::string url = "https://forge.test/p";
  while (url.size() < 20 * 1024 * 1024) url += "/\xC3\xA9";
  const std::string payload = R"({"session_id":"s1","project_id":"p1","pr_url":")" + url +
                              R"(","pr_number":12,"pr_state":"open"})";
  const auto frames = forwarded_frames(key, "s1", "session:pr_updated", payload);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_LT(frames[0].size(), 16 * 1024u);
  auto opened = open_epoch_frame(key, frames[0]);
  ASSERT_TRUE(opened);
  auto message = json::parse(as_text(*opened));
  ASSERT_TRUE(message);
  EXPECT_EQ(field_text(*message, "type"), "SessionMetadata");
  const json::Value* metadata = message->find("metadata");
  ASSERT_NE(metadata, nullptr);
  const std::string sent = field_text(*metadata, "pr_url");
  EXPECT_LE(sent.size(), 8 * 1024u);
  EXPECT_TRUE(sent.ends_with(" [cut]"));
  EXPECT_TRUE(url.starts_with(sent.substr(0, sent.size() - 6)));
  EXPECT_TRUE(text::is_valid_utf8(sent));
  EXPECT_EQ(field_text(*metadata, "pr_state"), "open");
  EXPECT_EQ(field_text(*metadata, "project_id"), "p1");
  const json::Value* number = metadata->find("pr_number");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->as_unsigned(), 12u);
}

// A guest's input goes to the host in pieces of at most 64 KiB, cut between
// characters, in order; only the last says the input was submitted.
TEST(GuestInput, InputGoesInPiecesOfAtMost64KiBAndOnlyTheLastIsSubmitted) {
  constexpr std::size_t kPiece = 64 * 1024;
  // Two-byte characters from an odd offset: a cut at the bound would split one.
  std::string text = "a";
  while (text.size() < 3 * kPiece + 10) text += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string input;
    std::size_t pieces;
  };
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"small", "ls\r", 1},
      {"exactly the bound", std::string(kPiece, 'x'), 1},
      {"characters across the bounds", text, 4},
      // No character starts to cut back to: cut at the bound.
      {"no UTF-8", std::string(kPiece + 1, '\x80'), 2},
  };
  for (const auto& c : cases) {
    for (const bool submitted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (submitted ? ", submitted" : ""));
      const auto pieces = guest_input_pieces(c.input, submitted);
      ASSERT_EQ(pieces.size(), c.pieces);
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        const auto type = last && submitted ? payload_type::counted_input_submitted : payload_type::counted_input;
        EXPECT_EQ(pieces[i].type, type);
        EXPECT_LE(pieces[i].bytes.size(), kPiece);
        EXPECT_TRUE(!text::is_valid_utf8(c.input) || text::is_valid_utf8(pieces[i].bytes));
        joined += pieces[i].bytes;
      }
      EXPECT_EQ(joined.size(), c.input.size());
      EXPECT_TRUE(joined == c.input);
    }
  }
}

}  // namespace
}  // namespace quaverlin::sharing::testing

#include <list>

#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sharing {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::sharing::host"); }

// How much terminal output goes into one frame.
constexpr std::size_t kTerminalFrameBytes = 64 * 1024;
// How much of a terminal's newest output starts the guests' view over after
// output they missed.
constexpr std::size_t kResyncTailBytes = 256 * 1024;
// How much of a log line's text goes into one message: a longer line goes to
// the guests as several lines, as a command's output is cut into lines of the
// same size, so that one line cannot make a message of any size.
constexpr std::size_t kLogLineBytes = 64 * 1024;

// How much of each text of a session's metadata goes to the guests: its
// pull request's address and state come from a forge's answer, which may be
// of any size up to what is read of one.
constexpr std::size_t kMetadataTextBytes = 8 * 1024;

bool belongs_to(const std::optional<json::Value>& payload, std::string_view session_id, std::string_view event) {
  // A payload that is not JSON names no session, so it is no shared session's.
  if (!payload) return false;
  // Some events carry the bare session id ("session:logs_cleared").
  if (payload->is_string()) return payload->as_string() == session_id;
  const json::Value* id = payload->find("sessionId");
  if (id == nullptr) id = payload->find("session_id");
  if (id != nullptr && id->is_string()) return id->as_string() == session_id;
  return event.find(session_id) != std::string_view::npos;
}

Bytes control(const EpochKey& key, const std::string& text) {
  return seal_epoch_frame(key, frame_type::control, as_bytes(text));
}

std::optional<Bytes> terminal_bytes(const json::Value& payload) {
  if (!payload.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(payload.as_array().size());
  for (const auto& v : payload.as_array()) {
    if (v.kind() != json::Kind::unsigned_integer || v.as_unsigned() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v.as_unsigned()));
  }
  return out;
}

// The LogAppend frames of one log line: a plain text, or a process's line
// (its text under "line"), whose text is cut into pieces of kLogLineBytes,
// each piece a line with the other members of the whole. A line that is
// larger than any guest keeps even so is not sent.
std::vector<Bytes> log_frames(const EpochKey& key, const json::Value& line) {
  const json::Value* text = line.is_string() ? &line : line.find("line");
  std::vector<std::string> messages;
  if (text == nullptr || !text->is_string() || text->as_string().size() <= kLogLineBytes) {
    messages.push_back(value_event_json({"LogAppend", "line", line}));
  } else {
    std::string_view rest = text->as_string();
    while (!rest.empty()) {
      const std::size_t size = text::utf8_piece_size(rest, kLogLineBytes);
      json::Value piece(std::string(rest.substr(0, size)));
      rest.remove_prefix(size);
      if (!line.is_string()) {
        json::Object whole = line.as_object();
        whole.insert_or_assign("line", std::move(piece));
        piece = json::Value(std::move(whole));
      }
      messages.push_back(value_event_json({"LogAppend", "line", piece}));
    }
  }
  std::vector<Bytes> frames;
  for (const auto& message : messages) {
    if (message.size() > kGuestKeptLineBytes) return {};
    frames.push_back(control(key, message));
  }
  return frames;
}

// The metadata with each of its texts within kMetadataTextBytes.
json::Value bounded_metadata(json::Value metadata) {
  if (!metadata.is_object()) return metadata;
  for (auto& [name, value] : metadata.as_object()) {
    if (value.is_string()) value = json::Value(text::utf8_cut_marked(std::move(value.as_string()), kMetadataTextBytes));
  }
  return metadata;
}

bool send_frame(OutboundQueue& outbound, const Bytes& frame, const std::stop_token& stop) {
  // A closed queue drops the frame; the forwarder goes on reading.
  return outbound.send(WsMessage::bytes(as_text(frame)), stop);
}

}  // namespace

std::vector<Bytes> forwarded_frames(const EpochKey& key, std::string_view session_id, std::string_view event,
                                    std::string_view payload_text) {
  auto parsed = json::parse(payload_text);
  std::optional<json::Value> payload;
  if (parsed) payload = std::move(*parsed);
  if (!belongs_to(payload, session_id, event)) return {};

  if (event.size() >= 9 && event.starts_with("pty:data:")) {
    // As from the streams: the session's own terminal, not one beside it.
    if (event.substr(9) != session_id || !payload) return {};
    auto bytes = terminal_bytes(*payload);
    if (!bytes) return {};
    return {seal_epoch_frame(key, frame_type::terminal_output, *bytes)};
  }
  if (event == "session:state_changed") {
    if (!payload) return {};
    const json::Value* state = payload->find("state");
    if (state == nullptr || !state->is_string()) return {};
    return {control(key, records::to_json(StateChangedEvent{"StateChanged", state->as_string()}))};
  }
  // A terminal's end reaches the guests from its output stream, after its
  // last byte (run_share_terminal_forwarder): from the bus it could overtake
  // output still on its way.
  if (event.starts_with("pty:exit:")) return {};
  if (event == "session:logs_cleared") {
    return {control(key, records::to_json(LogSnapshotEvent{"LogSnapshot", {}}))};
  }
  if (!payload) return {};
  if (event == "session:log") {
    const json::Value* line = payload->find("log");
    return log_frames(key, line != nullptr ? *line : *payload);
  }
  if (event == "excavator:status") {
    const json::Value* running = payload->find("running");
    const json::Value* count = payload->find("agent_count");
    ExcavatorStatusEvent status;
    status.running = running != nullptr && running->is_bool() && running->as_bool();
    if (count != nullptr && count->kind() == json::Kind::unsigned_integer) {
      status.agent_count = static_cast<std::uint32_t>(count->as_unsigned() & 0xffffffffu);
    }
    return {control(key, records::to_json(status))};
  }
  if (event == "session:pr_updated") {
    return {control(key, value_event_json({"SessionMetadata", "metadata", bounded_metadata(std::move(*payload))}))};
  }
  if (event == "excavator:bug_found") return {control(key, value_event_json({"ExcavatorBugFound", "bug", *payload}))};
  return {};
}

void run_share_state_forwarder(events::EventReceiver receiver, std::string session_id,
                               std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
                               const std::function<void()>& end_share, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto received = receiver.recv_for(std::chrono::milliseconds(200));
    if (received.kind() == events::Received::Kind::empty) continue;
    if (!received.is_event()) {
      // Fallen behind the bus: what was missed of the session's state, log
      // and metadata is nowhere to be read again, and guests left with it
      // would follow a view that no longer changes. So the share ends for
      // them as a stop ends it: told so, ahead of what is queued, and closed,
      // which ends the relay loop and its connection. The host no longer
      // lists it either: it ends there as a revoke ends it.
      if (received.is_lagged()) {
        log()->warn("Share forwarder for session {} fell behind the event bus by {} events; ending the share",
                    session_id, received.missed());
        (void)outbound->replace_all_with(WsMessage::text(records::to_json(UnitEvent{"SessionEnded"})));
        outbound->close();
        if (end_share) end_share();
      }
      return;
    }
    const auto& entry = received.event();
    std::vector<WsMessage> messages;
    for (const auto& frame : forwarded_frames(keys->epoch(), session_id, entry.event, entry.payload)) {
      messages.push_back(WsMessage::bytes(as_text(frame)));
    }
    // A closed queue drops them; the forwarder goes on reading.
    if (!messages.empty()) (void)outbound->send_all(std::move(messages), stop);
  }
}

namespace {

// One terminal stream as the forwarder follows it: where the bytes the guests
// have been sent end (from its first read on, which starts where the reader
// was attached).
struct FollowedStream {
  std::shared_ptr<events::TerminalStream> stream;
  std::shared_ptr<events::TerminalReader> reader;
  std::optional<std::uint64_t> sent_to;
};

// What starts the guests' view over after a hole: a terminal reset, then the
// stream's newest bytes (from a line's start), in frames of the usual size.
std::vector<WsMessage> resync_messages(const EpochKey& key, const events::TerminalSnapshot& tail) {
  std::string bytes = "\x1b" "c";
  bytes += tail.bytes;
  std::vector<WsMessage> messages;
  for (std::string_view rest = bytes; !rest.empty(); rest.remove_prefix(std::min(rest.size(), kTerminalFrameBytes))) {
    const auto piece = rest.substr(0, kTerminalFrameBytes);
    messages.push_back(WsMessage::bytes(as_text(seal_epoch_frame(key, frame_type::terminal_output, as_bytes(piece)))));
  }
  return messages;
}

// Sends one read of the stream on: past a hole (the writer ran a ring past
// this reader while the relay was away or slow) the guests' view starts over
// from the stream's tail first, and what that tail holds already is not sent again.
void forward_read(FollowedStream& followed, const events::TerminalRead& read, const HostShareKeys& keys,
                  OutboundQueue& outbound, const std::stop_token& stop) {
  if (!followed.sent_to) followed.sent_to = read.offset;
  std::uint64_t& sent_to = *followed.sent_to;
  if (read.offset > sent_to) {
    const auto tail = followed.stream->tail(kResyncTailBytes);
    log()->warn("Share of terminal {} missed {} bytes of output; its guests' view starts over",
                followed.stream->terminal_id(), read.offset - sent_to);
    // A closed queue drops them; the forwarder goes on reading.
    (void)outbound.send_all(resync_messages(keys.epoch(), tail), stop);
    sent_to = std::max(sent_to, tail.end);
  }
  const std::uint64_t read_end = read.offset + read.bytes.size();
  if (read_end > sent_to) {
    const auto skip = static_cast<std::size_t>(sent_to > read.offset ? sent_to - read.offset : 0);
    const std::string_view fresh = std::string_view(read.bytes).substr(skip);
    send_frame(outbound, seal_epoch_frame(keys.epoch(), frame_type::terminal_output, as_bytes(fresh)), stop);
    sent_to = read_end;
  }
}

}  // namespace

void run_share_terminal_forwarder(events::EventEmitter& events, std::string session_id,
                                  std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
                                  const std::stop_token& stop) {
  auto wake = std::make_shared<Wakeup>();
  std::mutex mutex;
  std::list<std::shared_ptr<FollowedStream>> followed;
  auto listening = events.terminal_output().listen([&](const std::shared_ptr<events::TerminalStream>& stream) {
    // The session's own terminal only, the one whose scroll-back and input
    // the guests share: a Shell tab ("<session>::shell:1") or a guest agent
    // ("<session>::guest:...") beside it is the host's, and not theirs to read.
    if (stream->terminal_id() != session_id) return;
    // A share never slows the host's terminal: a relay that is away or slow
    // leaves a hole, which the guests' view is repaired from.
    auto entry = std::make_shared<FollowedStream>();
    entry->stream = stream;
    entry->reader = stream->attach([wake] { wake->notify(); }, events::TerminalStream::Pace::never_held);
    {
      std::lock_guard lock(mutex);
      followed.push_back(std::move(entry));
    }
    wake->notify();
  });
  while (!stop.stop_requested()) {
    const auto seen = wake->seen();
    std::vector<std::shared_ptr<FollowedStream>> now;
    {
      std::lock_guard lock(mutex);
      now.assign(followed.begin(), followed.end());
    }
    bool took = false;
    for (auto& entry : now) {
      auto read = entry->reader->take(kTerminalFrameBytes);
      if (!read) continue;
      took = true;
      forward_read(*entry, *read, *keys, *outbound, stop);
      if (read->exit_payload) {
        send_frame(*outbound, control(keys->epoch(), records::to_json(UnitEvent{"PtyExit"})), stop);
        std::lock_guard lock(mutex);
        followed.remove(entry);
      }
    }
    if (!took) wake->wait(seen, std::chrono::steady_clock::now() + std::chrono::seconds(1), stop);
  }
  listening.reset();
  std::lock_guard lock(mutex);
  for (auto& entry : followed) entry->reader->detach();
}

}  // namespace quaverlin::sharing

#include <algorithm>
#include <deque>
#include <list>

#include <fmt/format.h>

#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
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

// How long the terminal forwarder waits for room for one frame before it
// drops it; its guests' view then starts over once there is room.
constexpr auto kTerminalRoomWait = std::chrono::milliseconds(1000);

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

// What one bus event of the session becomes for its guests, before it is
// sealed: terminal bytes, or control messages in order; for the log, with
// the line each LogAppend carries.
struct Forwarded {
  enum class Kind { none, terminal, state, log, logs_cleared, metadata, excavator, bug };
  Kind kind = Kind::none;
  Bytes terminal;
  std::vector<std::string> texts;
  std::vector<ShareStateMirror::Line> lines;
};

// The LogAppend messages of one log line: a plain text, or a process's line
// (its text under "line"), whose text is cut into pieces of kLogLineBytes,
// each piece a line with the other members of the whole. A line that is
// larger than any guest keeps even so is not sent.
void log_messages(const json::Value& line, Forwarded& out) {
  const json::Value* text = line.is_string() ? &line : line.find("line");
  std::vector<json::Value> pieces;
  if (text == nullptr || !text->is_string() || text->as_string().size() <= kLogLineBytes) {
    pieces.push_back(line);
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
      pieces.push_back(std::move(piece));
    }
  }
  Forwarded log;
  log.kind = Forwarded::Kind::log;
  for (auto& piece : pieces) {
    auto message = value_event_json({"LogAppend", "line", piece});
    if (message.size() > kGuestKeptLineBytes) return;
    const std::size_t bytes = json::to_string(piece).size();
    log.lines.push_back({std::move(piece), bytes});
    log.texts.push_back(std::move(message));
  }
  out = std::move(log);
}

// The metadata with each of its texts within kMetadataTextBytes.
json::Value bounded_metadata(json::Value metadata) {
  if (!metadata.is_object()) return metadata;
  for (auto& [name, value] : metadata.as_object()) {
    if (value.is_string()) value = json::Value(text::utf8_cut_marked(std::move(value.as_string()), kMetadataTextBytes));
  }
  return metadata;
}

Forwarded forwarded_event(std::string_view session_id, std::string_view event, std::string_view payload_text) {
  auto parsed = json::parse(payload_text);
  std::optional<json::Value> payload;
  if (parsed) payload = std::move(*parsed);
  Forwarded out;
  if (!belongs_to(payload, session_id, event)) return out;
  const auto control = [&](Forwarded::Kind kind, std::string text) {
    out.kind = kind;
    out.texts.push_back(std::move(text));
    return out;
  };

  if (event.size() >= 9 && event.starts_with("pty:data:")) {
    // As from the streams: the session's own terminal, not one beside it.
    if (event.substr(9) != session_id || !payload) return out;
    auto bytes = terminal_bytes(*payload);
    if (!bytes) return out;
    out.kind = Forwarded::Kind::terminal;
    out.terminal = std::move(*bytes);
    return out;
  }
  if (event == "session:state_changed") {
    if (!payload) return out;
    const json::Value* state = payload->find("state");
    if (state == nullptr || !state->is_string()) return out;
    return control(Forwarded::Kind::state, records::to_json(StateChangedEvent{"StateChanged", state->as_string()}));
  }
  // A terminal's end reaches the guests from its output stream, after its
  // last byte (run_share_terminal_forwarder): from the bus it could overtake
  // output still on its way.
  if (event.starts_with("pty:exit:")) return out;
  if (event == "session:logs_cleared") {
    return control(Forwarded::Kind::logs_cleared, records::to_json(LogSnapshotEvent{"LogSnapshot", {}}));
  }
  if (!payload) return out;
  if (event == "session:log") {
    const json::Value* line = payload->find("log");
    log_messages(line != nullptr ? *line : *payload, out);
    return out;
  }
  if (event == "excavator:status") {
    const json::Value* running = payload->find("running");
    const json::Value* count = payload->find("agent_count");
    ExcavatorStatusEvent status;
    status.running = running != nullptr && running->is_bool() && running->as_bool();
    if (count != nullptr && count->kind() == json::Kind::unsigned_integer) {
      status.agent_count = static_cast<std::uint32_t>(count->as_unsigned() & 0xffffffffu);
    }
    return control(Forwarded::Kind::excavator, records::to_json(status));
  }
  if (event == "session:pr_updated") {
    return control(Forwarded::Kind::metadata,
                   value_event_json({"SessionMetadata", "metadata", bounded_metadata(std::move(*payload))}));
  }
  if (event == "excavator:bug_found") {
    return control(Forwarded::Kind::bug, value_event_json({"ExcavatorBugFound", "bug", *payload}));
  }
  return out;
}

// Whether the mirror keeps the line: not one larger than its bound alone.
bool mirrored(const ShareStateMirror::Line& line) { return line.bytes <= ShareStateMirror::kBytes; }

// The event's change to what the guests hold; under the mirror's mutex.
void keep(ShareStateMirror& mirror, const Forwarded& forwarded) {
  switch (forwarded.kind) {
    case Forwarded::Kind::state:
      mirror.state = forwarded.texts.front();
      break;
    case Forwarded::Kind::metadata:
      mirror.metadata = forwarded.texts.front();
      break;
    case Forwarded::Kind::excavator:
      mirror.excavator = forwarded.texts.front();
      break;
    case Forwarded::Kind::logs_cleared:
      mirror.lines.clear();
      mirror.line_bytes = 0;
      mirror.held_back = 0;
      ++mirror.clears;
      break;
    case Forwarded::Kind::log:
      for (const auto& line : forwarded.lines) {
        if (!mirrored(line)) continue;
        mirror.lines.push_back(line);
        mirror.line_bytes += line.bytes;
        while (mirror.lines.size() > ShareStateMirror::kLines || mirror.line_bytes > ShareStateMirror::kBytes) {
          mirror.line_bytes -= mirror.lines.front().bytes;
          mirror.lines.pop_front();
        }
      }
      break;
    case Forwarded::Kind::none:
    case Forwarded::Kind::terminal:
    case Forwarded::Kind::bug:
      break;
  }
}

// The state forwarder's side of the queue. It never waits for room: while
// the queue is full it holds its frames back, in order, behind one another;
// past kHeldStateFrames or kHeldStateBytes it drops them, and once there is
// room every guest's state starts over from the mirror.
class StateFrames {
 public:
  StateFrames(std::string session_id, std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
              std::shared_ptr<ShareStateMirror> mirror)
      : session_id_(std::move(session_id)),
        keys_(std::move(keys)),
        outbound_(std::move(outbound)),
        mirror_(std::move(mirror)) {}

  // Frames held back, or a start over to send.
  [[nodiscard]] bool waiting() const { return missed_ || !held_.empty(); }

  void forward(std::string_view event, std::string_view payload) {
    auto forwarded = forwarded_event(session_id_, event, payload);
    if (forwarded.kind == Forwarded::Kind::none) return;
    std::lock_guard lock(mirror_->mutex);
    keep(*mirror_, forwarded);
    flush_locked();
    // What the mirror holds goes with the start over; the rest behind it.
    if (missed_ && forwarded.kind != Forwarded::Kind::bug && forwarded.kind != Forwarded::Kind::terminal) return;
    if (forwarded.kind == Forwarded::Kind::terminal) {
      send_locked({frame_type::terminal_output, std::string(as_text(forwarded.terminal)), false, 0});
      return;
    }
    for (std::size_t i = 0; i < forwarded.texts.size(); ++i) {
      const bool line = forwarded.kind == Forwarded::Kind::log && mirrored(forwarded.lines[i]);
      send_locked({frame_type::control, std::move(forwarded.texts[i]), line, mirror_->clears});
    }
  }

  void flush() {
    if (!waiting()) return;
    std::lock_guard lock(mirror_->mutex);
    flush_locked();
  }

  // Fallen behind the bus: what it missed of the session's state is lost,
  // so its guests' state starts over from what the mirror holds.
  void fell_behind(std::uint64_t missed) {
    std::lock_guard lock(mirror_->mutex);
    start_over_locked(fmt::format("fell behind the event bus by {} events", missed));
  }

 private:
  // A frame's content, sealed only when it is queued: under the epoch key
  // of then, which the guests let in meanwhile hold (the host may have
  // registered again and started a new epoch while it was held back).
  struct Frame {
    std::uint8_t type = frame_type::control;
    std::string plaintext;
    // A line of the mirror's, from before its `clears`-th clear.
    bool line = false;
    std::uint64_t clears = 0;
  };

  OutboundQueue::Put queue(const Frame& frame) {
    std::vector<WsMessage> one;
    one.push_back(WsMessage::bytes(as_text(seal_epoch_frame(keys_->epoch(), frame.type, as_bytes(frame.plaintext)))));
    return outbound_->try_send_all(one);
  }

  void send_locked(Frame frame) {
    // A closed queue drops it: the share is ending, and nothing reaches its
    // guests any more.
    if (held_.empty() && queue(frame) != OutboundQueue::Put::full) return;
    held_bytes_ += frame.plaintext.size();
    if (frame.line) ++mirror_->held_back;
    held_.push_back(std::move(frame));
    if (held_.size() > kHeldStateFrames || held_bytes_ > kHeldStateBytes) {
      start_over_locked("found no room in the queue for more than it holds back");
    }
  }

  void flush_locked() {
    if (missed_) {
      std::vector<WsMessage> messages;
      const auto epoch = keys_->epoch();
      for (const auto& text : state_snapshot(*mirror_)) messages.push_back(control_frame(epoch, text));
      const auto put = outbound_->try_send_all(messages);
      if (put == OutboundQueue::Put::full) return;
      missed_ = false;
      if (put == OutboundQueue::Put::queued) {
        log()->info("The guests of session {} are sent its state again", session_id_);
      }
    }
    while (!held_.empty()) {
      const auto& frame = held_.front();
      if (queue(frame) == OutboundQueue::Put::full) return;
      if (frame.line && frame.clears == mirror_->clears && mirror_->held_back > 0) --mirror_->held_back;
      held_bytes_ -= frame.plaintext.size();
      held_.pop_front();
    }
  }

  void start_over_locked(std::string_view why) {
    if (!missed_) {
      log()->warn("Share forwarder for session {} {}; its guests' state starts over once there is room",
                  session_id_, why);
    }
    held_.clear();
    held_bytes_ = 0;
    mirror_->held_back = 0;
    missed_ = true;
  }

  const std::string session_id_;
  const std::shared_ptr<HostShareKeys> keys_;
  const std::shared_ptr<OutboundQueue> outbound_;
  const std::shared_ptr<ShareStateMirror> mirror_;
  std::deque<Frame> held_;
  std::size_t held_bytes_ = 0;
  bool missed_ = false;
};

}  // namespace

std::vector<std::string> state_snapshot(const ShareStateMirror& mirror) {
  std::vector<std::string> texts;
  texts.push_back(records::to_json(LogSnapshotEvent{"LogSnapshot", {}}));
  const std::size_t shown = mirror.lines.size() - std::min(mirror.held_back, mirror.lines.size());
  for (std::size_t i = 0; i < shown; ++i) texts.push_back(value_event_json({"LogAppend", "line", mirror.lines[i].line}));
  for (const auto* last : {&mirror.state, &mirror.metadata, &mirror.excavator}) {
    if (*last) texts.push_back(**last);
  }
  return texts;
}

std::vector<Bytes> forwarded_frames(const EpochKey& key, std::string_view session_id, std::string_view event,
                                    std::string_view payload_text) {
  auto forwarded = forwarded_event(session_id, event, payload_text);
  if (forwarded.kind == Forwarded::Kind::terminal) {
    return {seal_epoch_frame(key, frame_type::terminal_output, forwarded.terminal)};
  }
  std::vector<Bytes> frames;
  for (const auto& text : forwarded.texts) frames.push_back(control(key, text));
  return frames;
}

void run_share_state_forwarder(events::EventReceiver receiver, std::string session_id,
                               std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
                               std::shared_ptr<ShareStateMirror> mirror, const std::stop_token& stop) {
  // While frames wait for room, the queue is looked at this often.
  constexpr auto kRoomPoll = std::chrono::milliseconds(50);
  StateFrames frames(std::move(session_id), std::move(keys), std::move(outbound), std::move(mirror));
  while (!stop.stop_requested()) {
    frames.flush();
    auto received = receiver.recv_for(frames.waiting() ? kRoomPoll : std::chrono::milliseconds(200));
    if (received.kind() == events::Received::Kind::empty) continue;
    if (received.is_lagged()) {
      frames.fell_behind(received.missed());
      continue;
    }
    // The bus is closed.
    if (!received.is_event()) return;
    const auto& entry = received.event();
    frames.forward(entry.event, entry.payload);
  }
}

namespace {

// One terminal stream as the forwarder follows it: where the bytes the guests
// have been sent end (from its first read on, which starts where the reader
// was attached), and whether a frame of it found no room in the queue, so
// that the guests' view of it is to start over.
struct FollowedStream {
  std::shared_ptr<events::TerminalStream> stream;
  std::shared_ptr<events::TerminalReader> reader;
  std::optional<std::uint64_t> sent_to;
  bool behind = false;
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

// Queues the stream's frames, waiting a while for room; false when they
// found none (the relay is away or slow) and were dropped: the guests' view
// of the stream is then to start over once there is room. A closed queue
// drops them too, and nothing is to be repaired; the forwarder goes on reading.
bool send_frames(std::vector<WsMessage> messages, OutboundQueue& outbound, const std::stop_token& stop) {
  return outbound.send_all_for(std::move(messages), kTerminalRoomWait, stop) || outbound.closed() ||
         stop.stop_requested();
}

void fall_behind(FollowedStream& followed, std::string_view why) {
  if (!followed.behind) {
    log()->warn("Share of terminal {} {}; its guests' view starts over", followed.stream->terminal_id(), why);
  }
  followed.behind = true;
}

// Starts the guests' view of the stream over from its tail; what that tail
// holds already is not sent again.
void start_over(FollowedStream& followed, const HostShareKeys& keys, OutboundQueue& outbound,
                const std::stop_token& stop) {
  const auto tail = followed.stream->tail(kResyncTailBytes);
  if (!send_frames(resync_messages(keys.epoch(), tail), outbound, stop)) return;
  followed.behind = false;
  std::uint64_t& sent_to = *followed.sent_to;
  sent_to = std::max(sent_to, tail.end);
}

// Sends one read of the stream on: past a hole (the writer ran a ring past
// this reader while the relay was away or slow) or output that found no
// room, the guests' view starts over from the stream's tail first.
void forward_read(FollowedStream& followed, const events::TerminalRead& read, const HostShareKeys& keys,
                  OutboundQueue& outbound, const std::stop_token& stop) {
  if (!followed.sent_to) followed.sent_to = read.offset;
  if (read.offset > *followed.sent_to) {
    fall_behind(followed, fmt::format("missed {} bytes of output", read.offset - *followed.sent_to));
  }
  if (followed.behind) {
    start_over(followed, keys, outbound, stop);
    if (followed.behind) return;
  }
  std::uint64_t& sent_to = *followed.sent_to;
  const std::uint64_t read_end = read.offset + read.bytes.size();
  if (read_end > sent_to) {
    const auto skip = static_cast<std::size_t>(sent_to > read.offset ? sent_to - read.offset : 0);
    const std::string_view fresh = std::string_view(read.bytes).substr(skip);
    std::vector<WsMessage> frame;
    frame.push_back(WsMessage::bytes(
        as_text(seal_epoch_frame(keys.epoch(), frame_type::terminal_output, as_bytes(fresh)))));
    if (!send_frames(std::move(frame), outbound, stop)) fall_behind(followed, "finds no room for its output");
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
      if (!read) {
        // Nothing new, but the guests' view waits to start over.
        if (entry->behind && entry->sent_to) start_over(*entry, *keys, *outbound, stop);
        continue;
      }
      took = true;
      forward_read(*entry, *read, *keys, *outbound, stop);
      if (read->exit_payload) {
        if (entry->behind) start_over(*entry, *keys, *outbound, stop);
        // The end goes whatever the queue holds, behind the last output: it
        // is small, and nothing of the stream comes after it.
        (void)outbound->push_past_bound(control_frame(keys->epoch(), records::to_json(UnitEvent{"PtyExit"})));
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

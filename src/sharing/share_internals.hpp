#pragma once
// The registries of SharingService and the task bodies behind them; private
// to the sharing module.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/event_bus.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_queue.hpp"
#include "sharing/sharing_service.hpp"
#include "text/utf8.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::sharing {

// A guest keeps at most this many bytes of the host's log lines and history
// lines (as JSON); a line larger than that alone is not kept.
inline constexpr std::size_t kGuestKeptLineBytes = 4 * 1024 * 1024;

// A guest's name as the host lists it, and as a guest sends it: at most 256
// bytes. Every guest is sent the list of names at each change, so no guest's
// name may make it any size.
inline std::string bounded_display_name(std::string_view name) {
  constexpr std::size_t kDisplayNameBytes = 256;
  return std::string(name.substr(0, text::utf8_piece_size(name, kDisplayNameBytes)));
}

// A guest's terminal input as the messages it goes to the host in, in
// order: pieces of at most 64 KiB, cut between characters (or bytes that
// are no UTF-8), so that no paste makes a message larger than the relay or
// the host take. Only the last piece says the input was submitted.
struct GuestInputPiece {
  std::uint8_t type = payload_type::counted_input;
  std::string_view bytes;
};
std::vector<GuestInputPiece> guest_input_pieces(std::string_view input, bool submitted);

// How long a command waits for room in a full queue: while the relay is away
// or stalls nothing makes room, and a command held longer holds a pool thread.
inline constexpr auto kCommandSendLimit = std::chrono::seconds(2);

// A thread that is asked to stop and joined when the handle goes.
class ShareTask {
 public:
  template <class F>
  explicit ShareTask(F body) : ended_(std::make_shared<Ended>()) {
    thread_ = std::jthread([body = std::move(body), ended = ended_](std::stop_token stop) mutable {
      body(stop);
      std::lock_guard lock(ended->mutex);
      ended->done = true;
      ended->cv.notify_all();
    });
  }
  ShareTask(const ShareTask&) = delete;
  ShareTask& operator=(const ShareTask&) = delete;
  ~ShareTask() { stop_and_join(); }
  void request_stop() { thread_.request_stop(); }
  // Whether the body ended by itself within `limit`; false at once from the
  // task's own thread, whose body cannot end while it waits.
  bool wait_for_end(std::chrono::milliseconds limit) {
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    std::unique_lock lock(ended_->mutex);
    return ended_->cv.wait_for(lock, limit, [&] { return ended_->done; });
  }
  // From the task's own thread (its body ends the share it belongs to) the
  // thread is let go instead: it ends once its body returns.
  void stop_and_join() {
    thread_.request_stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Ended> ended_;
  std::jthread thread_;
};

// How long after a kick a hello sealed under the invite before it is still
// taken from a guest the relay let in with that invite: it may have been on
// its way, and its guest has no other invite to say it again with.
inline constexpr std::chrono::milliseconds kInviteGraceAfterKick{30000};
// A guest says hello as soon as the relay lets it in: a hello on its way at
// a kick is one of a guest the relay reported joined at most this long
// before it. A connection kept silent for longer (the kicked guest may have
// opened more than one with its link) is not let in under the invite the
// kick replaced.
inline constexpr std::chrono::milliseconds kHelloOnItsWayBeforeKick{10000};

// The keys of one share, as the host holds them. The invite (its token and
// what derives from it) lets a guest in; it changes with a kick, so that the
// kicked guest's copy no longer does. The epoch key seals what goes to every
// guest the host lists; it changes whenever one leaves the list. Every change
// of either is made under the registry's lock, so none overtakes another.
class HostShareKeys {
 public:
  struct Invite {
    InviteToken token{};
    ShareKeyPtr key;
    std::string token_hash;
  };
  using Clock = std::chrono::steady_clock;
  // A relay's report that a guest joined, as the relay loop keeps it: the
  // invite the relay let the guest in with, and when the host heard of it.
  struct RelayJoin {
    ShareKeyPtr invite;
    Clock::time_point reported_at{};
  };
  // `clock` is what the share's waits after a kick are measured by: the
  // steady clock unless a test gives another.
  explicit HostShareKeys(const InviteToken& token, std::function<Clock::time_point()> clock = {})
      : invite_(invite_of(token)), epoch_{1, random_share_key()}, clock_(std::move(clock)) {}
  [[nodiscard]] Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  [[nodiscard]] Invite invite() const {
    std::lock_guard lock(mutex_);
    return invite_;
  }
  [[nodiscard]] EpochKey epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  [[nodiscard]] const ExchangeKeyPair& exchange() const { return exchange_; }
  // A new epoch in two steps, so that nothing is sealed under a key before
  // its grants are queued (the forwarders seal under epoch() as they go, and
  // a guest drops what it cannot open): the key of the next epoch, not in
  // use yet; then, once its grants are queued, its start. Frames sealed under
  // the epoch before meanwhile still open: a guest keeps two.
  [[nodiscard]] EpochKey prepare_epoch() const {
    std::lock_guard lock(mutex_);
    return {epoch_.epoch + 1, random_share_key()};
  }
  void commit_epoch(EpochKey next) {
    std::lock_guard lock(mutex_);
    epoch_ = std::move(next);
  }
  // A new epoch at once: for when no guest is listed to be sent it.
  void next_epoch() { commit_epoch(prepare_epoch()); }
  // A new invite, after a kick of `kicked_id` (with that exchange key).
  Invite next_invite(std::string kicked_id, std::optional<std::array<std::uint8_t, 32>> kicked_key) {
    std::lock_guard lock(mutex_);
    previous_ = invite_.key;
    kicked_at_ = now();
    kicked_ids_.insert(std::move(kicked_id));
    if (kicked_key) kicked_keys_.insert(*kicked_key);
    invite_ = invite_of(generate_invite_token());
    return invite_;
  }
  // The relay reported a guest joined on its connection registered under
  // `registered`: the guest holds that invite. Once a kick has replaced it
  // (the relay has not been registered under the new one yet) the join came
  // after the kick, and is filed under no invite: the one the kick replaced
  // lets in only hellos that were on their way at the kick.
  [[nodiscard]] RelayJoin join_reported(const ShareKeyPtr& registered) const {
    std::lock_guard lock(mutex_);
    return {registered == invite_.key ? registered : nullptr, now()};
  }
  // The invite key the last kick replaced, for a hello of a guest the relay
  // let in with it (`join`) at most kHelloOnItsWayBeforeKick before the kick,
  // until the kick's grace is over; null otherwise, and before any kick.
  [[nodiscard]] ShareKeyPtr invite_before_kick(const RelayJoin& join) const {
    std::lock_guard lock(mutex_);
    if (!previous_ || join.invite != previous_) return nullptr;
    if (now() >= kicked_at_ + kInviteGraceAfterKick) return nullptr;
    if (join.reported_at > kicked_at_ || kicked_at_ - join.reported_at > kHelloOnItsWayBeforeKick) return nullptr;
    return previous_;
  }
  // Whether a guest of that id or that exchange key was kicked: what it seals
  // under an invite from before its kick is not taken.
  [[nodiscard]] bool was_kicked(std::string_view guest_id, const std::array<std::uint8_t, 32>& exchange_key) const {
    std::lock_guard lock(mutex_);
    return kicked_ids_.contains(std::string(guest_id)) || kicked_keys_.contains(exchange_key);
  }

 private:
  static Invite invite_of(const InviteToken& token) {
    return {token, derive_share_session_key(token), relay_token_hash(token)};
  }
  mutable std::mutex mutex_;
  Invite invite_;
  EpochKey epoch_;
  ShareKeyPtr previous_;
  Clock::time_point kicked_at_{};
  // One of each per kick, which only the host makes.
  std::set<std::string> kicked_ids_;
  std::set<std::array<std::uint8_t, 32>> kicked_keys_;
  const ExchangeKeyPair exchange_;
  const std::function<Clock::time_point()> clock_;
};

struct SharingService::HostShare {
  std::string session_id;
  std::string invite_code;
  std::shared_ptr<HostShareKeys> keys;
  std::map<std::string, SharedGuest> guests;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<ShareTask> relay_task;
  std::vector<std::shared_ptr<ShareTask>> forwarder_tasks;
  bool visible = true;
};

struct SharingService::HostShares {
  mutable std::shared_mutex mutex;
  std::map<std::string, HostShare> entries;
  // Sessions whose share_session has passed its check and not yet finished:
  // a second call for one of them is refused, so no share is left orphaned.
  std::set<std::string> starting;
  // Those of them that were cancelled meanwhile (the session ended, or the
  // user stopped the share), with what share_session fails with: the share
  // is not put in.
  std::map<std::string, std::string> cancelled;
  // The relay connections of those that wait for the relay's answer: a
  // cancel drops it, so the wait ends at once.
  std::map<std::string, RelayConnectionPtr> registering;
  // Shares being ended by one of their own tasks, already out of `entries`:
  // the service waits for these ends before it goes.
  std::size_t ending = 0;
  std::condition_variable_any ended;
};

// A joined session's relay connection as its tasks and commands see it. The
// receive loop replaces it when it joins again after the relay went away,
// and with it the guest id the relay gives; a stop drops whatever is open or
// being opened, so nothing waits on it.
class GuestLink {
 public:
  GuestLink(RelayConnectionPtr connection, std::string guest_id)
      : connection_(std::move(connection)), guest_id_(std::move(guest_id)) {}
  [[nodiscard]] RelayConnectionPtr current() const {
    std::lock_guard lock(mutex_);
    return connection_;
  }
  [[nodiscard]] std::string guest_id() const {
    std::lock_guard lock(mutex_);
    return guest_id_;
  }
  [[nodiscard]] bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The connection being joined; false (and dropped) after a stop.
  bool begin(const RelayConnectionPtr& joining) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      joining->drop();
      return false;
    }
    joining_ = joining;
    return true;
  }
  // The joined connection takes the place of the old one; false after a stop.
  bool adopt(std::string guest_id) {
    RelayConnectionPtr old;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !joining_) return false;
      old = std::exchange(connection_, std::exchange(joining_, nullptr));
      guest_id_ = std::move(guest_id);
    }
    if (old) old->drop();
    return true;
  }
  // Drops the current connection (and one being joined).
  void lose() {
    RelayConnectionPtr old;
    RelayConnectionPtr joining;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(connection_, nullptr);
      joining = std::exchange(joining_, nullptr);
    }
    if (old) old->drop();
    if (joining) joining->drop();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    lose();
  }

 private:
  mutable std::mutex mutex_;
  RelayConnectionPtr connection_;
  RelayConnectionPtr joining_;
  std::string guest_id_;
  bool stopped_ = false;
};

// The host's terminal output of a joined session is held here until the
// guest's view takes it: output that arrives before the view listens (the
// scroll-back comes right after the join) is not lost. After the take it
// goes out as events.
struct GuestOutput {
  static constexpr std::size_t kHeldLimit = 4 * 1024 * 1024;
  std::mutex mutex;
  bool taken = false;
  std::string held;
};

// The keys of a joined session: the invite the guest holds (the host hands
// it a new one after a kick) and the epoch keys the host gave it, the newest
// first. The commands seal with the invite key; the receive loop changes it.
class GuestKeyring {
 public:
  explicit GuestKeyring(const InviteToken& token) : token_(token), invite_(derive_share_session_key(token)) {}
  [[nodiscard]] GuestKeys keys() const {
    std::lock_guard lock(mutex_);
    return {invite_, epochs_};
  }
  [[nodiscard]] ShareKeyPtr invite() const {
    std::lock_guard lock(mutex_);
    return invite_;
  }
  [[nodiscard]] const ExchangeKeyPair& exchange() const { return exchange_; }
  // The number of the next piece of input: above every one before it for
  // as long as the exchange key lasts, which the host knows this guest by.
  std::uint64_t next_input_count() {
    std::lock_guard lock(mutex_);
    return ++input_count_;
  }
  // The key this guest seals what it sends the host under (all but its
  // hello): the one its exchange key shares with the host's. Nothing until
  // the host has let it in.
  [[nodiscard]] ShareKeyPtr host_channel() const {
    std::lock_guard lock(mutex_);
    return host_channel_;
  }
  // The host's exchange key of a grant: the first one is kept for the life
  // of the joined session, and a grant under another one is not the host's
  // (false).
  bool pin_host(const std::array<std::uint8_t, 32>& host_key, ShareKeyPtr exchanged) {
    std::lock_guard lock(mutex_);
    if (host_key_) return *host_key_ == host_key;
    host_key_ = host_key;
    host_channel_ = std::move(exchanged);
    return true;
  }
  // The host's key of a new epoch and the invite that goes with it; true
  // when the invite is another than the one held.
  bool take_epoch(EpochKey key, const InviteToken& token) {
    std::lock_guard lock(mutex_);
    if (epochs_.size() > 1) epochs_.pop_back();
    epochs_.insert(epochs_.begin(), std::move(key));
    if (token == token_) return false;
    token_ = token;
    invite_ = derive_share_session_key(token);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  InviteToken token_;
  ShareKeyPtr invite_;
  std::vector<EpochKey> epochs_;
  const ExchangeKeyPair exchange_;
  std::optional<std::array<std::uint8_t, 32>> host_key_;
  ShareKeyPtr host_channel_;
  std::uint64_t input_count_ = 0;
};

struct SharingService::GuestShare {
  std::string local_id;
  std::string invite_code;
  std::shared_ptr<GuestKeyring> keys;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<GuestLink> link;
  std::shared_ptr<GuestOutput> output;
  std::shared_ptr<ShareTask> receive_task;
  std::shared_ptr<ShareTask> writer_task;
  // Held from numbering a command's input to queueing it: the host drops a
  // piece numbered below one it has taken, so none may overtake another.
  std::shared_ptr<std::mutex> input_order = std::make_shared<std::mutex>();
  struct Permission {
    mutable std::shared_mutex mutex;
    bool can_write = false;
  };
  std::shared_ptr<Permission> can_write;
  struct Cache {
    mutable std::shared_mutex mutex;
    GuestShareCache value;
  };
  std::shared_ptr<Cache> cache;
};

struct SharingService::GuestShares {
  mutable std::shared_mutex mutex;
  std::map<std::string, GuestShare> entries;
  // Joins that have started and are not in `entries` yet, by local id: the
  // relay connection once it is open (a cancel drops it, so the wait for the
  // relay's answer ends at once), and whether the join was cancelled (the
  // service is ending everything, for a sign-out or the program's end): such
  // a join is not put in.
  struct Joining {
    RelayConnectionPtr connection;
    bool cancelled = false;
  };
  std::map<std::string, Joining> joining;
};

// What a share's guests hold of the session besides its terminal, as the
// state forwarder sent it or holds it back to send: the newest lines of the
// session's log (each as a LogAppend carries it), and the last of its state,
// its metadata and its excavator's status (each the control message that
// carried it). A guest let in is sent it behind the scroll-back, and every
// guest is sent it again when the forwarder had to drop frames (the relay
// was away or slow for longer than it holds frames back, or it fell behind
// the event bus). Its mutex is held from a change to the queueing of what
// the change becomes, and while a guest let in is sent it, so that the guest
// gets each line once.
struct ShareStateMirror {
  // What a guest's log view shows at most; a line larger than the byte bound
  // alone is not kept.
  static constexpr std::size_t kLines = 2000;
  static constexpr std::size_t kBytes = 1024 * 1024;

  std::mutex mutex;
  struct Line {
    json::Value line;
    std::size_t bytes = 0;
  };
  std::deque<Line> lines;
  std::size_t line_bytes = 0;
  // How many of the newest lines the forwarder holds back still: they reach
  // the guests, a guest let in meanwhile too, when it queues them.
  std::size_t held_back = 0;
  // Counts the clears of the log: a line held back from before one is no
  // longer among `lines`.
  std::uint64_t clears = 0;
  std::optional<std::string> state;
  std::optional<std::string> metadata;
  std::optional<std::string> excavator;
};
// The control messages, in order, that give a guest the session's state as
// `mirror` holds it (under its mutex), without the lines held back: the log
// emptied, its lines appended one by one (as a guest of any version shows
// them), then the state, the metadata and the excavator's status.
std::vector<std::string> state_snapshot(const ShareStateMirror& mirror);

// Everything one share's relay loop holds for its life.
struct HostLoopContext {
  events::EventEmitter* events = nullptr;
  boost::asio::io_context* io = nullptr;
  SharingHooks hooks;
  SharingTimings timings;
  std::shared_ptr<SharingService::HostShares> hosts;
  std::string session_id;
  std::shared_ptr<HostShareKeys> keys;
  std::string relay_url;
  std::string invite_code;
  // The newest sign-in token at hand (see SharingHooks::fresh_token).
  std::string jwt;
  // Ends the share on the host as a stop ends it (the relay keeps refusing
  // its registration); called on the loop's own thread.
  std::function<void()> end_share;
  std::shared_ptr<Wakeup> wake;
  std::shared_ptr<OutboundQueue> outbound;
  // What a guest let in is sent of the session's state (nothing when null).
  std::shared_ptr<ShareStateMirror> mirror;
  // Replaced after a reconnection; a stop drops it, so nothing waits on it.
  std::mutex connection_mutex;
  RelayConnectionPtr connection;
  // The loop's own: the terminal took nothing of a guest's input within the
  // wait, and is not waited for again until it takes some.
  bool input_stalled = false;
  // The loop's own too: per guest id, the exchange key of the guest that
  // said hello under it and the number of the last piece of input taken from
  // it. It outlives the guest's listing: a guest listed again with the same
  // key (after the host registered again) is not sent its earlier input once
  // more; another key under that id is another guest, and starts over.
  // With it the key that guest's exchange key shares with the host's: what
  // it sends (all but its hello) opens under it alone.
  // With them the nonces of the write requests taken from that guest, the
  // newest last: the relay can send a request again, but a guest that asks
  // anew seals its request under a new nonce.
  static constexpr std::size_t kWriteRequestsKept = 8;
  using Nonce = std::array<std::uint8_t, kNonceBytes>;
  struct InputSeen {
    std::array<std::uint8_t, 32> exchange_key{};
    std::uint64_t last = 0;
    ShareKeyPtr channel;
    std::deque<Nonce> write_requests;
  };
  std::map<std::string, InputSeen> input_seen;
  // The loop's own too: what was taken from guests no longer in input_seen
  // (they left, or another exchange key said hello under their id), per
  // exchange key, the oldest first, for at most kInputMarksKept keys (the
  // oldest is dropped; nobody is refused for it). A guest let in again with
  // one of these keys, whether it joins again or the relay sends its old
  // hello again, starts from its mark: nothing taken before is taken again.
  static constexpr std::size_t kInputMarksKept = 4096;
  struct InputMark {
    std::array<std::uint8_t, 32> exchange_key{};
    std::uint64_t last = 0;
    std::deque<Nonce> write_requests;
  };
  std::deque<InputMark> kept_input_marks;
  // The loop's own too: the invite key the connection was registered under,
  // and per guest id the relay reported joined, the invite key of the
  // registration it was reported on (so the invite the relay let it in
  // with) and when (HostShareKeys::join_reported), for at most
  // kRelayJoinsKept ids. A hello under the invite a kick replaced is taken
  // only from a guest the relay let in with that one shortly before the
  // kick: one that joins later (the kicked guest, past a relay that lets
  // anyone in), or that joined long before and kept silent (the kicked
  // guest's spare connection), is not let in by the host.
  ShareKeyPtr registered_invite;
  static constexpr std::size_t kRelayJoinsKept = 1024;
  std::map<std::string, HostShareKeys::RelayJoin> relay_joined;
  // The loop's own too: hellos of guests not listed yet that wait to be let
  // in while the queue holds much past its bound (the scroll-backs of guests
  // let in before them), oldest first; one per guest id, and at most
  // kWaitingHellos of them, the oldest dropped (see admit_waiting_guests).
  // With each the invite key it was sealed under: the guest holds that one,
  // also when a kick has changed the invite since, and its grant is sealed
  // under it.
  static constexpr std::size_t kWaitingHellos = 32;
  struct WaitingHello {
    std::string guest_id;
    GuestHello hello;
    ShareKeyPtr sealing;
  };
  std::deque<WaitingHello> waiting_hellos;
};

void run_share_host_relay_loop(HostLoopContext& loop, const std::stop_token& stop);
// Lets in the waiting guests, oldest first, for as long as the queue holds
// less than kAdmissionBacklog past its bound: each one let in is sent the
// scroll-back, and a holder of the invite that joins and says hello over and
// over must not make the host queue copies of it without end.
inline constexpr std::size_t kAdmissionBacklog = 8 * 1024 * 1024;
void admit_waiting_guests(HostLoopContext& loop);
void handle_share_relay_message(HostLoopContext& loop, std::string_view text);
void handle_share_guest_frame(HostLoopContext& loop, std::span<const std::uint8_t> message,
                              const std::stop_token& stop);

// The forwarders of a share: state events from the bus, and the session's
// terminal output, sealed for the guests. Neither ends the share: a relay
// that is away or slow, or a bus that ran past the state forwarder, makes
// them drop frames and start their guests' view over once there is room
// (the state from `mirror`, the terminal from its stream's newest output).
// The state forwarder never waits for room: the bus does not wait for it.
void run_share_state_forwarder(events::EventReceiver receiver, std::string session_id,
                               std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
                               std::shared_ptr<ShareStateMirror> mirror, const std::stop_token& stop);
void run_share_terminal_forwarder(events::EventEmitter& events, std::string session_id,
                                  std::shared_ptr<HostShareKeys> keys, std::shared_ptr<OutboundQueue> outbound,
                                  const std::stop_token& stop);
// How many frames, and how many bytes of them, the state forwarder holds
// back while the queue is full; past either it drops them and starts its
// guests' state over once there is room.
inline constexpr std::size_t kHeldStateFrames = OutboundQueue::kCapacity;
inline constexpr std::size_t kHeldStateBytes = 4 * 1024 * 1024;
// The frames one bus event becomes, in order, when it belongs to the session
// and is forwarded (a long log line goes in pieces).
std::vector<Bytes> forwarded_frames(const EpochKey& key, std::string_view session_id, std::string_view event,
                                    std::string_view payload);

// The guest's tasks.
struct GuestLoopContext {
  events::EventEmitter* events = nullptr;
  boost::asio::io_context* io = nullptr;
  SharingTimings timings;
  std::string local_id;
  // The receive loop's own copy; the link holds the one the commands use.
  std::string guest_id;
  std::shared_ptr<GuestKeyring> keys;
  std::shared_ptr<GuestLink> link;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<GuestOutput> output;
  std::shared_ptr<SharingService::GuestShare::Permission> can_write;
  std::shared_ptr<SharingService::GuestShare::Cache> cache;
  // What joining again sends (the invite may change meanwhile).
  std::string relay_url;
  std::string invite_code;
  std::string display_name;
  // The newest sign-in token at hand, and where a fresh one comes from.
  std::string jwt;
  std::function<Result<std::string>()> fresh_token;
  // What the relay lets the invite held in with.
  std::string join_token;
  // Until the host lets this guest in (its epoch key arrives); once past it
  // the guest is told it cannot read the session, and says hello again.
  std::optional<std::chrono::steady_clock::time_point> admit_by;
  // The wait that ends at `admit_by`, and whether the guest was told since
  // its first hello.
  std::chrono::milliseconds admission_round{0};
  bool told_unreadable = false;
};
void run_share_guest_receive_loop(GuestLoopContext& loop, const std::stop_token& stop);
void forward_share_guest_frame(std::shared_ptr<GuestLink> link, std::shared_ptr<OutboundQueue> outbound,
                               std::shared_ptr<Wakeup> wake, const std::stop_token& stop);
// True when the message ends the share for this guest (the host ended it or
// kicked this guest): the loop then does not join again when the relay lets go.
bool handle_host_control_message(GuestLoopContext& loop, std::string_view text);

// The sign-in token a registration or a join again sends: a fresh one from
// `fresh_token` when it gives one (kept in `newest`), else `newest`; nothing
// when `fresh_token` says no one is signed in (a user_message failure), and
// `newest` is then forgotten: the account that made the share is gone.
std::optional<std::string> current_sign_in_token(const std::function<Result<std::string>()>& fresh_token,
                                                 std::string& newest);
// As current_sign_in_token; an empty token when no one is signed in.
std::string sign_in_token(const std::function<Result<std::string>()>& fresh_token, std::string& newest);

// The relay's text answer to a registration or a join, read as JSON: no
// answer, a closed connection, an error, a frame that is not text or text
// that is not JSON each fail in words ("no answer to <awaited>").
Result<json::Value> relay_json_answer(const std::optional<RelayInput>& answer, std::string_view awaited);

std::vector<SharedGuestInfo> presence_list(const SharingService::HostShare& share);
WsMessage control_frame(const EpochKey& key, const std::string& json_text);
// A control message for one guest, in a frame directed to it under `key`.
WsMessage directed_control_frame(const ShareKey& key, const std::string& guest_id, std::string_view json_text);
WsMessage presence_frame(const EpochKey& key, const std::vector<SharedGuestInfo>& guests);
// What gives one guest the current epoch key and invite: sealed to the
// guest's exchange key, in a frame directed to it under the invite key it
// holds (`sealing`). Nothing for a guest whose exchange key is not one.
std::optional<WsMessage> key_epoch_frame(const HostShareKeys& keys, const ShareKey& sealing, const SharedGuest& guest,
                                         const EpochKey& epoch, const InviteToken& invite);
// Terminal content for one guest to replay (its scroll-back, a keyframe), as
// directed frames of payload type 2 under `key`, in order, each of at most
// kReplayPieceBytes of it cut between characters: the guest writes them one
// after the other into its view, as the one piece they are. A relay write is
// bounded per message, and the relay loop reads its guests between them, so
// no upload is given the whole history to take at once.
inline constexpr std::size_t kReplayPieceBytes = 256 * 1024;
std::vector<WsMessage> replay_frames(const ShareKey& key, const std::string& guest_id, std::string_view content);

// The relay loop registers the share again, keeping its guests, when it
// takes this from the queue (a kick changed the invite). It is never sent.
inline WsMessage register_again_marker() { return WsMessage::text(std::string()); }
inline bool is_register_again_marker(const WsMessage& message) { return !message.binary && message.data.empty(); }

}  // namespace quaverlin::sharing

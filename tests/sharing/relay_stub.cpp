#include "sharing/relay_stub.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "boost_net/net_headers.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "records/record.hpp"
#include "sharing/share_crypto.hpp"
#include "sharing/share_frames.hpp"
#include "web_remote/tls_identity.hpp"

namespace quaverlin::sharing::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

struct Peer;

// A room is created by a host's registration and outlives the connections in it. The hash is the
// one the host sent; a guest's token is hashed and compared with it. The peers are weak, so each
// use must lock them and cope with one that has gone.
struct Room {
  std::string token_hash;
  std::weak_ptr<Peer> host;
  std::map<std::string, std::weak_ptr<Peer>> guests;
};

}  // namespace

// The io thread's handlers hold peers, and peers point back at the state
// without owning it, so nothing keeps itself alive.
struct RelayStub::State {
  net::io_context io;
  // Keeps io.run() from returning while nothing is pending, as before the first accept or between
  // a stop and the next start.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<net::ssl::context> tls;
  std::filesystem::path ca;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Zero until the first start, which lets the system pick a free port; kept from then on.
  unsigned short port = 0;
  std::thread thread;

  // Touched on the io thread only, except the captured values (under mutex).
  std::map<std::string, Room> rooms;
  std::vector<std::weak_ptr<Peer>> peers;
  std::uint64_t next_guest = 1;
  bool ping_first = false;
  bool hold_guest_frames = false;
  // Counts down by one for each guest frame thrown away, whichever guest sent it.
  std::size_t drop_guest_frames = 0;
  bool keep_kicked = false;
  bool admit_any = false;
  bool hold_registrations = false;
  bool refuse_registrations = false;
  bool stall_guests = false;
  bool stall_hosts = false;
  std::string only_jwt;
  // Guest ids the relay puts another id in front of: a guest's frames go to
  // the host as if from that one.
  std::map<std::string, std::string> relabelled;
  // Guests' frames held back: the room and the framed bytes.
  std::vector<std::pair<std::string, std::string>> held;
  // Hosts waiting for the answer to their registration, and their token hashes.
  std::vector<std::pair<std::weak_ptr<Peer>, std::string>> held_registrations;
  bool hold_joins = false;
  // Guests waiting for the answer to their join, and the join's text.
  std::vector<std::pair<std::weak_ptr<Peer>, std::string>> held_joins;
  // Guests no longer read.
  std::vector<std::shared_ptr<Peer>> stalled;

  // Guards the values below, which the io thread writes and test threads read.
  mutable std::mutex mutex;
  std::string capture;
  std::size_t joins = 0;
  std::size_t registrations = 0;
  std::vector<std::string> host_texts;
  // How many joins wait for their answer now, on connections still open.
  std::size_t joins_held = 0;
  std::condition_variable join_held;

  // Keeps payloads as they are after TLS and websocket framing are removed. A forwarded message is
  // recorded once when it arrives and once more for each peer it is queued to, so one host frame
  // sent to three guests appears four times.
  void record(std::string_view data) {
    std::lock_guard lock(mutex);
    capture.append(data);
    capture.push_back('\n');
  }
  void accept();
};

namespace {

// One connection, used on the io thread only. It is kept alive by the handlers of its pending
// operations, so when an operation fails and starts no other, the last reference goes and the
// socket closes with it.
struct Peer : std::enable_shared_from_this<Peer> {
  Peer(RelayStub::State* s, tcp::socket socket) : state(s), ws(std::move(socket), *state->tls) {}

  RelayStub::State* state;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::string room;
  // Set once, by the first Register or Join that is taken, and never changed after; a refused one
  // leaves it at none, so the same connection may try again.
  enum class Role { none, host, guest } role = Role::none;
  std::string guest_id;
  std::string display_name;
  enum class Out { text, binary, ping };
  std::deque<std::pair<Out, std::string>> writes;
  bool writing = false;
  bool closing_after_write = false;
  bool going_away = false;
  bool gone = false;
  // Its join waits for the answer.
  bool join_held = false;

  // Chains the TLS handshake, the HTTP upgrade request, the websocket accept and the first read.
  // An error before the first read simply ends the chain, since the peer is in no room yet and
  // nobody has to be told.
  void start() {
    ws.next_layer().async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      http::async_read(self->ws.next_layer(), self->buffer, self->request,
                       [self](beast::error_code ec2, std::size_t) {
                         if (ec2) return;
                         const std::string target(self->request.target());
                         const auto at = target.find("room=");
                         // The room is the rest of the target as it stands, still percent-encoded:
                         // "/ws?room=ABCD-2345" gives "ABCD-2345". Host and guest meet only if
                         // both send the same spelling.
                         if (at != std::string::npos) self->room = target.substr(at + 5);
                         self->ws.async_accept(self->request, [self](beast::error_code ec3) {
                           if (!ec3) self->read();
                         });
                       });
    });
  }

  // Queues the message and returns; nothing here completes at once, so callers may send while they
  // walk a room's guests. What is sent to a lost peer is neither queued nor recorded.
  void send(bool binary, std::string data) {
    if (gone) return;
    state->record(data);
    writes.emplace_back(binary ? Out::binary : Out::text, std::move(data));
    write_next();
  }
  void ping() {
    if (gone) return;
    writes.emplace_back(Out::ping, std::string());
    write_next();
  }

  // Starts the front entry unless a write is already under way, because a websocket stream takes
  // one write at a time. The completion handler calls back here, which empties the queue in order.
  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    // Serves both kinds of completion: a ping reports only an error, so the byte count has a
    // default. The front entry is removed here and not earlier, because the write reads straight
    // from its string; appending to a deque leaves that string in place.
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->writing = false;
      self->writes.pop_front();
      if (ec) return self->lost();
      // A close that was asked for waits until the queue is empty, so the peer first gets what was
      // queued for it, such as the message that it was kicked.
      if (self->writes.empty() && self->closing_after_write) return self->drop();
      if (self->writes.empty() && self->going_away) return self->close_going_away();
      self->write_next();
    };
    if (writes.front().first == Out::ping) {
      ws.async_ping({}, [done](beast::error_code ec) mutable { done(ec); });
      return;
    }
    // The text or binary mode belongs to the stream, not to the message, so it is set just before
    // each write.
    ws.binary(writes.front().first == Out::binary);
    ws.async_write(net::buffer(writes.front().second), done);
  }

  // A close frame saying the relay goes away (to come back), after what is
  // being written; then the connection is dropped.
  void go_away() {
    going_away = true;
    if (!writing && writes.empty()) close_going_away();
  }
  void close_going_away() {
    if (gone) return;
    // Marks the stream as busy for good, so that anything sent during the close is queued but
    // never started.
    writing = true;
    ws.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  // Cuts the connection without a websocket close frame. Operations still pending finish with an
  // error and come to lost(), which by then does nothing.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    lost();
  }

  // Takes the peer out of the shared state. It may be reached from a failed read, a failed write
  // and drop(), so the flag lets only the first call act; otherwise the host would hear of one
  // leave several times.
  void lost() {
    if (gone) return;
    gone = true;
    if (join_held) {
      join_held = false;
      std::lock_guard lock(state->mutex);
      --state->joins_held;
      state->join_held.notify_all();
    }
    auto it = state->rooms.find(room);
    if (it == state->rooms.end()) return;
    // A host that registered again on a new connection has already taken the room's place, and the
    // end of its old connection must not clear the new one.
    if (role == Role::host && it->second.host.lock().get() == this) it->second.host.reset();
    if (role == Role::guest) {
      it->second.guests.erase(guest_id);
      if (auto host = it->second.host.lock()) {
        host->send(false, records::to_json(json::Value(json::Object{{"type", "GuestLeft"}, {"guest_id", guest_id}})));
      }
    }
  }

  // Reads one message, handles it fully, then reads the next, so the messages of one peer are
  // never handled out of order.
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->lost();
      std::string data = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      self->state->record(data);
      if (self->ws.got_binary()) self->on_binary(data);
      else self->on_text(data);
      if (self->gone) return;
      // Checked after the message is handled: with guests stalled, a Join is still answered, and
      // what the guest sends after it stays unread in the socket.
      if ((self->role == Role::guest && self->state->stall_guests) ||
          (self->role == Role::host && self->state->stall_hosts)) {
        // With no read pending no handler may be left to own the peer, so this list holds it by
        // shared pointer until reading resumes.
        self->state->stalled.push_back(self);
        return;
      }
      self->read();
    });
  }

  // Opens the room or takes it over. Registering again replaces the hash and the host but leaves
  // the guests in place. The count rises before the answer is queued, so a test may see it before
  // the host hears RegisterOk.
  void take_registration(const std::string& token_hash) {
    auto& r = state->rooms[room];
    r.token_hash = token_hash;
    r.host = weak_from_this();
    {
      std::lock_guard lock(state->mutex);
      ++state->registrations;
    }
    answer("RegisterOk");
  }

  void answer(std::string_view type, json::Object fields = {}) {
    // The ping goes into the same queue first, so the client meets a control frame while it waits
    // for its answer.
    if (state->ping_first) ping();
    json::Object out{{"type", std::string(type)}};
    for (auto& [k, v] : fields) out.insert_or_assign(k, v);
    send(false, records::to_json(json::Value(std::move(out))));
  }

  // Handles Register and Join while the peer has no role, and passes on a host's other texts. Text
  // that is not a JSON object with a string type is ignored, as is any text from a guest.
  void on_text(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json::Value* type = parsed->find("type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->as_string();
    auto field = [&](std::string_view key) {
      const json::Value* v = parsed->find(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    // An empty only_jwt accepts any sign-in token.
    const bool token_refused = (t == "Register" || t == "Join") && !state->only_jwt.empty() &&
                               field("jwt") != state->only_jwt;
    if (role == Role::none && token_refused) {
      answer("Error", json::Object{{"message", "Invalid sign-in token"}});
      return;
    }
    if (role == Role::none && t == "Register") {
      if (state->refuse_registrations) {
        answer("Error", json::Object{{"message", "Registration refused"}});
        return;
      }
      // The role is taken before the registration may be held, so a host still waiting for its
      // answer counts in connected_hosts() and cannot register twice.
      role = Role::host;
      if (state->hold_registrations) {
        state->held_registrations.emplace_back(weak_from_this(), field("token_hash"));
        return;
      }
      take_registration(field("token_hash"));
      return;
    }
    if (role == Role::none && t == "Join" && state->hold_joins) {
      // The text is kept whole and goes through on_text() again on release. The role stays none
      // until then, and reading goes on, so a guest that gives up is noticed and lost() lowers the
      // count.
      state->held_joins.emplace_back(weak_from_this(), text);
      join_held = true;
      std::lock_guard lock(state->mutex);
      ++state->joins_held;
      state->join_held.notify_all();
      return;
    }
    if (role == Role::none && t == "Join") {
      auto it = state->rooms.find(room);
      auto decoded = decode_hex(field("token"));
      // The token comes as hex and is hashed as bytes, so text that is not hex never matches.
      // admit_any waives this check alone: the room must still exist and have a connected host.
      const bool valid = decoded && it != state->rooms.end() && sha256_hex(*decoded) == it->second.token_hash;
      if (it == state->rooms.end() || (!valid && !state->admit_any)) {
        answer("Error", json::Object{{"message", "Invalid invite"}});
        return;
      }
      // A room whose host has not registered again (after a restart) takes nobody.
      if (!it->second.host.lock()) {
        answer("Error", json::Object{{"message", "The host is not connected"}});
        return;
      }
      role = Role::guest;
      // Ids run g1, g2 and so on across all rooms, and a restart does not begin them again, so an
      // id never means two guests.
      guest_id = "g" + std::to_string(state->next_guest++);
      display_name = field("display_name");
      it->second.guests[guest_id] = weak_from_this();
      {
        std::lock_guard lock(state->mutex);
        ++state->joins;
      }
      json::Object info{{"host_display_name", "Host"}, {"can_write", false}, {"guest_id", guest_id}};
      answer("JoinOk", json::Object{{"session_info", json::Value(std::move(info))}});
      // The host is told before this guest's next message is read, so GuestJoined is queued ahead
      // of any frame from it.
      if (auto host = it->second.host.lock()) {
        host->send(false, records::to_json(json::Value(
                              json::Object{{"type", "GuestJoined"}, {"guest_id", guest_id}, {"display_name", display_name}})));
      }
      return;
    }
    if (role == Role::host) {
      {
        std::lock_guard lock(state->mutex);
        state->host_texts.push_back(text);
      }
      auto& r = state->rooms[room];
      // Stays empty for other messages, and an empty string equals no guest id.
      const std::string kicked = t == "GuestKicked" ? field("guest_id") : std::string();
      for (auto& [id, weak] : r.guests) {
        auto guest = weak.lock();
        if (!guest) continue;
        guest->send(false, text);
        // Only marked here: dropping the guest now would erase it from the map this loop walks.
        // The write just started completes in a later handler, so the mark is in time.
        if (id == kicked && !state->keep_kicked) guest->closing_after_write = true;
      }
    }
  }

  void on_binary(const std::string& data) {
    auto it = state->rooms.find(room);
    if (it == state->rooms.end() || data.empty()) return;
    if (role == Role::guest) {
      const auto label = state->relabelled.find(guest_id);
      const auto framed =
          prefix_guest_id(label == state->relabelled.end() ? guest_id : label->second, as_bytes(data));
      // Dropping comes before holding, so a dropped frame is not released later.
      if (state->drop_guest_frames > 0) {
        --state->drop_guest_frames;
        return;
      }
      if (state->hold_guest_frames) {
        // Held by room name and not by host, so on release it goes to the host the room has then.
        state->held.emplace_back(room, std::string(as_text(framed)));
        return;
      }
      if (auto host = it->second.host.lock()) host->send(true, std::string(as_text(framed)));
      return;
    }
    if (role != Role::host) return;
    const auto first = static_cast<std::uint8_t>(data[0]);
    // A directed frame is the type byte, a guest id and the sealed part. Only the sealed part
    // reaches that guest; a frame for a guest not in the room goes nowhere. Other frames go to
    // every guest unchanged.
    if (first == frame_type::directed) {
      auto frame = split_guest_frame(as_bytes(std::string_view(data).substr(1)));
      if (!frame) return;
      auto guest = it->second.guests.find(frame->guest_id);
      if (guest == it->second.guests.end()) return;
      if (auto peer = guest->second.lock()) peer->send(true, std::string(as_text(frame->sealed)));
      return;
    }
    for (auto& [id, weak] : it->second.guests) {
      if (auto guest = weak.lock()) guest->send(true, data);
    }
  }
};

}  // namespace

void RelayStub::State::accept() {
  acceptor->async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in stop() ends the pending accept with an error, which ends this chain;
    // start() begins a new one.
    if (ec) return;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto peer = std::make_shared<Peer>(self, std::move(socket));
    self->peers.push_back(peer);
    peer->start();
    self->accept();
  });
}

RelayStub::RelayStub(const std::filesystem::path& data_dir) : state_(std::make_shared<State>()) {
  auto tls = web_remote::make_web_remote_tls(data_dir);
  // Thrown before the thread is started, since destroying a running std::thread would end the
  // program.
  if (!tls) throw std::runtime_error(tls.error().display());
  state_->tls = tls->context;
  state_->ca = data_dir / "ca" / "quaverlin-ca.crt";
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
  start();
}

RelayStub::~RelayStub() {
  // The io thread uses the state through a plain pointer, so connections are closed first and the
  // thread is joined before the state can go.
  stop();
  state_->work.reset();
  net::post(state_->io, [state = state_.get()] {
    state->rooms.clear();
    state->stalled.clear();
    state->io.stop();
  });
  state_->thread.join();
}

// Waits until the socket listens, so url() is valid on return. Binding to the stored port brings a
// restarted relay back where clients look for it; reuse_address allows that while old connections
// linger.
void RelayStub::start() {
  std::promise<void> ready;
  net::post(state_->io, [&, state = state_.get()] {
    state->acceptor = std::make_unique<tcp::acceptor>(state->io);
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), state->port);
    state->acceptor->open(at.protocol());
    state->acceptor->set_option(net::socket_base::reuse_address(true));
    state->acceptor->bind(at);
    state->acceptor->listen();
    state->port = state->acceptor->local_endpoint().port();
    state->accept();
    ready.set_value();
  });
  ready.get_future().get();
}

void RelayStub::stop(Stop how) {
  std::promise<void> done;
  net::post(state_->io, [&, how, state = state_.get()] {
    if (state->acceptor) {
      beast::error_code ignored;
      state->acceptor->close(ignored);
    }
    for (auto& weak : state->peers) {
      auto peer = weak.lock();
      if (!peer) continue;
      if (how == Stop::going_away) peer->go_away();
      else peer->drop();
    }
    state->peers.clear();
    // Only the guests are forgotten. Rooms keep their token hashes, and the switches keep their
    // settings.
    for (auto& [code, room] : state->rooms) room.guests.clear();
    done.set_value();
  });
  done.get_future().get();
}

namespace {

// Runs a change between two handlers and returns once it is done, so messages handled afterwards
// see it. Waiting also keeps the captured references valid. Calling it on the io thread would
// block forever, as the posted change could not run.
void set_on_io(RelayStub::State& state, const std::function<void(RelayStub::State&)>& change) {
  std::promise<void> done;
  net::post(state.io, [&] {
    change(state);
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace

void RelayStub::ping_before_answers(bool on) {
  set_on_io(*state_, [on](State& state) { state.ping_first = on; });
}

void RelayStub::hold_guest_frames(bool on) {
  set_on_io(*state_, [on](State& state) {
    state.hold_guest_frames = on;
    if (on) return;
    // Released in the order they came, and ahead of any frame read later. Frames whose room has no
    // connected host are lost.
    for (auto& [room, framed] : std::exchange(state.held, {})) {
      auto it = state.rooms.find(room);
      if (it == state.rooms.end()) continue;
      if (auto host = it->second.host.lock()) host->send(true, framed);
    }
  });
}

void RelayStub::drop_guest_frames(std::size_t count) {
  set_on_io(*state_, [count](State& state) { state.drop_guest_frames = count; });
}

void RelayStub::relabel_guest(const std::string& guest_id, const std::string& as) {
  set_on_io(*state_, [guest_id, as](State& state) { state.relabelled.insert_or_assign(guest_id, as); });
}

void RelayStub::keep_kicked_guests(bool on) {
  set_on_io(*state_, [on](State& state) { state.keep_kicked = on; });
}

void RelayStub::admit_any_token(bool on) {
  set_on_io(*state_, [on](State& state) { state.admit_any = on; });
}

void RelayStub::hold_registrations(bool on) {
  set_on_io(*state_, [on](State& state) {
    state.hold_registrations = on;
    if (on) return;
    // A host may have closed while it waited; registering it then would give the room a host that
    // is gone.
    for (auto& [weak, token_hash] : std::exchange(state.held_registrations, {})) {
      auto host = weak.lock();
      if (host && !host->gone) host->take_registration(token_hash);
    }
  });
}

void RelayStub::hold_joins(bool on) {
  set_on_io(*state_, [on](State& state) {
    state.hold_joins = on;
    if (on) return;
    {
      std::lock_guard lock(state.mutex);
      state.joins_held = 0;
    }
    for (auto& [weak, text] : std::exchange(state.held_joins, {})) {
      auto guest = weak.lock();
      if (!guest || guest->gone) continue;
      // The count was already set to zero, so the mark must go too, or a later lost() would take
      // one off again. The switch is off by now, so the replayed join is not held a second time.
      guest->join_held = false;
      guest->on_text(text);
    }
  });
}

// True as soon as one join is waiting, false if none is when the limit passes.
bool RelayStub::wait_for_held_join(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->join_held.wait_for(lock, limit, [&] { return state_->joins_held > 0; });
}

bool RelayStub::wait_for_held_joins_gone(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->join_held.wait_for(lock, limit, [&] { return state_->joins_held == 0; });
}

void RelayStub::refuse_registrations(bool on) {
  set_on_io(*state_, [on](State& state) { state.refuse_registrations = on; });
}

void RelayStub::accept_only_jwt(const std::string& jwt) {
  set_on_io(*state_, [jwt](State& state) { state.only_jwt = jwt; });
}

void RelayStub::stall_guests(bool on) {
  set_on_io(*state_, [on](State& state) {
    state.stall_guests = on;
    if (on) return;
    for (auto& guest : std::exchange(state.stalled, {})) {
      // Each parked peer starts its read loop again; one lost meanwhile is let go with the list.
      if (!guest->gone) guest->read();
    }
  });
}

void RelayStub::stall_hosts(bool on) {
  set_on_io(*state_, [on](State& state) {
    state.stall_hosts = on;
    if (on) return;
    for (auto& peer : std::exchange(state.stalled, {})) {
      if (!peer->gone) peer->read();
    }
  });
}

std::size_t RelayStub::connected_hosts() const {
  std::size_t count = 0;
  set_on_io(*state_, [&count](State& state) {
    for (const auto& weak : state.peers) {
      auto peer = weak.lock();
      if (peer && !peer->gone && peer->role == Peer::Role::host) ++count;
    }
  });
  return count;
}

// Guests stay connected and are told nothing, and the rooms remain for the hosts to register in
// again.
void RelayStub::drop_hosts() {
  set_on_io(*state_, [](State& state) {
    for (auto& [code, room] : state.rooms) {
      if (auto host = room.host.lock()) host->drop();
    }
  });
}

// Tells the host of a leave that did not happen: the guest stays connected and in the room, and
// its frames still go to the host.
void RelayStub::report_left(const std::string& guest_id) {
  set_on_io(*state_, [&guest_id](State& state) {
    for (auto& [code, room] : state.rooms) {
      auto host = room.host.lock();
      if (!host || !room.guests.contains(guest_id)) continue;
      host->send(false, records::to_json(json::Value(json::Object{{"type", "GuestLeft"}, {"guest_id", guest_id}})));
    }
  });
}

std::string RelayStub::url() const { return "wss://localhost:" + std::to_string(state_->port) + "/ws"; }
std::filesystem::path RelayStub::ca_file() const { return state_->ca; }

std::string RelayStub::capture() const {
  std::lock_guard lock(state_->mutex);
  return state_->capture;
}
std::size_t RelayStub::joins() const {
  std::lock_guard lock(state_->mutex);
  return state_->joins;
}
std::size_t RelayStub::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}
std::vector<std::string> RelayStub::texts_from_hosts() const {
  std::lock_guard lock(state_->mutex);
  return state_->host_texts;
}

}  // namespace quaverlin::sharing::testing

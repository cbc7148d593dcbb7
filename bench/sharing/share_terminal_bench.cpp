// Terminal output through a share against the same output to a local
// web-remote client, in the same run on the same bytes: `cat` of 32 MiB
// (QUAVERLIN_SHARE_BURST_MIB sets another size) in a raw terminal of the
// terminal manager, read
//  - by a websocket client of the web remote to its "pty:exit:" (the
//    reference), and
//  - by a guest of the session's share, through a local relay over TLS,
//    opening every sealed frame, to the host's PtyExit message.
// Every byte is counted on both roads.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/terminal_payload.hpp"

#include "app/app_state.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "runtime/runtime.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/relay_stub.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_messages.hpp"
#include "sharing/sharing_service.hpp"
#include "sharing_commands/sharing_commands.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One folder serves the payload file, the relay stub and the certificate path set in main, so all
// three must ask for it here.
quaverlin::testing::TempDir& scratch() {
  return quaverlin::bench::kept_fixture<quaverlin::testing::TempDir>();
}

// strtol gives 0 for text without a leading number, so unset, non-numeric, zero and negative
// values all fall back to 32 MiB. A value of 8 gives 8 * 1024 * 1024 = 8,388,608 bytes.
std::size_t burst_bytes() {
  const char* mib = std::getenv("QUAVERLIN_SHARE_BURST_MIB");
  const long value = mib != nullptr ? std::strtol(mib, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 32) * 1024 * 1024;
}

// The static is filled on the first call, so the size is read from the environment once and both
// benchmarks print the same file.
const std::filesystem::path& payload_file() {
  static const std::filesystem::path path = [] {
    const auto file = scratch().path() / "payload.txt";
    bench_support::write_terminal_payload(file, burst_bytes());
    return file;
  }();
  return path;
}

// One application with its terminals, its web remote and its sharing.
struct Host {
  explicit Host(const std::string& relay_url) : runtime(runtime::RuntimeOptions{}), state(runtime) {
    terminals = std::make_shared<terminal::PtyManager>();
    terminals->set_app(&state.events());
    state.publish_terminals(terminals);
    sharing = state.publish_sharing(sharing_commands::make_sharing_service(state, relay_url, {}));
    web_remote::WebRemoteOptions options;
    // Port 0 lets the system pick a free port; clients read the real one back through
    // server->port().
    options.port = 0;
    options.bind_address = "127.0.0.1";
    options.credentials = {"bench", "bench-password"};
    options.commands = std::make_shared<commands::CommandTable>();
    options.assets = std::make_shared<web_remote::SortedWebAssets>(std::span<const web_remote::WebAsset>{});
    server = *web_remote::WebRemoteServer::start(state, std::move(options));
  }
  // Terminals and server are stopped while the runtime still runs; the runtime then gets up to 5
  // s, and only afterwards are the members destroyed.
  ~Host() {
    terminals->shutdown_all();
    server->stop();
    runtime.shutdown(std::chrono::seconds(5));
  }
  void spawn(const std::string& id) {
    terminal::PtySpawnRequest request;
    request.session_id = id;
    request.command = "/bin/sh";
    // Raw mode turns off the terminal's output processing, which would otherwise send each newline
    // as CR LF and make the byte count exceed the file size. It has to take effect before cat
    // writes its first byte.
    request.command_line = {"/bin/sh", {"-c", "stty raw -echo; cat " + payload_file().string()}, "/", {{"PATH", "/usr/bin:/bin"}}};
    request.agent_type = "shell";
    if (!terminals->spawn(request)) std::abort();
  }

  // The runtime is declared first because the state is constructed from it; members are destroyed
  // in reverse, so it also outlives everything below.
  runtime::Runtime runtime;
  app::AppState state;
  std::shared_ptr<terminal::PtyManager> terminals;
  std::shared_ptr<sharing::SharingService> sharing;
  std::shared_ptr<web_remote::WebRemoteServer> server;
};

sharing::testing::RelayStub& relay() {
  return bench::kept_fixture<sharing::testing::RelayStub>(
      [] { return std::make_unique<sharing::testing::RelayStub>(scratch().path()); });
}

// Building the host asks for the relay's URL, which brings the relay up first if nothing has used
// it yet.
Host& host() {
  return bench::kept_fixture<Host>([] { return std::make_unique<Host>(relay().url()); });
}

void BM_WebRemoteClient(benchmark::State& st) {
  // Asking for the size here also writes the payload, if it does not exist yet, before the timed
  // loop begins.
  const std::size_t size = std::filesystem::file_size(payload_file());
  int run = 0;
  for (auto _ : st) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), host().server->port()});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    ws.write(net::buffer(R"({"type":"auth","token":")" + host().server->ws_token() + "\"}"));
    beast::flat_buffer buffer;
    // One message is taken after signing in and before the terminal exists, so it never enters the
    // byte count.
    ws.read(buffer);
    const std::string id = "remote-" + std::to_string(++run);
    host().spawn(id);
    std::size_t got = 0;
    for (;;) {
      // Reads append to the buffer; without emptying it, earlier messages would be counted again
      // with the next one.
      buffer.consume(buffer.size());
      ws.read(buffer);
      const std::string frame = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
        // A binary frame is a 4-byte big-endian header length, the header, then the output. With
        // leading bytes 0, 0, 0, 20, a frame of 1,044 bytes adds 1,044 - 4 - 20 = 1,020.
        const std::size_t header = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
        got += frame.size() - 4 - header;
      } else if (frame.find("\"pty:exit:" + id + "\"") != std::string::npos) {
        // The closing quote in the searched text keeps "remote-1" from matching "remote-10". This
        // leaves only the read loop; the count is checked below.
        break;
      }
    }
    (void)host().terminals->kill(id);
    if (got != size) {
      st.SkipWithError("the web-remote client did not receive every byte");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(size) * st.iterations());
}

// One share, one guest and one burst: empty when every byte arrived, else what went wrong.
std::string share_burst(const std::string& id) {
  using namespace sharing;
  const std::size_t size = std::filesystem::file_size(payload_file());
  auto invite = host().sharing->share_session(id, "bench-jwt");
  if (!invite) return invite.error().display();
  InviteToken token{};
  const auto raw = decode_hex(invite->invite_token).value();
  std::copy(raw.begin(), raw.end(), token.begin());
  // The guest starts with just the key derived from the invite token; the epoch list stays empty
  // until a grant is opened.
  GuestKeys keys{derive_share_session_key(token), {}};
  const ExchangeKeyPair pair;
  auto guest = RelayConnection::open(host().runtime.io(), relay_room_url(relay().url(), invite->invite_code));
  if (!guest) return guest.error();
  const auto join = records::to_json(RelayJoin{"Join", invite->invite_code, relay_join_token(token), "bench", "j"});
  if (!(*guest)->send(WsMessage::text(join))) return "the join could not be sent";
  auto answer = (*guest)->next();
  // A missing answer becomes a parse error, so the null check below covers no answer, invalid JSON
  // and an answer without session_info.
  auto joined = answer ? json::parse(answer->data) : std::unexpected(json::ParseError{});
  const json::Value* info = joined ? joined->find("session_info") : nullptr;
  if (info == nullptr) return "the relay refused the join";
  const std::string guest_id = info->find("guest_id")->as_string();
  // The host lets the guest in on its hello, with the epoch key.
  const auto hello = records::to_json(GuestHello{"Hello", "bench", lower_hex(pair.public_key())});
  // The sealed plaintext is one type byte followed by the JSON.
  Bytes plaintext{payload_type::control};
  plaintext.insert(plaintext.end(), hello.begin(), hello.end());
  // The hello is sealed with the invite key, the only one held at this point, and bound to the
  // guest id the relay assigned.
  if (!(*guest)->send(WsMessage::bytes(as_text(seal_guest_payload(*keys.invite, guest_id, plaintext))))) {
    return "the hello could not be sent";
  }
  std::string outcome;
  std::size_t got = 0;
  bool spawned = false;
  for (;;) {
    auto input = (*guest)->next();
    if (!input || input->kind != RelayInput::Kind::binary) {
      outcome = "the relay ended the guest's connection";
      break;
    }
    auto delivery = read_guest_delivery(keys, guest_id, as_bytes(input->data));
    // A directed control message is tried as a key grant, opened with the private half of the pair
    // whose public key went out in the hello. Its epoch replaces the list; a message that does not
    // open is passed over.
    if (delivery.kind == GuestDelivery::Kind::control && delivery.under == GuestDelivery::Under::directed) {
      if (auto grant = open_key_grant(pair, guest_id, as_text(delivery.content))) keys.epochs = {grant->epoch};
      continue;
    }
    // Starting the terminal only now means the guest is present for the first byte; a burst begun
    // earlier could be partly missed and fail the count.
    if (!spawned) {
      // The host has the guest once its presence frame arrives.
      if (delivery.kind == GuestDelivery::Kind::control) {
        spawned = true;
        host().spawn(id);
      }
      continue;
    }
    if (delivery.kind == GuestDelivery::Kind::terminal && delivery.frame == frame_type::terminal_output) {
      // This is the size after opening, without sealing overhead, so it compares directly with the
      // file size.
      got += delivery.content.size();
    } else if (delivery.kind == GuestDelivery::Kind::control &&
               std::string_view(as_text(delivery.content)).find("PtyExit") != std::string_view::npos) {
      if (got != size) outcome = "the guest received " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
      break;
    }
  }
  (*guest)->drop();
  (void)host().sharing->revoke_share(id);
  (void)host().terminals->kill(id);
  return outcome;
}

void BM_ShareGuest(benchmark::State& st) {
  const std::size_t size = std::filesystem::file_size(payload_file());
  int run = 0;
  for (auto _ : st) {
    // Each iteration shares a new session id, "shared-1", "shared-2" and so on, and an empty
    // string means success.
    if (auto failed = share_burst("shared-" + std::to_string(++run)); !failed.empty()) {
      st.SkipWithError(failed.c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(size) * st.iterations());
}

// Much of the work happens in other threads and in the shell process, so wall time is measured
// instead of this thread's CPU time.
BENCHMARK(BM_WebRemoteClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ShareGuest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  using namespace quaverlin::bench;
  // The local relay's authority, trusted before any connection is made.
  ::setenv("SSL_CERT_FILE", (scratch().path() / "ca" / "quaverlin-ca.crt").c_str(), 1);
  (void)relay();
  RatioReporter reporter;
  // The names must match the registered benchmarks. The share's time is the numerator: 600 ms
  // against 300 ms would be a ratio of 2.
  reporter.ratio("BM_ShareGuest", "BM_WebRemoteClient", "share guest / web-remote client (time for the same terminal output)");
  return run_benchmarks(argc, argv, reporter);
}

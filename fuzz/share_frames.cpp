// The openers of a share's messages on any bytes, with fixed keys: what a
// guest makes of a binary message from the relay, a guest frame as the host
// receives it, the relay's JSON answers, the relay address and the invite
// token's hex. The input is a guest id, then the message (or the plaintext
// sealed below). They never crash; a message sealed with the key opens to
// its plaintext in exactly one reading, and one the key did not seal (any
// raw input) is never taken for terminal bytes or a control message.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/share_crypto.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_messages.hpp"
#include "text/utf8.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::sharing;

ShareKeyPtr fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed ^ (i * 7));
  return std::make_shared<const ShareKey>(bytes);
}

// The invite key and the key of one epoch, as a guest the host let in holds them.
const GuestKeys& guest_keys() {
  static const GuestKeys keys{fixed_key(0x5a), {EpochKey{3, fixed_key(0xa5)}}};
  return keys;
}

bool same(const Bytes& bytes, std::span<const std::uint8_t> plaintext) {
  return std::equal(bytes.begin(), bytes.end(), plaintext.begin(), plaintext.end());
}

void read_relay_text(std::string_view text) {
  (void)is_request_write(text);
  (void)read_hello(text);
  auto parsed = json::parse(text);
  if (!parsed) return;
  const auto type = message_type(*parsed);
  (void)text_member(*parsed, "message", "Unknown error");
  (void)text_member(*parsed, "guest_id", "");
  if (type && *type == "JoinOk") {
    if (const auto* info = parsed->find("session_info")) (void)records::from_value<SessionInfo>(*info);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts({reinterpret_cast<const char*>(data), size}, 2);
  const std::string guest_id = text::lossy_utf8(parts[0]);
  const std::span<const std::uint8_t> message = as_bytes(parts[1]);
  const GuestKeys& keys = guest_keys();
  const ShareKey& key = *keys.invite;
  const EpochKey& epoch = keys.epochs.front();

  // Raw bytes: nothing the keys did not seal opens.
  const auto raw = read_guest_delivery(keys, guest_id, message);
  fuzz::check(raw.kind == GuestDelivery::Kind::unreadable_typed || raw.kind == GuestDelivery::Kind::ignored,
              "an unsealed message is never delivered");
  if (auto frame = split_guest_frame(message)) {
    fuzz::check(text::is_valid_utf8(frame->guest_id), "a guest id is read as UTF-8");
    fuzz::check(!open_guest_payload(key, frame->guest_id, frame->sealed), "an unsealed guest payload never opens");
  }
  read_relay_text(parts[1]);
  if (auto address = secure_websocket::parse_wss_url(parts[1])) {
    fuzz::check(!address->host.empty() && !address->port.empty() && address->target.starts_with('/'),
                "a relay address has a host, a port and a target");
  }
  if (auto token = decode_hex(parts[1])) fuzz::check(token->size() * 2 == parts[1].size(), "hex is two digits a byte");

  // The same bytes sealed: each opens to itself in the reading it was made for.
  for (const std::uint8_t type : {frame_type::terminal_output, frame_type::terminal_replay, frame_type::control}) {
    const auto typed = read_guest_delivery(keys, guest_id, seal_epoch_frame(epoch, type, message));
    fuzz::check(typed.frame == type, "a typed frame keeps its type");
    if (type != frame_type::control) {
      fuzz::check(typed.kind == GuestDelivery::Kind::terminal && same(typed.content, message),
                  "a terminal frame opens to its bytes");
    } else if (text::is_valid_utf8(parts[1])) {
      fuzz::check(typed.kind == GuestDelivery::Kind::control && same(typed.content, message),
                  "a control frame opens to its text");
      read_relay_text(as_text(typed.content));
    } else {
      fuzz::check(typed.kind == GuestDelivery::Kind::unreadable_typed, "a control frame must be UTF-8");
    }
    // Under the invite key only control messages open, and say so.
    const auto invited = read_guest_delivery(keys, guest_id, seal_typed_frame(key, type, message));
    fuzz::check(invited.kind != GuestDelivery::Kind::terminal, "the invite key seals no terminal output");
    fuzz::check(invited.kind != GuestDelivery::Kind::control || invited.under == GuestDelivery::Under::invite,
                "a control message under the invite key is marked so");
  }
  const auto sealed = seal_guest_payload(key, guest_id, message);
  const auto framed = prefix_guest_id(guest_id, sealed);
  const auto frame = split_guest_frame(framed);
  fuzz::check(frame.has_value() && frame->guest_id == guest_id, "a guest frame names its guest");
  const auto opened = open_guest_payload(key, frame->guest_id, frame->sealed);
  fuzz::check(opened.has_value() && same(*opened, message), "a guest payload opens to its bytes");
  fuzz::check(!open_guest_payload(key, guest_id + "x", sealed), "a guest payload opens for its own guest only");
  return 0;
}

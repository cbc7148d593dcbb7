/*
 * Builds and opens the frames of a share by joining sealed payloads to clear heads and to contexts
 * that name the direction and the type, epoch or guest. Each sealing function has an opener that
 * rebuilds the same context, so a payload presented in another role fails to decrypt. A guest gets
 * its keys through open_key_grant, and read_guest_delivery then tries the keys it is given on an
 * incoming message. For the way back, counted_input_payload lays out the plaintext,
 * seal_guest_payload seals it, and split_guest_frame parts the guest id from the sealed bytes.
 */
#include "sharing/share_frames.hpp"

#include "json/parse.hpp"
#include "records/record.hpp"
#include "sharing/share_messages.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sharing {
namespace {

// The associated data of each kind of sealed part.
constexpr std::uint8_t kToAllGuests = 'A';
// The letter is the first byte of a context and differs for each kind. A guest's own sealed input
// therefore cannot come back to it as a directed payload, even under the same key and guest id.
constexpr std::uint8_t kToOneGuest = 'D';
constexpr std::uint8_t kFromGuest = 'G';
constexpr std::uint8_t kToEpoch = 'E';
constexpr std::uint8_t kGrant = 'K';

Bytes typed_context(std::uint8_t type) { return Bytes{kToAllGuests, type}; }

// The epoch is written high byte first at a fixed width, so the type always sits at index 5: epoch
// 258 gives 'E', 0, 0, 1, 2, type.
Bytes epoch_context(std::uint32_t epoch, std::uint8_t type) {
  return Bytes{kToEpoch, static_cast<std::uint8_t>(epoch >> 24), static_cast<std::uint8_t>(epoch >> 16),
               static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), type};
}

// The id needs no length, being the last and only variable part.
Bytes guest_context(std::uint8_t direction, std::string_view guest_id) {
  Bytes context{direction};
  const auto id = as_bytes(guest_id);
  context.insert(context.end(), id.begin(), id.end());
  return context;
}

// Four bytes, high byte first, as split_guest_frame reads them: 8 becomes 0, 0, 0, 8. The length
// must fit in 32 bits.
void put_length(Bytes& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// The type travels in clear and is also authenticated, so the opener can take it from the frame
// while a changed type makes opening fail.
Bytes seal_typed_frame(const ShareKey& key, std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  Bytes frame{type};
  const auto sealed = seal_payload(key, typed_context(type), plaintext);
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// The epoch number is authenticated but not written to the frame, so a receiver has to find the
// fitting key by trying those it holds.
Bytes seal_epoch_frame(const EpochKey& key, std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  Bytes frame{type};
  const auto sealed = seal_payload(*key.key, epoch_context(key.epoch, type), plaintext);
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

std::expected<Bytes, std::string> open_epoch_frame(const EpochKey& key, std::span<const std::uint8_t> frame) {
  // Must come before frame[0] is read. A frame with fewer than 28 bytes after its type gets the
  // same error from open_payload.
  if (frame.empty()) return std::unexpected(std::string("Encrypted blob too short"));
  return open_payload(*key.key, epoch_context(key.epoch, frame[0]), frame.subspan(1));
}

std::expected<Bytes, std::string> open_typed_frame(const ShareKey& key, std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::unexpected(std::string("Encrypted blob too short"));
  return open_payload(key, typed_context(frame[0]), frame.subspan(1));
}

// The head is the type, a four-byte length and the id, so with an 8-byte id the sealed part starts
// at index 13. open_directed_payload takes that sealed part alone, without the head.
Bytes seal_directed_frame(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext) {
  Bytes frame{frame_type::directed};
  put_length(frame, guest_id.size());
  const auto id = as_bytes(guest_id);
  frame.insert(frame.end(), id.begin(), id.end());
  const auto sealed = seal_payload(key, guest_context(kToOneGuest, guest_id), plaintext);
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

std::expected<Bytes, std::string> open_directed_payload(const ShareKey& key, std::string_view guest_id,
                                                        std::span<const std::uint8_t> sealed) {
  return open_payload(key, guest_context(kToOneGuest, guest_id), sealed);
}

// Returns bare sealed bytes without a head; open_key_grant expects them as hex in the `sealed`
// field of a JSON message.
Bytes seal_grant(const ShareKey& exchanged, std::string_view guest_id, std::span<const std::uint8_t> plaintext) {
  return seal_payload(exchanged, guest_context(kGrant, guest_id), plaintext);
}

std::expected<Bytes, std::string> open_grant(const ShareKey& exchanged, std::string_view guest_id,
                                             std::span<const std::uint8_t> sealed) {
  return open_payload(exchanged, guest_context(kGrant, guest_id), sealed);
}

namespace {

// Insists on the exact size: 32 bytes need 64 digits, and anything shorter, longer or not hex
// gives nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_bytes(std::string_view text) {
  auto decoded = decode_hex(text);
  if (!decoded || decoded->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace

// Unwraps two layers. The outer JSON holds the host's public key and a sealed blob; the exchange
// with `pair` gives the key to that blob, and the JSON inside holds the epoch, its key and the
// invite token. A failure at any step gives nullopt with no hint of which one.
std::optional<KeyGrant> open_key_grant(const ExchangeKeyPair& pair, std::string_view guest_id,
                                       std::string_view message_json) {
  auto message = json::parse(message_json);
  if (!message) return std::nullopt;
  auto wrapped = records::from_value<KeyEpochMessage>(*message);
  if (!wrapped) return std::nullopt;
  auto host_key = hex_bytes<32>(wrapped->host_key);
  auto sealed = decode_hex(wrapped->sealed);
  if (!host_key || !sealed) return std::nullopt;
  auto exchanged = pair.shared_key(*host_key);
  if (!exchanged) return std::nullopt;
  auto opened = open_grant(**exchanged, guest_id, *sealed);
  if (!opened) return std::nullopt;
  auto grant_json = json::parse(as_text(*opened));
  if (!grant_json) return std::nullopt;
  auto grant = records::from_value<EpochGrant>(*grant_json);
  if (!grant) return std::nullopt;
  auto key = hex_bytes<32>(grant->key);
  auto invite = hex_bytes<32>(grant->invite_token);
  if (!key || !invite) return std::nullopt;
  // The host key and the exchanged key go out with the grant, so the caller need not repeat the
  // exchange. The move is last because open_grant above still needed that key.
  return KeyGrant{{grant->epoch, std::make_shared<const ShareKey>(*key)}, *invite, *host_key, std::move(*exchanged)};
}

// Adds no id in front; prefix_guest_id makes the form that split_guest_frame reads.
Bytes seal_guest_payload(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext) {
  return seal_payload(key, guest_context(kFromGuest, guest_id), plaintext);
}

std::expected<Bytes, std::string> open_guest_payload(const ShareKey& key, std::string_view guest_id,
                                                     std::span<const std::uint8_t> sealed) {
  return open_payload(key, guest_context(kFromGuest, guest_id), sealed);
}

Bytes counted_input_payload(std::uint8_t type, std::uint64_t count, std::string_view bytes) {
  Bytes out{type};
  // Writes the count high byte first in eight bytes. The shift is signed so that the loop can end
  // when it drops to -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<CountedInput> read_counted_input(std::span<const std::uint8_t> plaintext) {
  constexpr std::size_t kHead = 1 + 8;
  // Nine bytes are the least: type and count. Exactly nine is valid and means empty input.
  if (plaintext.size() < kHead) return std::nullopt;
  const std::uint8_t type = plaintext[0];
  if (type != payload_type::counted_input && type != payload_type::counted_input_submitted) return std::nullopt;
  std::uint64_t count = 0;
  for (std::size_t i = 1; i < kHead; ++i) count = (count << 8) | plaintext[i];
  return CountedInput{count, type == payload_type::counted_input_submitted, as_text(plaintext.subspan(kHead))};
}

std::optional<GuestFrame> split_guest_frame(std::span<const std::uint8_t> message) {
  if (message.size() < 4) return std::nullopt;
  // Held in 64 bits so that 4 + n cannot wrap, even for a claimed length of 0xffffffff. An 8-byte
  // id puts the sealed part at index 12.
  const std::uint64_t n = (std::uint64_t{message[0]} << 24) | (std::uint64_t{message[1]} << 16) |
                          (std::uint64_t{message[2]} << 8) | std::uint64_t{message[3]};
  if (message.size() < 4 + n) return std::nullopt;
  return GuestFrame{text::lossy_utf8(as_text(message.subspan(4, n))), message.subspan(4 + n)};
}

Bytes prefix_guest_id(std::string_view guest_id, std::span<const std::uint8_t> sealed) {
  Bytes out;
  put_length(out, guest_id.size());
  const auto id = as_bytes(guest_id);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

namespace {

// A typed frame under one of the guest's keys; the invite key opens only
// control messages.
std::expected<std::pair<Bytes, GuestDelivery::Under>, std::string> open_for_guest(
    const GuestKeys& keys, std::span<const std::uint8_t> message) {
  // Stands when the guest holds no key that applies to this message.
  std::string error = "Decryption failed";
  // The frame does not say which epoch sealed it, so keys are tried in order and the first whose
  // tag matches wins.
  for (const auto& epoch : keys.epochs) {
    auto opened = open_epoch_frame(epoch, message);
    if (opened) return std::pair{std::move(*opened), GuestDelivery::Under::epoch};
    error = opened.error();
  }
  // Reading message[0] relies on the caller having ruled out an empty message.
  if (message[0] == frame_type::control && keys.invite) {
    auto opened = open_typed_frame(*keys.invite, message);
    if (opened) return std::pair{std::move(*opened), GuestDelivery::Under::invite};
    // Once epoch keys are held, their error is the one reported and the invite attempt does not
    // replace it.
    if (keys.epochs.empty()) error = opened.error();
  }
  return std::unexpected(error);
}

}  // namespace

// Tries the message as a typed frame first, then as a bare directed payload. The kind keeps its
// initial value when nothing readable was found.
GuestDelivery read_guest_delivery(const GuestKeys& keys, std::string_view own_guest_id,
                                  std::span<const std::uint8_t> message) {
  GuestDelivery out;
  if (message.empty()) return out;
  const std::uint8_t first = message[0];
  // The first byte is only a hint. A bare directed payload begins with a random nonce, whose first
  // byte can equal a frame type, so a typed frame that fails to open still falls through to the
  // directed attempt.
  const bool typed = first == frame_type::terminal_output || first == frame_type::terminal_replay ||
                     first == frame_type::control;
  std::string typed_error;
  if (typed) {
    auto opened = open_for_guest(keys, message);
    if (opened) {
      out.frame = first;
      out.content = std::move(opened->first);
      out.under = opened->second;
      if (first == frame_type::control) {
        // Control content is text, so it is checked before anyone parses it. On failure the bytes
        // are dropped, while the frame type and the key used stay in the result.
        if (!text::is_valid_utf8(as_text(out.content))) {
          out.kind = GuestDelivery::Kind::unreadable_typed;
          out.error = "Invalid UTF-8 in decrypted control message";
          out.content.clear();
          return out;
        }
        out.kind = GuestDelivery::Kind::control;
      } else {
        out.kind = GuestDelivery::Kind::terminal;
      }
      return out;
    }
    typed_error = opened.error();
  }
  auto bare = keys.invite ? open_directed_payload(*keys.invite, own_guest_id, message)
                          : std::expected<Bytes, std::string>(std::unexpected(std::string("Decryption failed")));
  if (!bare) {
    // With both attempts failed, only a message that looked typed is reported, using the error of
    // the typed attempt.
    if (typed) {
      out.kind = GuestDelivery::Kind::unreadable_typed;
      out.frame = first;
      out.error = typed_error;
    }
    return out;
  }
  // Set before the content is examined, so even an empty or unknown payload shows that it opened
  // as directed.
  out.under = GuestDelivery::Under::directed;
  if (bare->empty()) return out;
  // Here the type is the first byte of the decrypted plaintext, not of the message, and is cut off
  // before the content is handed on.
  const std::uint8_t type = (*bare)[0];
  Bytes rest(bare->begin() + 1, bare->end());
  if (type == payload_type::terminal_output || type == payload_type::terminal_replay) {
    out.kind = GuestDelivery::Kind::terminal;
    out.content = std::move(rest);
  } else if (type == payload_type::control && text::is_valid_utf8(as_text(rest))) {
    out.kind = GuestDelivery::Kind::control;
    out.content = std::move(rest);
  }
  // An unknown type, or control text that is not valid UTF-8, arrives here with kind and content
  // untouched.
  return out;
}

}  // namespace quaverlin::sharing

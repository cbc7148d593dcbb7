#pragma once
// The binary messages of a share on the relay connection.
//
//   typed frame      type (1) | sealed          host to every guest
//   directed frame   3 | id length (u32 BE) | guest id | sealed
//                                              host to one guest; the relay
//                                              delivers the sealed part bare
//   guest frame      id length (u32 BE) | guest id | sealed
//                                              a guest's bare sealed payload
//                                              as the relay hands it to the host
//
// Each sealed part authenticates its context: a typed frame its direction and
// type, a directed payload and a guest's payload their direction and the guest
// id. So a guest that gets a message starting with 1, 2 or 4 tries the typed
// reading and then the bare one, and exactly one of them opens: a bare
// payload whose nonce happens to start with such a byte is never misread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_crypto.hpp"

namespace quaverlin::sharing {

namespace frame_type {
inline constexpr std::uint8_t terminal_output = 1;
inline constexpr std::uint8_t terminal_replay = 2;
inline constexpr std::uint8_t directed = 3;
inline constexpr std::uint8_t control = 4;
}  // namespace frame_type

namespace payload_type {
inline constexpr std::uint8_t terminal_input = 1;
inline constexpr std::uint8_t terminal_output = 1;
inline constexpr std::uint8_t terminal_replay = 2;
inline constexpr std::uint8_t control = 4;
inline constexpr std::uint8_t terminal_input_submitted = 6;
// A guest's input with its number (see counted_input_payload). The host takes
// input only so: the two above, without a number, it drops.
inline constexpr std::uint8_t counted_input = 7;
inline constexpr std::uint8_t counted_input_submitted = 8;
}  // namespace payload_type

// The key of one epoch: what the host seals for every guest it has let in.
// A new epoch starts whenever a guest leaves the host's list (a kick, a
// leave, a registration again), so that nobody the host does not list can
// read on.
struct EpochKey {
  std::uint32_t epoch = 0;
  ShareKeyPtr key;
};

// A typed frame under the epoch key: `type` then the sealed plaintext, the
// epoch bound into the associated data.
Bytes seal_epoch_frame(const EpochKey& key, std::uint8_t type, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_epoch_frame(const EpochKey& key, std::span<const std::uint8_t> frame);

// A typed frame under the invite key: only the host's call to say hello
// again ("Rekey") travels so, since any holder of the invite could seal one.
Bytes seal_typed_frame(const ShareKey& key, std::uint8_t type, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_typed_frame(const ShareKey& key, std::span<const std::uint8_t> frame);

// A directed frame for `guest_id` whose plaintext starts with its payload type.
Bytes seal_directed_frame(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext);
// The bare sealed part of a directed frame, as the guest named in it receives it.
std::expected<Bytes, std::string> open_directed_payload(const ShareKey& key, std::string_view guest_id,
                                                        std::span<const std::uint8_t> sealed);

// A grant of keys to one guest, sealed under the key the host's and that
// guest's exchange keys share.
Bytes seal_grant(const ShareKey& exchanged, std::string_view guest_id, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_grant(const ShareKey& exchanged, std::string_view guest_id,
                                             std::span<const std::uint8_t> sealed);

// The epoch key and invite in a host's "KeyEpoch" message, opened with the
// guest's exchange key pair; nothing when it is not one or does not open.
// With them the host's exchange key and the key the two pairs share, which
// seals what this guest alone sends the host.
struct KeyGrant {
  EpochKey epoch;
  InviteToken invite{};
  std::array<std::uint8_t, 32> host_key{};
  ShareKeyPtr exchanged;
};
std::optional<KeyGrant> open_key_grant(const ExchangeKeyPair& pair, std::string_view guest_id,
                                       std::string_view message_json);

// What a guest sends: its plaintext (payload type first), sealed bare. Its
// hello goes under the invite key (it is what lets a guest in); all else
// under the key its exchange key shares with the host's, so that the host
// knows which guest sent it whatever id the relay puts in front.
Bytes seal_guest_payload(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_guest_payload(const ShareKey& key, std::string_view guest_id,
                                                     std::span<const std::uint8_t> sealed);

// A piece of a guest's input as it is sealed for the host: its payload type
// (one of the counted ones), its number (8 bytes, big-endian) and the bytes.
// A guest numbers its pieces upwards and the host takes none whose number is
// not above the last it took from that guest, so a piece the relay sends
// again goes in once.
Bytes counted_input_payload(std::uint8_t type, std::uint64_t count, std::string_view bytes);
struct CountedInput {
  std::uint64_t count = 0;
  bool submitted = false;
  std::string_view bytes;  // into the plaintext read
};
// Nothing when the plaintext is not a counted piece of input.
std::optional<CountedInput> read_counted_input(std::span<const std::uint8_t> plaintext);

// A guest frame as the host receives it; nothing when it is too short for
// the length it announces. Invalid UTF-8 in the id becomes U+FFFD.
struct GuestFrame {
  std::string guest_id;
  std::span<const std::uint8_t> sealed;
};
std::optional<GuestFrame> split_guest_frame(std::span<const std::uint8_t> message);
// The relay's side of it: the id in front of a guest's bare payload.
Bytes prefix_guest_id(std::string_view guest_id, std::span<const std::uint8_t> sealed);

// The keys a guest opens with: the invite key and the epoch keys it was
// given, the newest first (a frame sealed just before a new epoch may still
// be on its way).
struct GuestKeys {
  ShareKeyPtr invite;
  std::vector<EpochKey> epochs;
};

// What a guest makes of one binary message from the relay.
struct GuestDelivery {
  enum class Kind { terminal, control, unreadable_typed, ignored };
  enum class Under { epoch, invite, directed };
  Kind kind = Kind::ignored;
  Under under = Under::epoch;  // which seal opened it
  Bytes content;      // terminal bytes, or the control message's JSON text
  std::string error;  // for unreadable_typed: the opening's error
  std::uint8_t frame = 0;
};
GuestDelivery read_guest_delivery(const GuestKeys& keys, std::string_view own_guest_id,
                                  std::span<const std::uint8_t> message);

}  // namespace quaverlin::sharing

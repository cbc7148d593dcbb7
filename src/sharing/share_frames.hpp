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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
}  // namespace payload_type

// A typed frame: `type` then the plaintext sealed for every guest.
Bytes seal_typed_frame(const ShareKey& key, std::uint8_t type, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_typed_frame(const ShareKey& key, std::span<const std::uint8_t> frame);

// A directed frame for `guest_id` whose plaintext starts with its payload type.
Bytes seal_directed_frame(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext);
// The bare sealed part of a directed frame, as the guest named in it receives it.
std::expected<Bytes, std::string> open_directed_payload(const ShareKey& key, std::string_view guest_id,
                                                        std::span<const std::uint8_t> sealed);

// What a guest sends: its plaintext (payload type first), sealed bare.
Bytes seal_guest_payload(const ShareKey& key, std::string_view guest_id, std::span<const std::uint8_t> plaintext);
std::expected<Bytes, std::string> open_guest_payload(const ShareKey& key, std::string_view guest_id,
                                                     std::span<const std::uint8_t> sealed);

// A guest frame as the host receives it; nothing when it is too short for
// the length it announces. Invalid UTF-8 in the id becomes U+FFFD.
struct GuestFrame {
  std::string guest_id;
  std::span<const std::uint8_t> sealed;
};
std::optional<GuestFrame> split_guest_frame(std::span<const std::uint8_t> message);
// The relay's side of it: the id in front of a guest's bare payload.
Bytes prefix_guest_id(std::string_view guest_id, std::span<const std::uint8_t> sealed);

// What a guest makes of one binary message from the relay.
struct GuestDelivery {
  enum class Kind { terminal, control, unreadable_typed, ignored };
  Kind kind = Kind::ignored;
  Bytes content;      // terminal bytes, or the control message's JSON text
  std::string error;  // for unreadable_typed: the opening's error
  std::uint8_t frame = 0;
};
GuestDelivery read_guest_delivery(const ShareKey& key, std::string_view own_guest_id,
                                  std::span<const std::uint8_t> message);

}  // namespace quaverlin::sharing

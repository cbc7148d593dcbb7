// Sealing and opening share payloads, the framings around them, invite codes
// and the values the relay is given.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sharing/share_crypto.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"
#include "sharing/share_messages.hpp"

namespace quaverlin::sharing {
namespace {

InviteToken token_of(std::uint8_t fill) {
  InviteToken t{};
  t.fill(fill);
  return t;
}

TEST(ShareCrypto, SealedPayloadsOpenOnlyUnchangedUnderTheirKeyAndContext) {
  const auto key = derive_share_session_key(token_of(7));
  const auto other = derive_share_session_key(token_of(8));
  const Bytes context{'A', 1};
  const auto plain = as_bytes("hello terminal");
  const auto sealed = seal_payload(*key, context, plain);
  EXPECT_EQ(sealed.size(), plain.size() + 28);
  EXPECT_EQ(open_payload(*key, context, sealed).value(), Bytes(plain.begin(), plain.end()));

  // A fresh nonce each time: two seals differ and both open.
  const auto again = seal_payload(*key, context, plain);
  EXPECT_NE(sealed, again);
  EXPECT_TRUE(open_payload(*key, context, again));

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(open_payload(*key, context, changed).error(), "Decryption failed") << "byte " << i;
  }
  EXPECT_EQ(open_payload(*other, context, sealed).error(), "Decryption failed");
  EXPECT_EQ(open_payload(*key, Bytes{'A', 4}, sealed).error(), "Decryption failed");
}

TEST(ShareCrypto, LengthLimitsOfSealedPayloads) {
  const auto key = derive_share_session_key(token_of(1));
  const auto empty = seal_payload(*key, {}, {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(open_payload(*key, {}, empty).value().empty());
  EXPECT_EQ(open_payload(*key, {}, std::span(empty).first(27)).error(), "Encrypted blob too short");
  EXPECT_EQ(open_payload(*key, {}, Bytes{}).error(), "Encrypted blob too short");
}

TEST(ShareCrypto, InviteCodesHaveTheirFormAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto code = generate_invite_code();
    ASSERT_EQ(code.size(), 9u);
    ASSERT_EQ(code[4], '-');
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k == 4) continue;
      ASSERT_NE(kInviteAlphabet.find(code[k]), std::string_view::npos) << code;
    }
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1990u);
}

TEST(ShareCrypto, TheRelayGetsNeitherTheTokenNorWhatTheKeyComesFrom) {
  const auto token = generate_invite_token();
  const std::string token_text = lower_hex(token);
  ASSERT_EQ(token_text.size(), 64u);
  const std::string join = relay_join_token(token);
  const std::string hash = relay_token_hash(token);
  EXPECT_NE(join, token_text);
  // The relay checks the guest's join token against the host's hash.
  EXPECT_EQ(sha256_hex(decode_hex(join).value()), hash);
  // Neither is the hash of the token, in either form.
  EXPECT_NE(hash, sha256_hex(token));
  EXPECT_NE(hash, sha256_hex(as_bytes(token_text)));
  // Nothing the relay sees opens a sealed payload.
  const auto key = derive_share_session_key(token);
  const auto sealed = seal_typed_frame(*key, frame_type::terminal_output, as_bytes("secret"));
  for (const auto& seen : {join, hash}) {
    InviteToken guess{};
    const auto bytes = decode_hex(seen).value();
    std::copy(bytes.begin(), bytes.end(), guess.begin());
    EXPECT_FALSE(open_typed_frame(*derive_share_session_key(guess), sealed));
  }
}

TEST(ShareCrypto, HexDecoding) {
  struct Case {
    std::string text;
    std::string error;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'A'), "", 32},
      {std::string(63, 'a'), "Odd number of digits", 0},
      {std::string(62, 'f'), "", 31},
      {"0g", "Invalid character 'g' at position 1", 0},
      {"zz00", "Invalid character 'z' at position 0", 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(decoded->size(), c.size);
    } else {
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
  // Upper and lower case give the same key.
  InviteToken upper{};
  const auto bytes = decode_hex(std::string(64, 'A')).value();
  std::copy(bytes.begin(), bytes.end(), upper.begin());
  const auto lower_bytes = decode_hex(std::string(64, 'a')).value();
  EXPECT_EQ(bytes, lower_bytes);
}

TEST(ShareFrames, FramesCarryTheirTypeAndDirectionInTheSeal) {
  const auto key = derive_share_session_key(token_of(3));
  const auto typed = seal_typed_frame(*key, frame_type::control, as_bytes("{}"));
  EXPECT_EQ(typed[0], frame_type::control);
  EXPECT_EQ(typed.size(), 2u + 29u);
  EXPECT_TRUE(open_typed_frame(*key, typed));
  auto retyped = typed;
  retyped[0] = frame_type::terminal_output;
  EXPECT_EQ(open_typed_frame(*key, retyped).error(), "Decryption failed");

  // A directed frame: 3, the id length big-endian, the id, then the seal,
  // which only the named guest opens.
  Bytes keyframe{payload_type::terminal_replay};
  keyframe.insert(keyframe.end(), 100, 'x');
  const auto directed = seal_directed_frame(*key, "guest", keyframe);
  EXPECT_EQ(directed.size(), 139u);
  EXPECT_EQ(Bytes(directed.begin(), directed.begin() + 5), (Bytes{3, 0, 0, 0, 5}));
  const auto bare = std::span(directed).subspan(10);
  EXPECT_TRUE(open_directed_payload(*key, "guest", bare));
  EXPECT_FALSE(open_directed_payload(*key, "other", bare));
  EXPECT_FALSE(open_guest_payload(*key, "guest", bare));

  // A guest's input cannot be passed off as another guest's.
  const auto input = seal_guest_payload(*key, "g1", Bytes{payload_type::terminal_input, 'l', 's'});
  const auto from_g1 = prefix_guest_id("g1", input);
  auto frame = split_guest_frame(from_g1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->guest_id, "g1");
  EXPECT_TRUE(open_guest_payload(*key, frame->guest_id, frame->sealed));
  const auto from_g2 = prefix_guest_id("g2", input);
  auto forged = split_guest_frame(from_g2);
  EXPECT_FALSE(open_guest_payload(*key, forged->guest_id, forged->sealed));
}

TEST(ShareFrames, ShortGuestFramesAreIgnored) {
  EXPECT_FALSE(split_guest_frame(Bytes{0, 0, 0}));
  Bytes announces_ten{0, 0, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_FALSE(split_guest_frame(announces_ten));
  auto empty_id = split_guest_frame(Bytes{0, 0, 0, 0, 9});
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->guest_id, "");
  EXPECT_EQ(empty_id->sealed.size(), 1u);
  auto lossy = split_guest_frame(Bytes{0, 0, 0, 1, 0xff});
  EXPECT_EQ(lossy->guest_id, "\xef\xbf\xbd");
}

// A guest tells a typed frame from a bare directed payload by which seal
// opens, not by the nonce's first byte: among many payloads whose nonce
// starts with 1, 2 or 4, none is misread.
TEST(ShareFrames, DirectedPayloadsAreNeverTakenForTypedFrames) {
  const auto key = derive_share_session_key(token_of(9));
  int looked_alike = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes plaintext{payload_type::terminal_replay, 'h', 'i'};
    const auto directed = seal_directed_frame(*key, "me", plaintext);
    const auto bare = std::span(directed).subspan(7);
    if (bare[0] == 1 || bare[0] == 2 || bare[0] == 4) ++looked_alike;
    const auto delivery = read_guest_delivery(GuestKeys{key, {}}, "me", bare);
    ASSERT_EQ(delivery.kind, GuestDelivery::Kind::terminal);
    ASSERT_EQ(delivery.content, (Bytes{'h', 'i'}));
  }
  EXPECT_GT(looked_alike, 0);
  const auto typed = seal_typed_frame(*key, frame_type::control, as_bytes(R"({"type":"PtyExit"})"));
  const auto as_control = read_guest_delivery(GuestKeys{key, {}}, "me", typed);
  EXPECT_EQ(as_control.kind, GuestDelivery::Kind::control);
  EXPECT_EQ(as_control.under, GuestDelivery::Under::invite);
  const auto other = derive_share_session_key(token_of(10));
  const auto foreign = seal_typed_frame(*other, frame_type::terminal_output, as_bytes("x"));
  const auto unreadable = read_guest_delivery(GuestKeys{key, {}}, "me", foreign);
  EXPECT_EQ(unreadable.kind, GuestDelivery::Kind::unreadable_typed);
  EXPECT_EQ(unreadable.error, "Decryption failed");
  const auto not_utf8 = seal_typed_frame(*key, frame_type::control, Bytes{0xff, 0xfe});
  EXPECT_EQ(read_guest_delivery(GuestKeys{key, {}}, "me", not_utf8).error, "Invalid UTF-8 in decrypted control message");
}

// What goes to every guest opens only under an epoch key the guest was
// given, and only for that epoch: the invite key opens no terminal output,
// and a guest that holds the epochs before the current one reads nothing.
TEST(ShareFrames, FramesForEveryGuestOpenOnlyUnderTheirEpochKey) {
  const auto invite = derive_share_session_key(token_of(11));
  const EpochKey first{1, random_share_key()};
  const EpochKey second{2, random_share_key()};
  const auto output = seal_epoch_frame(second, frame_type::terminal_output, as_bytes("out"));
  struct Case {
    const char* holds;
    GuestKeys keys;
    GuestDelivery::Kind kind;
  };
  const Case cases[] = {
      {"the current epoch", {invite, {second, first}}, GuestDelivery::Kind::terminal},
      {"the previous epoch too", {invite, {EpochKey{3, random_share_key()}, second}}, GuestDelivery::Kind::terminal},
      {"only an older epoch", {invite, {first}}, GuestDelivery::Kind::unreadable_typed},
      {"the same key under another epoch", {invite, {EpochKey{1, second.key}}}, GuestDelivery::Kind::unreadable_typed},
      {"only the invite", {invite, {}}, GuestDelivery::Kind::unreadable_typed},
  };
  for (const auto& c : cases) {
    const auto delivery = read_guest_delivery(c.keys, "me", output);
    EXPECT_EQ(delivery.kind, c.kind) << c.holds;
    if (c.kind == GuestDelivery::Kind::terminal) {
      EXPECT_EQ(delivery.content, (Bytes{'o', 'u', 't'})) << c.holds;
    }
  }
  const auto under_invite = seal_typed_frame(*invite, frame_type::terminal_output, as_bytes("out"));
  EXPECT_EQ(read_guest_delivery(GuestKeys{invite, {second}}, "me", under_invite).kind,
            GuestDelivery::Kind::unreadable_typed);
}

}  // namespace
}  // namespace quaverlin::sharing

namespace quaverlin::sharing {
namespace {

// The keys a host hands one guest open for that guest only: a holder of the
// invite (a kicked guest, with a relay that hands it every frame) opens the
// directed frame but not the grant inside it.
TEST(ShareFrames, AKeyGrantOpensForItsGuestAlone) {
  const HostShareKeys host(token_of(12));
  const ExchangeKeyPair guest_pair;
  const ExchangeKeyPair other_pair;
  SharedGuest guest{"g1", "Ada", false, guest_pair.public_key()};
  const auto invite = host.invite();
  const auto frame = key_epoch_frame(host, *invite.key, guest, host.epoch(), invite.token);
  ASSERT_TRUE(frame);
  // What the relay delivers to g1: the sealed part after the frame's header.
  const auto directed = as_bytes(frame->data).subspan(1 + 4 + guest.guest_id.size());
  const auto opened = open_directed_payload(*invite.key, "g1", directed);
  ASSERT_TRUE(opened);
  const auto message = as_text(std::span(*opened).subspan(1));
  struct Case {
    const char* who;
    const ExchangeKeyPair& pair;
    std::string guest_id;
    bool opens;
  };
  const Case cases[] = {
      {"the guest", guest_pair, "g1", true},
      {"another pair", other_pair, "g1", false},
      {"the guest's pair under another id", guest_pair, "g2", false},
  };
  for (const auto& c : cases) {
    const auto grant = open_key_grant(c.pair, c.guest_id, message);
    EXPECT_EQ(grant.has_value(), c.opens) << c.who;
    if (grant) {
      EXPECT_EQ(grant->epoch.epoch, host.epoch().epoch);
      EXPECT_EQ(grant->epoch.key->bytes(), host.epoch().key->bytes());
      EXPECT_EQ(grant->invite, invite.token);
    }
  }
  EXPECT_FALSE(guest_pair.shared_key(Bytes(31, 1)));
  EXPECT_FALSE(guest_pair.shared_key(Bytes(32, 0))) << "a small-order point gives no key";
}

}  // namespace
}  // namespace quaverlin::sharing

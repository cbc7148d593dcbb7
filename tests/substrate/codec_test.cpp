/*
 * Checks that recordings and payload blobs survive encoding and decoding unchanged, and that
 * damaged or oversized input comes back as an error value. Encoded data is an eight-byte magic
 * followed by a zstd body, and input without a full magic is returned as it stands. To reach the
 * plan parser with broken plans, the tests compress hand-built bytes through the blob encoder and
 * swap the magic.
 */
#include "substrate/zorv/codec.hpp"

#include <gtest/gtest.h>

namespace quaverlin::substrate::zorv {
namespace {

// Two events share a body and differ only in time; the later lines break the usual event shape,
// with nothing before the comma, no bracket, no comma or no final newline. All must come back byte
// for byte.
const std::string kCast =
    "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000}\n"
    "[0.5, \"o\", \"$ ls\\r\\n\"]\n"
    "[1.25, \"o\", \"$ ls\\r\\n\"]\n"
    "[,\"o\",\"empty prefix\"]\n"
    "plain line without bracket\n"
    "[no comma here\n"
    "[2.0, \"o\", \"last without newline\"]";

TEST(RecordingCodec, RoundTripsByteForByteWithTheMagic) {
  for (const std::string& text :
       {kCast, std::string(), std::string("{\"version\": 2}"), std::string("{\"v\":2}\n\n\n"),
        std::string("[1.0, \"o\", \"a\"]\n"), std::string("no header\nat all\n")}) {
    auto encoded = encode_recording_plan(text);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(encoded->substr(0, 8), std::string("QVRCAST\x01", 8));
    auto decoded = decode_recording_plan(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, text);
  }
}

TEST(RecordingCodec, StoresRepeatedBodiesOnce) {
  std::string text = "{\"version\": 2}\n";
  for (int i = 0; i < 1000; ++i) text += "[" + std::to_string(i) + ".5, \"o\", \"the same redraw of the screen\"]\n";
  auto encoded = encode_recording_plan(text);
  ASSERT_TRUE(encoded);
  // Only the time prefix changes from line to line, so a thousand events must shrink below a fifth
  // of the text.
  EXPECT_LT(encoded->size(), text.size() / 5);
}

TEST(BlobCodec, RoundTripsAndPassesPlainBytes) {
  for (const std::string& bytes : {std::string(), std::string("{\"a\":1}\n{\"b\":2}\n"), std::string(5000, 'x')}) {
    auto encoded = encode_payload_blob(bytes);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->substr(0, 8), std::string("QVRGZS\x01\x01", 8));
    EXPECT_EQ(decode_payload_blob(*encoded).value(), bytes);
  }
  EXPECT_EQ(decode_payload_blob("").value(), "");
  // Seven bytes, one short of the full magic, so this counts as plain data and not as a damaged
  // blob.
  EXPECT_EQ(decode_payload_blob("QVRGZS\x01").value(), "QVRGZS\x01");
  EXPECT_EQ(decode_recording_plan("QVRCA").value(), "QVRCA");
  EXPECT_EQ(decode_recording_plan("plain [1, \"o\"]\n").value(), "plain [1, \"o\"]\n");
}

// Builds a compacted chunk from raw plan bytes.
std::string chunk_of_plan(const std::string& plan) {
  auto blob = encode_payload_blob(plan).value();
  // Both formats have an eight-byte magic, so dropping eight bytes leaves just the compressed
  // body.
  return std::string(kRecordingMagic) + blob.substr(8);
}

std::string u32(std::uint32_t v) {
  std::string s;
  // Lowest byte first: u32(10) gives the bytes 10, 0, 0, 0.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

TEST(RecordingCodec, RefusesDamagedPlans) {
  struct Case {
    const char* name;
    std::string plan;
    std::string message;
  };
  // An empty header, a count of one frame, then that frame's length of 2 and its bytes. Cases
  // append an event count and, per event, a kind byte and a frame index.
  const std::string one_frame = u32(0) + u32(1) + u32(2) + "ab";
  const std::vector<Case> cases = {
      {"truncated header", u32(10) + "abc", "malformed compacted recording chunk: truncated compacted recording plan"},
      {"unknown frame", one_frame + u32(1) + std::string(1, '\1') + u32(1),
       "malformed compacted recording chunk: event references unknown frame"},
      {"unknown kind", one_frame + u32(1) + std::string(1, '\2') + u32(0),
       "malformed compacted recording chunk: unknown event kind"},
      {"cut event", one_frame + u32(2) + std::string(1, '\1') + u32(0),
       "malformed compacted recording chunk: truncated compacted recording plan"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_recording_plan(chunk_of_plan(c.plan));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().display(), c.message) << c.name;
    EXPECT_EQ(PayloadError::codec(decoded.error()).display(), "recording codec: " + c.message);
  }
  // Decoding stops after the counted events, so trailing bytes are ignored and frame 0 alone is
  // the output.
  auto extra = decode_recording_plan(chunk_of_plan(one_frame + u32(1) + std::string(1, '\1') + u32(0) + "junk"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, "ab");
  auto not_zstd = decode_recording_plan(std::string(kRecordingMagic) + "not zstd at all");
  ASSERT_FALSE(not_zstd);
  EXPECT_TRUE(not_zstd.error().display().starts_with("zstd decode recording plan failed: "));
}

TEST(PayloadCodec, DecompressionIsCapped) {
  // A few kilobytes of zstd that would expand far beyond the chunk limit.
  const std::string huge(kMaxDecodedPayloadBytes + 1, '\0');
  // One byte over the limit still encodes; the cap applies when decoding.
  auto bomb = encode_payload_blob(huge);
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 100000u);
  auto decoded = decode_payload_blob(*bomb);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().display().find("exceeds the payload limit"), std::string::npos);
}

TEST(PayloadCodec, RecompactsOnlyWhatNeedsIt) {
  // The outer value reports success; an empty inner one means there is nothing to rewrite, as for
  // this kind or an already encoded recording.
  EXPECT_FALSE(recompact_payload_blob(PayloadBlobKind::other, "x").value());
  auto encoded = recompact_payload_blob(PayloadBlobKind::recording, kCast).value();
  ASSERT_TRUE(encoded);
  EXPECT_FALSE(recompact_payload_blob(PayloadBlobKind::recording, *encoded).value());
  auto blob = recompact_payload_blob(PayloadBlobKind::blob, "abc").value();
  ASSERT_TRUE(blob);
  EXPECT_EQ(decode_payload_blob(*blob).value(), "abc");
}

}  // namespace
}  // namespace quaverlin::substrate::zorv

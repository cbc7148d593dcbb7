/*
 * Packs payload bytes into magic-prefixed zstd blobs and unpacks them again under a size limit.
 * Plain blobs go straight through compress and decompress, while recordings are first rewritten as
 * a plan: a header, a table of distinct frames, then events that refer to frames by index. The
 * encoder and decoder must agree on that layout byte for byte. recompact_payload_blob sits on top,
 * encoding a file and decoding the result before handing it out.
 */
#include "substrate/zorv/codec.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>
#include <memory>

#include <zstd.h>

namespace quaverlin::substrate::zorv {

namespace {

constexpr std::string_view kTruncated = "truncated compacted recording plan";
constexpr std::string_view kUnknownFrame = "event references unknown frame";
constexpr std::string_view kUnknownKind = "unknown event kind";
constexpr std::string_view kTooLarge = "decoded recording exceeds the payload chunk limit";

RecordingCodecError zstd_error(std::string_view operation, std::string detail) {
  return {RecordingCodecError::Kind::zstd, std::string(operation), std::move(detail)};
}

// For a plan that decompressed but does not parse or expands too far; the operation stays empty,
// unlike in zstd errors.
RecordingCodecError malformed(std::string_view text) {
  return {RecordingCodecError::Kind::malformed, {}, std::string(text)};
}

// Sizes the output for the magic plus zstd's worst case, lets zstd write directly behind the
// magic, then trims the string to what was written.
CodecResult<std::string> compress(std::string_view operation, std::string_view magic, std::string_view input) {
  std::string out(magic);
  const std::size_t bound = ZSTD_compressBound(input.size());
  out.resize(magic.size() + bound);
  // One compression context per thread: building one is costly next to a
  // small chunk. A large input grows the context's tables to its size (over
  // ten megabytes at this level), so such a context is let go after use
  // rather than kept by every thread that ever compressed a large chunk.
  struct ContextFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  constexpr std::size_t kKeptContextInput = 1024 * 1024;
  thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> context;
  if (!context) context.reset(ZSTD_createCCtx());
  if (!context) return std::unexpected(zstd_error(operation, "cannot allocate compression context"));
  const std::size_t written =
      ZSTD_compressCCtx(context.get(), out.data() + magic.size(), bound, input.data(), input.size(), kPayloadZstdLevel);
  // Comes before the error check so that a failed large compression releases its context too. An
  // input of exactly 1 MiB still keeps it.
  if (input.size() > kKeptContextInput) context.reset();
  if (ZSTD_isError(written)) return std::unexpected(zstd_error(operation, ZSTD_getErrorName(written)));
  out.resize(magic.size() + written);
  return out;
}

// Streams the frame(s) out with a ceiling on the output: a blob that claims
// or expands to more than `limit` bytes is refused before it is held.
CodecResult<std::string> decompress(std::string_view operation, std::string_view input, std::size_t limit) {
  struct StreamFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
  };
  std::unique_ptr<ZSTD_DStream, StreamFree> stream(ZSTD_createDStream());
  if (!stream) return std::unexpected(zstd_error(operation, "cannot allocate decompression stream"));
  ZSTD_initDStream(stream.get());
  // The frame header may omit its size, and it speaks for the first frame only. It therefore
  // serves for an early refusal and to reserve memory; the check inside the loop is what enforces
  // the limit.
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  std::string out;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) return std::unexpected(zstd_error(operation, "decompressed size exceeds the payload limit"));
    out.reserve(static_cast<std::size_t>(declared));
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  while (true) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(hint)) return std::unexpected(zstd_error(operation, ZSTD_getErrorName(hint)));
    // Checked before the append, so the output never grows past the limit, even over several
    // frames.
    if (out.size() + o.pos > limit) {
      return std::unexpected(zstd_error(operation, "decompressed size exceeds the payload limit"));
    }
    out.append(buffer.data(), o.pos);
    // Used-up input alone does not end the stream. A hint of 0 means the frame is complete and
    // flushed; otherwise a full output buffer may mean more bytes are waiting, so the loop runs
    // again, and a buffer with room left means the input stopped mid-frame. Empty input ends in
    // that last case.
    if (in.pos == in.size) {
      if (hint == 0) break;
      if (o.pos < o.size) return std::unexpected(zstd_error(operation, "truncated zstd stream"));
    }
  }
  return out;
}

// Lowest byte first whatever the host's byte order, as blobs move between devices: 258 is stored
// as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A cursor over the plan. A read that does not fit returns nothing and leaves pos alone, so pos
// never exceeds the size and the subtraction in the bounds checks cannot wrap.
struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  std::optional<std::uint32_t> u32() {
    if (data.size() - pos < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += 4;
    return value;
  }
  // The result is a view into data, valid only as long as the plan string behind it.
  std::optional<std::string_view> bytes(std::size_t n) {
    if (data.size() - pos < n) return std::nullopt;
    auto out = data.substr(pos, n);
    pos += n;
    return out;
  }
};

}  // namespace

bool has_magic(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

PayloadBlobKind payload_blob_kind_of_folder(std::string_view folder_name) {
  if (folder_name == "recording") return PayloadBlobKind::recording;
  if (folder_name == "agent-history" || folder_name == "terminal-history") return PayloadBlobKind::blob;
  return PayloadBlobKind::other;
}

CodecResult<std::string> encode_payload_blob(std::string_view bytes) {
  return compress("encode payload blob", kBlobMagic, bytes);
}

CodecResult<std::string> decode_payload_blob(std::string_view bytes) {
  if (!has_magic(bytes, kBlobMagic)) return std::string(bytes);
  // Both magics are 8 bytes long, and has_magic has just shown that they are there.
  return decompress("decode payload blob", bytes.substr(8), kMaxDecodedPayloadBytes);
}

// Splits the text into lines that keep their newline, so a last line without one survives the
// round trip. A line starting with '[' is cut at its first comma: [0.5,"o","a"] and [0.9,"o","a"]
// have the prefixes 0.5 and 0.9 and share one frame, ,"o","a"] with its newline.
CodecResult<std::string> encode_recording_plan(std::string_view text) {
  std::string_view header;
  std::string_view rest = text;
  // Only a first line starting with '{' counts as the header; without one the header length is 0
  // and all the text goes through the line loop.
  if (!text.empty() && text.front() == '{') {
    const auto nl = text.find('\n');
    header = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    rest = text.substr(header.size());
  }
  std::string frames;
  std::string events;
  std::uint32_t frame_count = 0;
  std::uint32_t event_count = 0;
  // The keys are views into text, which outlives the map, so no frame is copied for the lookup.
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto frame_index = [&](std::string_view frame) {
    // A new frame gets the current count as its index, which is also its position in the table; a
    // repeated one returns the index it already has.
    auto [it, inserted] = index.try_emplace(frame, frame_count);
    if (inserted) {
      put_u32(frames, static_cast<std::uint32_t>(frame.size()));
      frames.append(frame);
      ++frame_count;
    }
    return it->second;
  };
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    const auto comma = line.front() == '[' ? line.find(',') : std::string_view::npos;
    if (comma != std::string_view::npos) {
      const auto prefix = line.substr(1, comma - 1);
      const auto frame = frame_index(line.substr(comma));
      // Kind 0 is a split line: prefix length, prefix, frame index. The '[' is left out and put
      // back by the decoder.
      events.push_back('\0');
      put_u32(events, static_cast<std::uint32_t>(prefix.size()));
      events.append(prefix);
      put_u32(events, frame);
    } else {
      // Kind 1 is a line without '[' or comma to split at, kept whole as a frame.
      const auto frame = frame_index(line);
      events.push_back('\1');
      put_u32(events, frame);
    }
    ++event_count;
  }
  std::string plan;
  // The 12 bytes are the three counters: header length, frame count and event count.
  plan.reserve(12 + header.size() + frames.size() + events.size());
  put_u32(plan, static_cast<std::uint32_t>(header.size()));
  plan.append(header);
  put_u32(plan, frame_count);
  plan.append(frames);
  put_u32(plan, event_count);
  plan.append(events);
  // The decoder decompresses under the same limit, so a larger plan could not be read back.
  if (plan.size() > kMaxRecordingPlanBytes) {
    return std::unexpected(zstd_error("encode recording plan", "plan exceeds the payload limit"));
  }
  return compress("encode recording plan", kRecordingMagic, plan);
}

CodecResult<std::string> decode_recording_plan(std::string_view bytes) {
  if (!has_magic(bytes, kRecordingMagic)) return std::string(bytes);
  auto plan = decompress("decode recording plan", bytes.substr(8), kMaxRecordingPlanBytes);
  if (!plan) return std::unexpected(plan.error());
  Reader r{*plan};
  const auto header_length = r.u32();
  if (!header_length) return std::unexpected(malformed(kTruncated));
  const auto header = r.bytes(*header_length);
  if (!header) return std::unexpected(malformed(kTruncated));
  std::string out;
  out.reserve(plan->size());
  out.append(*header);
  const auto frame_count = r.u32();
  if (!frame_count) return std::unexpected(malformed(kTruncated));
  // Views into the decompressed plan, which stays alive until the function returns.
  std::vector<std::string_view> frames;
  for (std::uint32_t i = 0; i < *frame_count; ++i) {
    const auto length = r.u32();
    if (!length) return std::unexpected(malformed(kTruncated));
    const auto frame = r.bytes(*length);
    if (!frame) return std::unexpected(malformed(kTruncated));
    frames.push_back(*frame);
  }
  const auto event_count = r.u32();
  if (!event_count) return std::unexpected(malformed(kTruncated));
  for (std::uint32_t i = 0; i < *event_count; ++i) {
    const auto kind = r.bytes(1);
    if (!kind) return std::unexpected(malformed(kTruncated));
    std::optional<std::string_view> prefix;
    if ((*kind)[0] == '\0') {
      const auto prefix_length = r.u32();
      if (!prefix_length) return std::unexpected(malformed(kTruncated));
      prefix = r.bytes(*prefix_length);
      if (!prefix) return std::unexpected(malformed(kTruncated));
    } else if ((*kind)[0] != '\1') {
      return std::unexpected(malformed(kUnknownKind));
    }
    const auto frame = r.u32();
    if (!frame) return std::unexpected(malformed(kTruncated));
    // Indexes come from stored data and are checked before use; with 3 frames the highest valid
    // index is 2.
    if (*frame >= frames.size()) return std::unexpected(malformed(kUnknownFrame));
    // An empty prefix still counts as present, so a line such as [,x] gets its '[' back.
    if (prefix) {
      out.push_back('[');
      out.append(*prefix);
    }
    out.append(frames[*frame]);
    // A plan is small; what it expands to is bounded like any payload file.
    if (out.size() > kMaxDecodedPayloadBytes) return std::unexpected(malformed(kTooLarge));
  }
  return out;
}

PayloadResult<std::optional<std::string>> recompact_payload_blob(PayloadBlobKind kind, std::string_view bytes) {
  if (kind == PayloadBlobKind::other) return std::optional<std::string>{};
  const bool recording = kind == PayloadBlobKind::recording;
  if (has_magic(bytes, recording ? kRecordingMagic : kBlobMagic)) return std::optional<std::string>{};
  auto encoded = recording ? encode_recording_plan(bytes) : encode_payload_blob(bytes);
  if (!encoded) return payload_fail(PayloadError::codec(encoded.error()));
  // Decoding at once also applies the decoder's size limits, so content too large to read back is
  // reported here instead of being returned as an encoding.
  auto decoded = recording ? decode_recording_plan(*encoded) : decode_payload_blob(*encoded);
  if (!decoded) return payload_fail(PayloadError::codec(decoded.error()));
  if (*decoded != bytes) return payload_fail(PayloadError::of(PayloadError::Kind::round_trip_mismatch));
  return std::optional<std::string>(std::move(*encoded));
}

}  // namespace quaverlin::substrate::zorv

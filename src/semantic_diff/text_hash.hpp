#pragma once
// The hashes a syntax tree gives its nodes' texts: SipHash-1-3 with both
// keys zero, of the bytes as they are or with each run of white space read
// as one space.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::semantic_diff {

// SipHash-1-3 with both keys zero, fed a byte or a run of bytes at a time.
class SipHash13 {
 public:
  void write(unsigned char byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ & 7));
    ++length_;
    if ((length_ & 7) == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  // The same as writing each byte in turn, eight at a time: a word read
  // at any offset fills the tail's free bytes and leaves its rest as the
  // next tail, so a run that does not start on a word's edge (most do not,
  // after a space) still costs one compression per eight bytes.
  void write(const char* bytes, std::size_t count) {
    const unsigned shift = 8 * (length_ & 7);
    length_ += count;
    for (; count >= 8; count -= 8, bytes += 8) {
      const std::uint64_t word = load(bytes, 8);
      compress(tail_ | (word << shift));
      tail_ = shift == 0 ? 0 : word >> (64 - shift);
    }
    if (count == 0) return;
    const std::uint64_t word = load(bytes, count);
    const unsigned filled = shift + 8 * static_cast<unsigned>(count);
    if (filled < 64) {
      tail_ |= word << shift;
    } else {
      compress(tail_ | (word << shift));
      tail_ = filled == 64 ? 0 : word >> (64 - shift);
    }
  }
  std::uint64_t finish() {
    std::uint64_t b = (static_cast<std::uint64_t>(length_) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // The bytes as a little-endian word, the missing high ones zero.
  static std::uint64_t load(const char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      if (count == 8) {
        std::memcpy(&word, bytes, 8);
        return word;
      }
    }
    for (std::size_t k = 0; k < count; ++k)
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    return word;
  }
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

// SipHash-1-3 (keys zero) of the range with each run of ASCII white space
// (space, tab, LF, FF, CR) replaced by one space.
std::uint64_t normalized_text_hash(std::string_view text, std::uint32_t start, std::uint32_t end);

// SipHash-1-3 (keys zero) of the bytes as they are.
std::uint64_t sip_hash13(std::string_view bytes);

// A text as normalized_text_hash reads it, made a block at a time as
// hashes first ask for one: the block's bytes with one space per run of
// white space, and how many of those each byte comes after. A range's hash
// then reads its share of the blocks, without a look at each byte again:
// a tree hashes every node's whole text, so a deep node's bytes once per
// node above it. Threads may share one.
class NormalizedText {
 public:
  explicit NormalizedText(std::string_view text);
  // normalized_text_hash(text, start, end).
  std::uint64_t hash(std::uint32_t start, std::uint32_t end) const;

  static constexpr std::uint32_t kBlockBytes = 4096;

 private:
  struct Block {
    std::once_flag made;
    std::string read;
    std::vector<std::uint16_t> before;  // per byte and one past the last
  };
  const Block& block(std::size_t index) const;
  void make_block(Block& b, std::size_t index) const;

  std::string_view text_;
  std::unique_ptr<Block[]> blocks_;
};

}  // namespace quaverlin::semantic_diff

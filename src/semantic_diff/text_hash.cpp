#include "semantic_diff/text_hash.hpp"

#include <algorithm>
#include <array>

namespace quaverlin::semantic_diff {
namespace {

constexpr auto kHashSpaces = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) table[c] = true;
  return table;
}();
bool is_hash_space(unsigned char c) { return kHashSpaces[c]; }


}  // namespace

std::uint64_t sip_hash13(std::string_view bytes) {
  SipHash13 h;
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

std::uint64_t normalized_text_hash(std::string_view text, std::uint32_t start, std::uint32_t end) {
  SipHash13 h;
  // Each run of white space counts as one space. The bytes so read gather
  // in a buffer that goes in whole when full: the runs between spaces are
  // short, and one write per run costs more than copying them.
  char buffer[256];
  std::size_t held = 0;
  bool after_space = false;
  for (std::uint32_t i = start; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool space = is_hash_space(c);
    if (space && after_space) continue;
    after_space = space;
    buffer[held++] = space ? ' ' : static_cast<char>(c);
    if (held == sizeof buffer) {
      h.write(buffer, held);
      held = 0;
    }
  }
  h.write(buffer, held);
  return h.finish();
}

NormalizedText::NormalizedText(std::string_view text)
    : text_(text), blocks_(std::make_unique<Block[]>((text.size() + kBlockBytes - 1) / kBlockBytes)) {}

const NormalizedText::Block& NormalizedText::block(std::size_t index) const {
  Block& b = blocks_[index];
  std::call_once(b.made, [&] { make_block(b, index); });
  return b;
}

void NormalizedText::make_block(Block& b, std::size_t index) const {
  const std::size_t begin = index * kBlockBytes;
  const std::size_t size = std::min<std::size_t>(kBlockBytes, text_.size() - begin);
  b.read.resize(size);
  b.before.resize(size + 1);
  std::uint16_t made = 0;
  // A run that began before the block gave its space there.
  bool after_space = begin > 0 && is_hash_space(static_cast<unsigned char>(text_[begin - 1]));
  // Each byte is written where the next read one goes, and kept unless it
  // continues a run: no branch on the bytes, which white space makes hard
  // to foresee.
  for (std::size_t i = 0; i < size; ++i) {
    b.before[i] = made;
    const auto c = static_cast<unsigned char>(text_[begin + i]);
    const bool space = is_hash_space(c);
    b.read[made] = space ? ' ' : static_cast<char>(c);
    made = static_cast<std::uint16_t>(made + !(space && after_space));
    after_space = space;
  }
  b.before[size] = made;
  b.read.resize(made);
}

std::uint64_t NormalizedText::hash(std::uint32_t start, std::uint32_t end) const {
  if (start > end || end > text_.size()) return normalized_text_hash(text_, start, end);
  SipHash13 h;
  if (start == end) return h.finish();
  // A range that starts inside a run of white space reads one space there,
  // which the blocks gave the run's first byte.
  if (start > 0 && is_hash_space(static_cast<unsigned char>(text_[start])) &&
      is_hash_space(static_cast<unsigned char>(text_[start - 1])))
    h.write(static_cast<unsigned char>(' '));
  for (std::size_t index = start / kBlockBytes; index * kBlockBytes < end; ++index) {
    const Block& b = block(index);
    const std::size_t begin = index * kBlockBytes;
    const std::size_t from = std::max<std::size_t>(start, begin) - begin;
    const std::size_t to = std::min<std::size_t>(end, begin + kBlockBytes) - begin;
    h.write(b.read.data() + b.before[from], static_cast<std::size_t>(b.before[to] - b.before[from]));
  }
  return h.finish();
}

}  // namespace quaverlin::semantic_diff

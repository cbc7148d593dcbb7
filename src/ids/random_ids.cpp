/*
 * Draws bytes from OpenSSL and shapes them into UUIDs, strings or raw buffers. Each draw goes
 * through fill_random, which either fills the whole buffer or aborts, so callers have no failure
 * to handle. Formatting a UUID is kept apart from drawing one, so given bytes always yield the
 * same id.
 */
#include "ids/random_ids.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quaverlin::ids {
namespace {

void fill_random(std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes its count as an int, so a larger request is filled in chunks.
    const int chunk = static_cast<int>(count < INT_MAX ? count : INT_MAX);
    if (RAND_bytes(data, chunk) != 1) {
      std::fputs("quaverlin: the random generator failed; stopping\n", stderr);
      std::abort();
    }
    data += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  return format_uuid_v4(bytes);
}

std::string format_uuid_v4(std::span<const std::uint8_t, 16> input) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(input.begin(), input.end(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string random_string(std::string_view alphabet, std::size_t length) {
  std::string out;
  if (alphabet.empty() || length == 0) return out;
  out.reserve(length);
  // Bytes at or above the largest multiple of the alphabet size are drawn
  // again, so that every character stays equally likely.
  const std::size_t size = alphabet.size() > 256 ? 256 : alphabet.size();
  // With 36 characters the limit is 252: bytes 252 to 255 are redrawn, or the first four
  // characters would each have eight byte values instead of seven.
  const std::size_t limit = 256 - 256 % size;
  std::array<std::uint8_t, 64> pool{};
  // Starts as if the pool were used up, so the first pass fills it before reading.
  std::size_t used = pool.size();
  while (out.size() < length) {
    if (used == pool.size()) {
      fill_random(pool.data(), pool.size());
      used = 0;
    }
    const std::uint8_t byte = pool[used++];
    if (byte < limit) out += alphabet[byte % size];
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  fill_random(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace quaverlin::ids

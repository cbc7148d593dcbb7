/*
 * Reads a git index directly from its raw bytes, following a 12-byte header, variable-length
 * entries, extensions and a 20-byte SHA-1 trailer. One walk over the entries checks the layout,
 * hands each entry with its offset to an optional callback, and returns the offset just past the
 * last entry. The listing and the time-clearing depend on the callback, while the root tree lookup
 * needs just the final offset, since extensions can be found only by stepping over the entries.
 */
#include "environment/head_index_file.hpp"

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

namespace quaverlin::environment {
namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kEntryFixed = 62;  // times, ids, mode, size, object id, flags
constexpr std::size_t kChecksum = 20;

// The caller must have checked that four bytes exist at `at`. Reading through unsigned char keeps
// bytes of 0x80 and above from sign-extending into the higher bits.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Where the extensions start, after every entry; none when the bytes are
// not understood. `visit` is given each entry and where it starts.
std::optional<std::size_t> walk_entries(std::string_view bytes,
                                        const std::function<void(const IndexFileEntry&, std::size_t)>* visit) {
  // The size test comes first: it keeps every later `bytes.size() - kChecksum` from wrapping below
  // zero.
  if (bytes.size() < kHeader + kChecksum || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian(bytes, 4);
  if (version != 2 && version != 3) return std::nullopt;
  std::size_t at = kHeader;
  for (std::uint32_t i = 0, count = big_endian(bytes, 8); i < count; ++i) {
    // Checked before any field is read; it also catches an `at` that the previous entry's padding
    // carried past the end.
    if (at + kEntryFixed > bytes.size() - kChecksum) return std::nullopt;
    // The flags are big-endian, so their 0x4000 bit sits in the first byte as 0x40; when set, two
    // more flag bytes precede the path.
    const bool extended = (static_cast<unsigned char>(bytes[at + 60]) & 0x40) != 0;
    const std::size_t path_at = at + kEntryFixed + (extended ? 2 : 0);
    const auto path_end = bytes.find('\0', path_at);
    if (path_end == std::string_view::npos) return std::nullopt;
    if (visit != nullptr) {
      // The path is a view into `bytes`, valid only as long as that buffer is. `times.path` stays
      // null, so a `drop` predicate can't choose by path.
      IndexFileEntry entry{bytes.substr(path_at, path_end - path_at)};
      entry.times.ctime = {static_cast<std::int32_t>(big_endian(bytes, at)), big_endian(bytes, at + 4)};
      entry.times.mtime = {static_cast<std::int32_t>(big_endian(bytes, at + 8)), big_endian(bytes, at + 12)};
      entry.times.file_size = big_endian(bytes, at + 36);
      git_oid_fromraw(&entry.times.id, reinterpret_cast<const unsigned char*>(bytes.data() + at + 40));
      (*visit)(entry, at);
    }
    // Padded with 1 to 8 NULs to a multiple of 8 bytes.
    at += ((path_end - at) + 8) & ~std::size_t{7};
  }
  // For a 5-character path without extended flags, an entry spans 62 + 5 = 67 bytes, and (67 + 8)
  // & ~7 moves `at` on by 72.
  return at;
}

}  // namespace

bool for_each_index_file_entry(std::string_view bytes, const std::function<void(const IndexFileEntry&)>& visit) {
  const std::function<void(const IndexFileEntry&, std::size_t)> each = [&](const IndexFileEntry& entry, std::size_t) {
    visit(entry);
  };
  return walk_entries(bytes, &each).has_value();
}

bool drop_entry_times(std::string& bytes, const std::function<bool(const git_index_entry&)>& drop) {
  std::vector<std::size_t> picked;
  const std::function<void(const IndexFileEntry&, std::size_t)> each = [&](const IndexFileEntry& entry,
                                                                         std::size_t at) {
    if (drop(entry.times)) picked.push_back(at);
  };
  if (!walk_entries(bytes, &each)) return false;
  if (picked.empty()) return true;
  unsigned char checksum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Patching a copy leaves the caller's bytes untouched if the digest fails.
  std::string patched = bytes;
  // ctime and mtime (seconds and nanoseconds each), then the size.
  for (const std::size_t at : picked) {
    std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(at), 16, '\0');
    std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(at + 36), 4, '\0');
  }
  const std::size_t body = patched.size() - kChecksum;
  if (EVP_Digest(patched.data(), body, checksum, &length, EVP_sha1(), nullptr) != 1 || length != kChecksum) return false;
  std::copy_n(checksum, kChecksum, patched.begin() + static_cast<std::ptrdiff_t>(body));
  bytes = std::move(patched);
  return true;
}

std::optional<git_oid> cached_root_tree(std::string_view bytes) {
  const auto extensions = walk_entries(bytes, nullptr);
  if (!extensions) return std::nullopt;
  // Each extension is a 4-byte signature, a 4-byte size and that many bytes of data.
  for (std::size_t at = *extensions; at + 8 <= bytes.size() - kChecksum;) {
    const std::uint32_t size = big_endian(bytes, at + 4);
    if (bytes.substr(at, 4) != "TREE") {
      at += 8 + std::size_t{size};
      continue;
    }
    // The top folder's record: its empty name, how many entries it covers
    // ("-1" when the cache no longer holds it), its subfolders, its id.
    const std::string_view tree = bytes.substr(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8));
    const auto newline = tree.find('\n');
    // With "12 3" after the empty name, the newline is at 5, the id starts at 6 and the record
    // needs 26 bytes. A count of "-1" has no id after it.
    if (tree.size() < 2 || tree[0] != '\0' || tree[1] == '-' || newline == std::string_view::npos) return std::nullopt;
    if (newline + 1 + GIT_OID_RAWSZ > tree.size()) return std::nullopt;
    git_oid id{};
    if (git_oid_fromraw(&id, reinterpret_cast<const unsigned char*>(tree.data() + newline + 1)) != 0) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

}  // namespace quaverlin::environment

/*
 * Runs the staged entries of an index file, in index order, through one running hash, so two
 * readings can be compared by a single number. Order and width of the added fields are part of the
 * result.
 */
#include "projects/staged_fingerprint.hpp"

#include <string_view>
#include <system_error>

#include "environment/git_library.hpp"

namespace quaverlin::projects {

namespace {

// FNV-1a, 64 bits.
struct Fingerprint {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value ^= bytes[i];
      value *= 0x100000001b3ULL;
    }
  }
  void add(std::string_view text) {
    add(text.data(), text.size());
    // The byte is the literal's terminating zero, which no path contains.
    add("", 1);  // the end of the text, so that two paths never run together
  }
  template <class T>
  void add_number(T number) {
    // Hashes the bytes as they lie in memory, so the result depends on the machine's byte order.
    add(&number, sizeof number);
  }
};

}  // namespace

std::optional<std::uint64_t> staged_fingerprint(const std::filesystem::path& index_file) {
  std::error_code ec;
  // A missing file gives 0; an index without entries gives the hash's nonzero start value, so the
  // two differ.
  if (!std::filesystem::exists(std::filesystem::symlink_status(index_file, ec))) return 0;
  environment::ensure_git_library();
  git_index* raw = nullptr;
  if (git_index_open(&raw, index_file.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  environment::GitPtr<git_index> index(raw);
  constexpr std::uint16_t kMarks = GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE;
  Fingerprint print;
  for (std::size_t i = 0, count = git_index_entrycount(index.get()); i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr) continue;
    print.add(entry->path);
    print.add_number(entry->mode);
    print.add(entry->id.id, GIT_OID_RAWSZ);
    print.add_number(static_cast<std::uint16_t>(git_index_entry_stage(entry)));
    print.add_number(static_cast<std::uint16_t>(entry->flags_extended & kMarks));
  }
  return print.value;
}

}  // namespace quaverlin::projects

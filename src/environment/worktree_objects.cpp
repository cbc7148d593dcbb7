#include "environment/worktree_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/hosting_limit.hpp"
#include "environment/loose_object_check.hpp"
#include "logging/logger.hpp"
#include "platform/directory_entries.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

bool is_hex(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

UniqueFd open_folder(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The loose objects of the open folder `folder` by name, none of them
// behind a link.
std::set<std::string> loose_object_names(int folder) {
  std::vector<std::string> fanouts;
  platform::each_entry(folder, [&](const char* name) {
    if (const std::string_view fan(name); fan.size() == 2 && is_hex(fan)) fanouts.emplace_back(fan);
  });
  std::set<std::string> out;
  for (const auto& fan : fanouts) {
    const UniqueFd sub = open_folder(folder, fan.c_str());
    if (!sub) continue;
    platform::each_entry(sub.get(), [&](const char* name) {
      if (const std::string_view rest(name); rest.size() == 38 && is_hex(rest)) out.insert(fan + std::string(rest));
    });
  }
  return out;
}

// The bytes of the loose object `hex` in the open folder `folder`, as they
// are stored: a regular file reached without a link, at most the hosting
// limit long. The agent writes that folder while this reads it.
std::optional<std::string> stored_bytes(int folder, const std::string& hex) {
  const UniqueFd sub = open_folder(folder, hex.substr(0, 2).c_str());
  if (!sub) return std::nullopt;
  // Not blocking: a named pipe planted there has no writer.
  const UniqueFd file(::openat(sub.get(), hex.c_str() + 2, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kProviderBlobLimit) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kProviderBlobLimit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string library_error(std::string_view otherwise) {
  const git_error* error = git_error_last();
  return error != nullptr && error->message != nullptr ? error->message : std::string(otherwise);
}

// Why the object `id`, stored as `stored`, may not go into the store; none
// when it may, its content hashed anew and written to `store` under the
// name it gives. The bytes are inflated here, with zlib alone
// (read_loose_object): the library's loose reader never sees them, and a
// stream cut short would hold that read forever.
std::optional<std::string> copy_into_store(git_odb* store, const git_oid& id, std::string_view stored) {
  auto object = read_loose_object(stored, kProviderBlobLimit);
  if (!object) return std::move(object.error());
  if (object->type != LooseObjectType::blob) return std::string("not a blob");
  const std::string& content = object->content;
  git_oid hashed{};
  if (git_odb_hash(&hashed, content.data(), content.size(), GIT_OBJECT_BLOB) != 0 || !git_oid_equal(&hashed, &id)) {
    return std::string("its content does not hash to its name");
  }
  git_oid written{};
  if (git_odb_write(&written, store, content.data(), content.size(), GIT_OBJECT_BLOB) != 0) {
    return library_error("not written");
  }
  return std::nullopt;
}

bool names_a_blob(const git_index_entry& entry) {
  return entry.mode == GIT_FILEMODE_BLOB || entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE ||
         entry.mode == GIT_FILEMODE_LINK;
}

}  // namespace

fs::path worktree_object_folder(const fs::path& own_git_folder) { return own_git_folder / "objects"; }

std::size_t take_worktree_objects(git_repository* repo, git_index* index) {
  if (repo == nullptr || index == nullptr || git_repository_is_worktree(repo) != 1) return 0;
  const fs::path folder_path = worktree_object_folder(fs::path(git_repository_path(repo)).parent_path());
  // The folder itself must be no link either.
  const UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return 0;
  const auto present = loose_object_names(folder.get());
  if (present.empty()) return 0;
  git_odb* store_raw = nullptr;
  if (git_repository_odb(&store_raw, repo) != 0) {
    git_error_clear();
    return 0;
  }
  const GitPtr<git_odb> store(store_raw);
  std::map<std::string, git_oid> wanted;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (!names_a_blob(*entry)) continue;
    std::string hex = oid_hex(entry->id);
    if (present.contains(hex) && !wanted.contains(hex) && git_odb_exists(store.get(), &entry->id) == 0) {
      wanted.emplace(std::move(hex), entry->id);
    }
  }
  git_error_clear();
  if (wanted.empty()) return 0;
  const auto log = logging::logger(kGitLogTarget);
  std::size_t taken = 0;
  for (const auto& [hex, id] : wanted) {
    const auto bytes = stored_bytes(folder.get(), hex);
    if (!bytes) {
      log->warn("worktree objects: object {} of the worktree's object folder left out: no file of its own there",
                hex);
      continue;
    }
    if (const auto refused = copy_into_store(store.get(), id, *bytes)) {
      log->warn("worktree objects: object {} of the worktree's object folder left out: {}", hex, *refused);
      git_error_clear();
      continue;
    }
    ++taken;
  }
  return taken;
}

int write_worktree_index_tree(git_oid& out, git_repository* repo, git_index* index,
                              const std::function<bool(const git_index_entry&)>& leave_out) {
  take_worktree_objects(repo, index);
  if (!leave_out) {
    git_odb* raw_store = nullptr;
    if (git_index_write_tree(&out, index) == 0 && git_repository_odb(&raw_store, repo) == 0) {
      const GitPtr<git_odb> store(raw_store);
      if (git_odb_exists(store.get(), &out) == 1) return 0;
    }
    git_error_clear();
  }
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc != 0) return rc;
  const GitPtr<git_index> entries(raw);
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (leave_out && leave_out(*entry)) continue;
    if (int rc = git_index_add(entries.get(), entry); rc != 0) return rc;
  }
  return git_index_write_tree_to(&out, entries.get(), repo);
}

}  // namespace quaverlin::environment

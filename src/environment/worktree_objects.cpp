#include "environment/worktree_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <git2/sys/odb_backend.h>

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

// A folder of the program's own laid out as loose objects, which the
// library then reads and checks: the objects are copied there first, each
// one checked to be a whole loose object (loose_object_fault), so that
// nothing the agent changes meanwhile, nor a link, is read through.
class CopiedObjects {
 public:
  CopiedObjects() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quaverlin-worktree-objects-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~CopiedObjects() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  CopiedObjects(const CopiedObjects&) = delete;
  CopiedObjects& operator=(const CopiedObjects&) = delete;

  bool add(const std::string& hex, const std::string& bytes) {
    if (folder_.empty()) return false;
    std::error_code ec;
    fs::create_directory(folder_ / hex.substr(0, 2), ec);
    std::ofstream out(folder_ / hex.substr(0, 2) / hex.substr(2), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
  }

  // The library's object database over the folder: its loose objects alone.
  GitPtr<git_odb> database() const {
    git_odb* raw = nullptr;
    if (folder_.empty() || git_odb_new(&raw) != 0) return {};
    GitPtr<git_odb> odb(raw);
    git_odb_backend* loose = nullptr;
    if (git_odb_backend_loose(&loose, folder_.c_str(), -1, 0, 0, 0) != 0) return {};
    if (git_odb_add_backend(odb.get(), loose, 1) != 0) {
      loose->free(loose);
      return {};
    }
    return odb;
  }

 private:
  fs::path folder_;
};

struct OdbObjectFree {
  void operator()(git_odb_object* p) const noexcept { git_odb_object_free(p); }
};

std::string library_error(std::string_view otherwise) {
  const git_error* error = git_error_last();
  return error != nullptr && error->message != nullptr ? error->message : std::string(otherwise);
}

// Why the object `id` of `copied` may not go into the store; none when it
// may, its bytes hashed anew and written to `store` under the name they give.
std::optional<std::string> copy_into_store(git_odb* copied, git_odb* store, const git_oid& id) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, copied, &id) != 0) return library_error("unreadable");
  if (type != GIT_OBJECT_BLOB) return std::string("not a blob");
  if (size > kProviderBlobLimit) return std::string("larger than the hosting limit");
  git_odb_object* raw = nullptr;
  if (git_odb_read(&raw, copied, &id) != 0) return library_error("unreadable");
  const std::unique_ptr<git_odb_object, OdbObjectFree> object(raw);
  const void* data = git_odb_object_data(object.get());
  const std::size_t length = git_odb_object_size(object.get());
  git_oid hashed{};
  if (git_odb_hash(&hashed, data, length, GIT_OBJECT_BLOB) != 0 || !git_oid_equal(&hashed, &id)) {
    return std::string("its content does not hash to its name");
  }
  git_oid written{};
  if (git_odb_write(&written, store, data, length, GIT_OBJECT_BLOB) != 0) return library_error("not written");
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
  CopiedObjects copies;
  std::vector<std::pair<std::string, git_oid>> copied;
  for (const auto& [hex, id] : wanted) {
    const auto bytes = stored_bytes(folder.get(), hex);
    if (!bytes) {
      log->warn("worktree objects: object {} of the worktree's object folder left out: no file of its own there",
                hex);
    } else if (const auto fault = loose_object_fault(*bytes, kProviderBlobLimit)) {
      // Checked before the library reads it: a stream cut short would hold
      // the library's read forever.
      log->warn("worktree objects: object {} of the worktree's object folder left out: {}", hex, *fault);
    } else if (copies.add(hex, *bytes)) {
      copied.emplace_back(hex, id);
    } else {
      log->warn("worktree objects: object {} of the worktree's object folder left out: no room to read it", hex);
    }
  }
  const auto database = copies.database();
  std::size_t taken = 0;
  for (const auto& [hex, id] : copied) {
    if (!database) break;
    if (const auto refused = copy_into_store(database.get(), store.get(), id)) {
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

#include "substrate/guard_hook.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "paths/path_inside.hpp"
#include "substrate/file_bytes.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;

const std::string_view kReferenceTransactionHook =
    "#!/bin/sh\n"
    "# Quaverlin substrate guard hook (reference-transaction).\n"
    "# This file is auto-installed by the Quaverlin app and re-written\n"
    "# whenever the canonical script changes. Edits will be overwritten.\n"
    "#\n"
    "# Refuses mutating ref operations that didn't come through the\n"
    "# Quaverlin git shim. libgit2 (Quaverlin's own substrate engines)\n"
    "# doesn't fire this hook, so legitimate substrate writes pass\n"
    "# through silently regardless.\n"
    "#\n"
    "# See: project_git_substrate.md, Category A4.\n"
    "\n"
    "case \"$1\" in\n"
    "    prepared)\n"
    "        if [ \"${QUAVERLIN_GIT_SHIM_INVOKED:-}\" = \"1\" ]; then\n"
    "            # The shim already classified this invocation and chose\n"
    "            # to forward to the real git. Pass.\n"
    "            exit 0\n"
    "        fi\n"
    "        echo \"Quaverlin: direct ref modification is not allowed in this repository.\" >&2\n"
    "        echo \"Use the Quaverlin MCP tools or UI affordances instead.\" >&2\n"
    "        echo \"See the substrate design (Category A4) for the full list of allowed operations.\" >&2\n"
    "        exit 1\n"
    "        ;;\n"
    "    *)\n"
    "        # 'committed' and 'aborted' phases run AFTER the transaction\n"
    "        # decided. We have no decision to make there; always succeed.\n"
    "        exit 0\n"
    "        ;;\n"
    "esac\n";

namespace {

// Where git runs the guard from in a bare repository: core.hooksPath of the
// repository's own config, else its hooks folder. The user's global setting
// names one folder for all of their repositories: the guard written there
// would refuse their own commits everywhere. While such a setting is in
// force git does not run the guard here; it stays inactive then rather than
// replace the user's hooks, or switch them off (with a local setting) for
// the sessions' worktrees, which run them. None when the folder lies
// outside the repository's git folder.
Result<std::optional<fs::path>> hooks_folder(const fs::path& repository) {
  auto repo = environment::open_repository(repository);
  if (!repo) return fail(repo.error());
  // A repository with a work tree is a user's checkout, not the project's
  // bare repository: the guard would refuse the user's own git commands.
  if (!git_repository_is_bare(repo->get())) return std::optional<fs::path>();
  std::error_code ec;
  const fs::path git_folder = fs::canonical(environment::git_text(git_repository_commondir(repo->get())), ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", repository.string(), ec.message())));
  fs::path configured = "hooks";
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo->get()); rc != 0) {
    return fail(AppError::git("Failed to open the git config: " + environment::git2_error_text(rc)));
  }
  GitPtr<git_config> config(raw);
  git_config* raw_local = nullptr;
  if (git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL) == 0) {
    GitPtr<git_config> local(raw_local);
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, local.get(), "core.hooksPath") == 0) configured = fs::path(buf.ptr);
    git_buf_dispose(&buf);
  }
  git_error_clear();
  // A relative setting is taken from the git folder, where git runs the
  // hooks of a bare repository.
  auto inside = paths::resolve_inside(git_folder, configured);
  if (!inside) {
    return fail(AppError::invalid_operation(fmt::format(
        "the hooks folder {} lies outside the repository's git folder {}: the guard hook is not written there",
        configured.string(), git_folder.string())));
  }
  return inside;
}

}  // namespace

Result<bool> install_reference_transaction_hook(const fs::path& repository) {
  environment::ensure_git_library();
  auto folder = hooks_folder(repository);
  if (!folder) return fail(folder.error());
  if (!*folder) return false;
  const fs::path& dir = **folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", dir.string(), ec.message())));
  const fs::path hook = dir / "reference-transaction";
  auto current = read_file_bytes(hook);
  struct stat st {};
  const bool executable = ::stat(hook.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755;
  if (current && *current == kReferenceTransactionHook && executable) return false;
  const fs::path temporary = dir / "reference-transaction.zorv-tmp";
  if (auto werr = write_file_bytes(temporary, kReferenceTransactionHook)) {
    return fail(AppError::io(fmt::format("{}: {}", temporary.string(), werr.message())));
  }
  // The hook must run for git itself: owner writes, everyone reads and runs.
  if (::chmod(temporary.c_str(), 0755) != 0) {
    return fail(AppError::io(fmt::format("{}: {}", temporary.string(), std::strerror(errno))));
  }
  fs::rename(temporary, hook, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", hook.string(), ec.message())));
  return true;
}

std::optional<std::string> find_oversized_blobs(git_repository* repo, git_index* index) {
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return std::nullopt;
  GitPtr<git_odb> odb(raw);
  std::vector<OversizedBlob> found;
  const std::size_t count = git_index_entrycount(index);
  const char* workdir = git_repository_workdir(repo);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    // The index keeps each file's size (modulo 2^32): only entries that may
    // be that large are looked up in the object store.
    if (entry->file_size <= kProviderBlobLimit) {
      struct stat st {};
      const bool small_on_disk = workdir != nullptr &&
                                 ::lstat((std::string(workdir) + entry->path).c_str(), &st) == 0 &&
                                 static_cast<std::uint64_t>(st.st_size) <= kProviderBlobLimit &&
                                 static_cast<std::uint32_t>(st.st_size) == entry->file_size;
      if (small_on_disk) continue;
    }
    std::size_t size = 0;
    git_object_t type{};
    if (git_odb_read_header(&size, &type, odb.get(), &entry->id) != 0) continue;
    if (size > kProviderBlobLimit) found.push_back({entry->path, size});
  }
  return describe_oversized_blobs(std::move(found));
}

std::optional<std::string> describe_oversized_blobs(std::vector<OversizedBlob> found) {
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  std::string out;
  for (std::size_t i = 0; i < found.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} ({} MiB)", found[i].path, found[i].size / 1048576);
  }
  return out;
}

}  // namespace quaverlin::substrate

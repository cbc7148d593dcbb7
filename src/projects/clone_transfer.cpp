#include "projects/clone_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "environment/git_library.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/remote_proxy.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"
#include "projects/url_redaction.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

// The one payload of the library's callbacks during a transfer.
struct TransferCallbacks {
  environment::RemoteCallbackState credentials;
  const CloneTransfer* transfer;
  // The share last reported: the library reports every object it receives
  // and indexes, and each report is an event to every client, so only a
  // change of the share is passed on.
  std::optional<std::uint32_t> reported;
};

int on_credentials(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed_types,
                   void* payload) {
  auto& callbacks = *static_cast<TransferCallbacks*>(payload);
  return environment::git_credentials_callback(out, url, username_from_url, allowed_types, &callbacks.credentials);
}

int on_transfer_progress(const git_indexer_progress* stats, void* payload) {
  auto& callbacks = *static_cast<TransferCallbacks*>(payload);
  const auto& transfer = *callbacks.transfer;
  if (transfer.cancel.stop_requested()) return -1;
  if (transfer.byte_limit) {
    if (int stop = answer_past_limit(stats->received_bytes, *transfer.byte_limit); stop != 0) return stop;
  }
  const auto percent = clone_percent(stats->received_objects, stats->total_objects);
  if (transfer.on_progress && callbacks.reported != percent) {
    callbacks.reported = percent;
    transfer.on_progress(percent);
  }
  return 0;
}

// The objects folder of the repository a local URL names ("file://<path>" or
// a plain path), when the URL names one.
std::optional<fs::path> local_objects_folder(std::string_view url) {
  fs::path folder;
  if (url.starts_with("file://")) {
    url.remove_prefix(7);
    // A percent-encoded path is left to the transport, which decodes it.
    if (!url.starts_with('/') || url.find('%') != std::string_view::npos) return std::nullopt;
    folder = fs::path(url);
  } else {
    const auto scheme = url.find("://");
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    if (scheme != std::string_view::npos) return std::nullopt;
    // "host:path" is an SSH remote, as git reads it.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
    folder = fs::path(url);
  }
  std::error_code ec;
  for (const auto& candidate : {folder / "objects", folder / ".git" / "objects"}) {
    const auto status = fs::symlink_status(candidate, ec);
    if (fs::is_symlink(status)) return std::nullopt;
    if (fs::is_directory(status)) return candidate;
  }
  return std::nullopt;
}

// The library's copy takes regular files only (never a link), but it would
// copy an alternates file, leaving the clone borrowing objects from the
// source's neighbours: such a source goes through the transport.
bool objects_copy_safely(const fs::path& objects) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(objects / "info" / "alternates", ec));
}

// A repository on this machine is copied: the transport would pack every
// object in this process only to index it again, several times slower than
// git's own clone. Anything else, or a local repository whose objects are
// not all its own, goes through the transport (as does one whose objects
// folder is itself a link).
git_clone_local_t local_mode(std::string_view url) {
  const auto objects = local_objects_folder(url);
  return objects && objects_copy_safely(*objects) ? GIT_CLONE_LOCAL_NO_LINKS : GIT_CLONE_NO_LOCAL;
}

// ".<name>.clone-<pid>-XXXXXX": hidden, beside the target (so the rename
// stays on one file system), and naming the process that owns it.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + ".clone-"; }

bool process_alive(std::string_view pid_text) {
  char* end = nullptr;
  const std::string text(pid_text);
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A killed clone leaves its private folder behind; one whose owner still
// runs is another clone in progress and stays.
void remove_interrupted_clones(const fs::path& target) {
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (process_alive(rest.substr(0, rest.find('-')))) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    log()->info("Removed the folder of an interrupted clone: {}", entry.path().string());
  }
}

}  // namespace

Result<void> clone_bare_into_place(const CloneTransfer& transfer) {
  remove_interrupted_clones(transfer.target);
  std::string pattern =
      (transfer.target.parent_path() / (temporary_prefix(transfer.target) + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::internal("Failed to create the clone's temporary folder beside " +
                                   transfer.target.string() + ": " + std::generic_category().message(errno)));
  }
  const fs::path temporary(pattern);
  CloneTransfer into_temporary = transfer;
  into_temporary.target = temporary;
  auto cloned = clone_bare_with_progress(into_temporary);
  std::error_code ec;
  if (!cloned) {
    fs::remove_all(temporary, ec);
    return cloned;
  }
  // rename(2) refuses to replace a folder that is not empty: a target that
  // appeared meanwhile is kept, and this copy dropped.
  fs::rename(temporary, transfer.target, ec);
  if (ec) {
    std::error_code removed;
    fs::remove_all(temporary, removed);
    return fail(AppError::internal("Failed to move the clone into " + transfer.target.string() + ": " + ec.message()));
  }
  return {};
}

int answer_past_limit(std::uint64_t received_bytes, const TransferLimit& limit) {
  if (received_bytes <= limit.bytes) return 0;
  git_error_set_str(GIT_ERROR_CALLBACK, limit.text.c_str());
  return GIT_EUSER;
}

std::uint32_t clone_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint32_t>(
      std::min<double>(percent, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

Result<void> clone_bare_with_progress(const CloneTransfer& transfer) {
  environment::ensure_git_library();
  log()->info("Clone: forge_type={}, has_token={}, url={}",
              transfer.forge_type ? "Some(\"" + *transfer.forge_type + "\")" : std::string("None"),
              static_cast<bool>(transfer.tokens), url_without_userinfo(transfer.url));

  TransferCallbacks callbacks{environment::RemoteCallbackState(transfer.tokens), &transfer, std::nullopt};
  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  options.bare = 1;
  // A local copy reports no bytes received: a limit holds on the transport
  // only.
  options.local = transfer.byte_limit ? GIT_CLONE_NO_LOCAL : local_mode(transfer.url);
  options.fetch_opts.callbacks.credentials = &on_credentials;
  options.fetch_opts.callbacks.transfer_progress = &on_transfer_progress;
  options.fetch_opts.callbacks.payload = &callbacks;
  const environment::RemoteProxy proxy(transfer.url);
  options.fetch_opts.proxy_opts = proxy.options();
  git_repository* raw = nullptr;
  const int rc = git_clone(&raw, transfer.url.c_str(), transfer.target.c_str(), &options);
  environment::Repository cloned(raw);
  if (rc != 0) return fail(environment::git2_error(rc));
  return {};
}

}  // namespace quaverlin::projects

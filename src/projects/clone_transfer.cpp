#include "projects/clone_transfer.hpp"

#include <algorithm>
#include <limits>

#include "environment/git_library.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"
#include "projects/url_redaction.hpp"

namespace quaverlin::projects {

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

// The one payload of the library's callbacks during a transfer.
struct TransferCallbacks {
  environment::RemoteCallbackState credentials;
  const CloneTransfer* transfer;
};

int on_credentials(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed_types,
                   void* payload) {
  auto& callbacks = *static_cast<TransferCallbacks*>(payload);
  return environment::git_credentials_callback(out, url, username_from_url, allowed_types, &callbacks.credentials);
}

int on_transfer_progress(const git_indexer_progress* stats, void* payload) {
  const auto& transfer = *static_cast<TransferCallbacks*>(payload)->transfer;
  if (transfer.cancel != nullptr && transfer.cancel->load()) return -1;
  if (transfer.on_progress) transfer.on_progress(clone_percent(stats->received_objects, stats->total_objects));
  return 0;
}

}  // namespace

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

  TransferCallbacks callbacks{environment::RemoteCallbackState(transfer.tokens), &transfer};
  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  options.bare = 1;
  options.fetch_opts.callbacks.credentials = &on_credentials;
  options.fetch_opts.callbacks.transfer_progress = &on_transfer_progress;
  options.fetch_opts.callbacks.payload = &callbacks;
  git_repository* raw = nullptr;
  const int rc = git_clone(&raw, transfer.url.c_str(), transfer.target.c_str(), &options);
  environment::Repository cloned(raw);
  if (rc != 0) return fail(environment::git2_error(rc));
  return {};
}

}  // namespace quaverlin::projects

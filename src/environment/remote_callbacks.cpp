#include "environment/remote_callbacks.hpp"

#include <fmt/format.h>

namespace quaverlin::environment {

void PushRejections::record(std::string ref, std::string status) {
  std::lock_guard lock(mutex_);
  refused_.emplace_back(std::move(ref), std::move(status));
}

std::optional<std::string> PushRejections::last() const {
  std::lock_guard lock(mutex_);
  if (refused_.empty()) return std::nullopt;
  return fmt::format("{}: {}", refused_.back().first, refused_.back().second);
}

std::vector<std::pair<std::string, std::string>> PushRejections::all() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

int git_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                             unsigned int allowed_types, void* payload) {
  auto& state = *static_cast<RemoteCallbackState*>(payload);
  return answer_credentials_request(state.credentials, out, url, username_from_url, allowed_types);
}

int push_rejection_recorder(const char* refname, const char* status, void* payload) {
  auto& state = *static_cast<RemoteCallbackState*>(payload);
  if (status && state.rejections) state.rejections->record(std::string(git_text(refname)), status);
  return 0;
}

git_remote_callbacks remote_callbacks(RemoteCallbackState& state) {
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.credentials = git_credentials_callback;
  if (state.rejections) callbacks.push_update_reference = push_rejection_recorder;
  callbacks.payload = &state;
  return callbacks;
}

}  // namespace quaverlin::environment

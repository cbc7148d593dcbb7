/*
 * Connects libgit2's C callbacks to the state of one push or fetch. `remote_callbacks` stores a
 * pointer to that state as the payload; each callback casts it back, then answers a credentials
 * request or passes what the remote reported to `PushRejections`, whose mutex guards both its list
 * and its text.
 */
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

void PushRejections::heard(std::string_view text) {
  constexpr std::size_t kKeep = 4096;
  std::lock_guard lock(mutex_);
  // With 4090 bytes held, a 10-byte text adds only its first 6; once 4096 are held, further text
  // is dropped.
  if (messages_.size() < kKeep) messages_.append(text.substr(0, kKeep - messages_.size()));
}

std::string PushRejections::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

namespace {

int remote_message_recorder(const char* text, int length, void* payload) {
  auto& state = *static_cast<RemoteCallbackState*>(payload);
  if (text != nullptr && length > 0 && state.rejections) {
    state.rejections->heard(std::string_view(text, static_cast<std::size_t>(length)));
  }
  return 0;
}

}  // namespace

int git_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                             unsigned int allowed_types, void* payload) {
  auto& state = *static_cast<RemoteCallbackState*>(payload);
  return answer_credentials_request(state.credentials, out, url, username_from_url, allowed_types);
}

int push_rejection_recorder(const char* refname, const char* status, void* payload) {
  auto& state = *static_cast<RemoteCallbackState*>(payload);
  // A null status means the remote accepted the reference, so nothing is recorded.
  if (status && state.rejections) state.rejections->record(std::string(git_text(refname)), status);
  return 0;
}

git_remote_callbacks remote_callbacks(RemoteCallbackState& state) {
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.credentials = git_credentials_callback;
  // Looked at once, here: `rejections` must be set before this call, or refusals go unrecorded.
  if (state.rejections) {
    callbacks.push_update_reference = push_rejection_recorder;
    callbacks.sideband_progress = remote_message_recorder;
  }
  // Keeps only the address, so `state` must stay in place until the operation ends.
  callbacks.payload = &state;
  return callbacks;
}

}  // namespace quaverlin::environment

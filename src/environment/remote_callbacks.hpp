#pragma once
// The callbacks every push and fetch registers with the library: credentials,
// and for pushes the record of references the remote refused.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The references a remote refused during one push, with its status texts.
class PushRejections {
 public:
  void record(std::string ref, std::string status);
  // "<ref>: <status>" of the last refusal, if any.
  std::optional<std::string> last() const;
  // Every refusal in the order the remote reported them.
  std::vector<std::pair<std::string, std::string>> all() const;
  // What the remote said on the way ("remote: GH006: Protected branch
  // update failed ..."), its own words for a refusal; the first few KiB.
  void heard(std::string_view text);
  std::string messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> refused_;
  std::string messages_;
};

// The one payload of a remote operation's callbacks; lives exactly as long as
// the one push or fetch, so every operation starts with a fresh answer.
struct RemoteCallbackState {
  explicit RemoteCallbackState(const ForgeTokenLookup& tokens) : credentials{&tokens, false} {}
  CredentialRequestState credentials;
  PushRejections* rejections = nullptr;  // set for pushes that report refusals
};

// The libgit2 credentials callback over a RemoteCallbackState payload.
int git_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                             unsigned int allowed_types, void* payload);

// The libgit2 push-update callback over a RemoteCallbackState payload: records
// each refused reference and always answers success, so a refusal shows in
// the rejections rather than as a failed push.
int push_rejection_recorder(const char* refname, const char* status, void* payload);

// Callbacks with `state` as payload: credentials always, the rejection
// recorder and the remote's messages when `state.rejections` is set.
git_remote_callbacks remote_callbacks(RemoteCallbackState& state);

}  // namespace quaverlin::environment

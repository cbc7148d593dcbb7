#pragma once
// One connection to a remote to list its refs, for the tests of the limits
// on remote work: "listed", or what the git library said when it failed.

#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "environment/git_library.hpp"

namespace quaverlin::environment::test {

inline std::string list_remote(const std::string& url) {
#if defined(__SANITIZE_ADDRESS__)
  // libgit2 1.5's SSH transport leaves two small buffers of a connect whose
  // handshake failed behind: the library's, not counted as this program's.
  std::optional<__lsan::ScopedDisabler> library_leaks;
  if (url.starts_with("ssh://")) library_leaks.emplace();
#endif
  ensure_git_library();
  git_remote* raw = nullptr;
  if (int rc = git_remote_create_anonymous(&raw, nullptr, url.c_str()); rc != 0) return git2_error_text(rc);
  GitPtr<git_remote> remote(raw);
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.certificate_check = [](git_cert*, int, const char*, void*) { return 0; };
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr); rc != 0) {
    return git2_error_text(rc);
  }
  git_remote_disconnect(remote.get());
  return "listed";
}

}  // namespace quaverlin::environment::test

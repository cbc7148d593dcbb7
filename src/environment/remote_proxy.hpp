#pragma once
// The proxy of a connection to a remote, chosen as git chooses it: the
// library reads the remote's and http's "proxy" settings, then https_proxy
// (HTTPS_PROXY) unless no_proxy (NO_PROXY) names the host. A loopback host is
// no exception unless no_proxy says so, as with git. The library sends only
// HTTPS through a proxy: plain HTTP, SSH and local remotes connect directly.

#include <string>
#include <string_view>

#include <git2.h>

namespace quaverlin::environment {

class RemoteProxy {
 public:
  // The proxy for a connection to `remote_url`.
  explicit RemoteProxy(std::string_view remote_url);
  RemoteProxy(const RemoteProxy&) = delete;
  RemoteProxy& operator=(const RemoteProxy&) = delete;

  // For the library's fetch, push and connect options; valid while this
  // object lives.
  [[nodiscard]] const git_proxy_options& options() const { return options_; }

 private:
  std::string url_;
  git_proxy_options options_ = GIT_PROXY_OPTIONS_INIT;
};

}  // namespace quaverlin::environment

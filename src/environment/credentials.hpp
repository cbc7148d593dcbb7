#pragma once
// Credentials for every push and fetch: the forge token of the connected
// account, the SSH agent, the user's git credential helpers, the platform's
// integrated sign-in. One answer per remote operation, so a refused token
// ends the operation at once instead of looping.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// A connected forge account as the git operations use it.
struct GitCredentials {
  // The host the account belongs to ("github.com"; "git.example.com:8443"
  // when the account names a port). The token goes to no other host.
  std::string host;
  std::string token;
  // A Bitbucket account with a refresh token (chooses the user name Bitbucket
  // cloud expects).
  bool bitbucket_oauth = false;
};

// The account whose token may answer a remote on `host`, if any. Every
// remote operation takes one; an empty function offers no token.
using ForgeTokenLookup = std::function<std::optional<GitCredentials>(std::string_view host)>;

// A lookup that answers with `account` for its own host and nothing else.
ForgeTokenLookup account_token(std::optional<GitCredentials> account);

// The parts of a remote URL the token rule looks at.
struct RemoteEndpoint {
  std::string scheme;  // "https", "http", "ssh", "file", ... lowercase
  std::string host;    // lowercase, IPv6 without brackets
  std::optional<std::uint16_t> port;
};
std::optional<RemoteEndpoint> parse_remote_endpoint(std::string_view url);

// `text` with the user information of every "scheme://user[:password]@host"
// URL in it replaced by "***": a token pasted as a URL's user name is as
// secret as a password. For every log line that may carry a remote URL (or a
// library error quoting one).
std::string redact_url_credentials(std::string_view text);

// Whether `account` may be offered to `endpoint`: the account's host (and
// port, when it names one) match, and the transport is HTTPS, or plain HTTP to
// a loopback address.
bool token_may_go_to(const GitCredentials& account, const RemoteEndpoint& endpoint);

// What one remote operation has answered so far.
struct CredentialRequestState {
  const ForgeTokenLookup* tokens = nullptr;
  bool attempted = false;
};

// Answers one credentials request of the library (its arguments as the
// library gives them), at most once per state: a second request fails with
// "authentication failed". In order: the forge token, when the rules above
// allow it for this URL; the SSH agent; the user's git credential helpers;
// the platform's integrated sign-in; else "No supported credential type".
// A request for the user name alone (an SSH URL without one) is answered
// with "git" and does not count as the attempt.
int answer_credentials_request(CredentialRequestState& state, git_credential** out, const char* url,
                               const char* username_from_url, unsigned int allowed_types);

}  // namespace quaverlin::environment

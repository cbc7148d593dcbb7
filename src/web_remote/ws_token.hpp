#pragma once
// The secrets a web remote server runs with: the Basic credentials from the
// settings and the websocket token, drawn at random for each start (never
// derived from the password, so a page cached anywhere or a leaked token
// tells nothing about the credentials and dies with the server).

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::web_remote {

struct WebRemoteCredentials {
  std::string username;
  std::string password;
};

// 32 random bytes in the URL-safe Base64 alphabet without padding: 43 characters.
std::string new_ws_token();

// Equal length and bytes, compared in time that does not depend on where
// the texts differ.
bool same_secret(std::string_view given, std::string_view expected);

// Whether an `Authorization` header value carries exactly these credentials:
// "Basic " and the standard Base64 (canonical padding) of "user:password".
bool basic_credentials_match(std::string_view header, const WebRemoteCredentials& credentials);

// Whether the first websocket frame signs in: {"type":"auth","token":<token>}
// with exactly this token (other members are ignored); never for an empty
// expected token.
bool auth_frame_passes(std::string_view text, std::string_view expected_token);

// What a signing-in frame asks besides its token: `resume`, a page that
// connects again on its own after its socket was lost, and `page`, the id
// the page drew when it loaded (at most 64 characters; longer is none).
struct AuthRequest {
  bool resume = false;
  std::string page;
};
// The request of a frame that signs in (as auth_frame_passes), or none.
std::optional<AuthRequest> read_auth_frame(std::string_view text, std::string_view expected_token);

}  // namespace quaverlin::web_remote

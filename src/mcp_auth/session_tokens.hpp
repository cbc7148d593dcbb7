#pragma once
// The tokens that let an agent reach the local MCP server. Each session gets
// a fresh random token when its agent starts; the agent's environment carries
// it (kTokenEnvVar) and the agent's registration of our server sends it as
// "Authorization: Bearer <token>". The server answers only requests carrying a
// token it knows, and a session token only speaks for its own session.
//
// An agent program that cannot take a header from its environment gets the
// per-installation token instead (kept by the agent-configuration area in a
// 0600 file); it is bound to no session and the server then finds the session
// from the call's directory alone.
//
// Tokens are kept only as SHA-256 digests, so the table never holds a usable
// secret and lookups compare digests, never the tokens themselves.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::mcp_auth {

inline constexpr std::string_view kTokenEnvVar = "QUAVERLIN_MCP_TOKEN";

// Who a known token speaks for.
struct TokenHolder {
  // The session of a session token; none for the installation token.
  std::optional<std::string> session_id;
  // The terminal a session token was issued under, as the MCP endpoint
  // keeps it beside the session (a guest agent's names the session before
  // "::guest:"); none for the installation token.
  std::optional<std::string> terminal_id;
  friend bool operator==(const TokenHolder&, const TokenHolder&) = default;
};

class SessionTokenRegistry {
 public:
  // A new random token for `session_id` (64 lowercase hex digits); an earlier
  // token of the same session stops working.
  std::string issue(std::string_view session_id);
  // Forgets the session's token (its agent ended).
  void revoke(std::string_view session_id);
  // Forgets the session's token only while it is still `token`: the end of
  // an agent leaves alone the token a later start of the session was given.
  void revoke(std::string_view session_id, std::string_view token);
  // Accepts `token` as the per-installation token from now on (replacing an
  // earlier one). Tokens shorter than 32 characters are refused (false).
  bool set_installation_token(std::string_view token);
  // Who `token` speaks for; none when it is not known.
  [[nodiscard]] std::optional<TokenHolder> lookup(std::string_view token) const;
  [[nodiscard]] std::size_t session_count() const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  static Digest digest(std::string_view token);

  mutable std::mutex mutex_;
  std::map<Digest, std::string> session_by_digest_;
  std::map<std::string, Digest, std::less<>> digest_by_session_;
  std::optional<Digest> installation_;
};

// The registry of this process, shared by the agents area (which issues and
// revokes) and the MCP server (which looks up).
SessionTokenRegistry& session_tokens();

// A fresh random token (64 lowercase hex digits) from the system's CSPRNG.
std::string new_token();

}  // namespace quaverlin::mcp_auth

/*
 * Makes random bearer tokens and resolves a presented token to the session it speaks for, or to
 * the installation. Two maps mirror each other under one mutex, digest to session for lookups and
 * session to digest for replacing and revoking, so a change to one must be made in the other.
 * Tokens are made and hashed before the lock is taken, which leaves only map work and comparisons
 * inside it.
 */
#include "mcp_auth/session_tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quaverlin::mcp_auth {

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness no token may be made; a predictable one would let
    // any local program drive the workspace.
    throw std::runtime_error("no random bytes for an MCP session token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so the byte 0xA7 is written as "a7" and 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

SessionTokenRegistry::Digest SessionTokenRegistry::digest(std::string_view token) {
  Digest out{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string SessionTokenRegistry::issue(std::string_view session_id) {
  auto token = new_token();
  const auto d = digest(token);
  std::lock_guard lock(mutex_);
  // The earlier digest must leave both maps, or lookup would still find the old token. The digest
  // is erased through `it` first, because erasing `it` ends its use.
  if (auto it = digest_by_session_.find(session_id); it != digest_by_session_.end()) {
    session_by_digest_.erase(it->second);
    digest_by_session_.erase(it);
  }
  session_by_digest_.emplace(d, std::string(session_id));
  digest_by_session_.emplace(std::string(session_id), d);
  return token;
}

void SessionTokenRegistry::revoke(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = digest_by_session_.find(session_id); it != digest_by_session_.end()) {
    session_by_digest_.erase(it->second);
    digest_by_session_.erase(it);
  }
}

void SessionTokenRegistry::revoke(std::string_view session_id, std::string_view token) {
  const auto d = digest(token);
  std::lock_guard lock(mutex_);
  auto it = digest_by_session_.find(session_id);
  // If the session was issued token B after token A, a revoke with A returns here and B keeps
  // working.
  if (it == digest_by_session_.end() || CRYPTO_memcmp(it->second.data(), d.data(), d.size()) != 0) return;
  session_by_digest_.erase(it->second);
  digest_by_session_.erase(it);
}

bool SessionTokenRegistry::set_installation_token(std::string_view token) {
  // Checked before anything changes, so a refused token leaves an earlier installation token in
  // force.
  if (token.size() < 32) return false;
  const auto d = digest(token);
  std::lock_guard lock(mutex_);
  installation_ = d;
  return true;
}

std::optional<TokenHolder> SessionTokenRegistry::lookup(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const auto d = digest(token);
  std::lock_guard lock(mutex_);
  if (auto it = session_by_digest_.find(d); it != session_by_digest_.end()) return TokenHolder{it->second};
  // A holder without a session means the installation token; an unknown token gives nullopt
  // instead, and callers must tell the two apart.
  if (installation_ && CRYPTO_memcmp(installation_->data(), d.data(), d.size()) == 0) return TokenHolder{};
  return std::nullopt;
}

std::size_t SessionTokenRegistry::session_count() const {
  std::lock_guard lock(mutex_);
  return session_by_digest_.size();
}

SessionTokenRegistry& session_tokens() {
  static SessionTokenRegistry registry;
  return registry;
}

}  // namespace quaverlin::mcp_auth

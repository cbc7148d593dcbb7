#pragma once
// Sealing of secrets kept at rest (account tokens, storage keys, MCP server
// environment values, the web-remote password).
//
// The key is 32 random bytes in the file "secrets.key" in the data folder,
// readable by its owner only, made when a value is first sealed (opening
// never makes one); the application and its tools (migration, purge) share
// it. A sealed blob is a fresh 12-byte nonce, the AES-256-GCM ciphertext and
// the 16-byte tag. A database or settings file copied to another machine,
// without the key file, cannot be opened there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::secrets {

inline constexpr std::string_view kKeyFileName = "secrets.key";
// Begins every sealed text value; no token of the supported services, nor a
// password anyone types, begins with it, so older values stored in the clear
// are told apart.
inline constexpr std::string_view kSealedPrefix = "quaverlin-sealed:v1:";

using Key = std::array<std::uint8_t, 32>;

std::filesystem::path key_file_path(const std::filesystem::path& data_dir);

// The key of `data_dir`, creating the key file (mode 0600) when there is none.
// Concurrent first calls, also from other processes, end with the one key.
Result<Key> load_or_create_key(const std::filesystem::path& data_dir);
// The key of `data_dir` as it is; a missing key file is an error and nothing
// is created. Opening sealed values uses this one.
Result<Key> load_key(const std::filesystem::path& data_dir);

// nonce (12) + ciphertext + tag (16): always 28 bytes longer than `plaintext`.
Result<std::string> seal_blob(const Key& key, std::string_view plaintext);
// Fails with "Encrypted blob too short" (under 12 bytes) or "Decryption failed
// (wrong machine or tampered data)".
Result<std::string> open_blob(const Key& key, std::string_view blob);


// The text form kept in a column or a file: kSealedPrefix + base64 of the blob.
Result<std::string> seal(std::string_view plaintext, const std::filesystem::path& data_dir);
bool is_sealed(std::string_view stored);
// A sealed text opened to its plaintext; any other text is a value stored in
// the clear by an earlier version and comes back unchanged.
Result<std::string> unseal(std::string_view stored, const std::filesystem::path& data_dir);

// The form without the prefix (base64 of the blob), for values that are
// always sealed, such as the environment values of MCP servers.
Result<std::string> seal_to_base64(std::string_view plaintext, const std::filesystem::path& data_dir);
Result<std::string> open_from_base64(std::string_view text, const std::filesystem::path& data_dir);

}  // namespace quaverlin::secrets

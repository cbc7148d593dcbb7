/*
 * Seals short strings with AES-256-GCM under a key kept in a file in the data directory, and opens
 * them again. Sealing goes from seal through seal_to_base64 to seal_blob, and unseal takes the
 * same layers in reverse. The two directions differ in how they get the key: sealing may create
 * the key file, opening only reads it. The key is read from disk on each call and no state is held
 * in memory between calls, so the file is all that concurrent callers share.
 */
#include "secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ids/random_ids.hpp"
#include "platform/unique_fd.hpp"
#include "text/base64.hpp"

namespace quaverlin::secrets {
namespace {

// Sizes of the parts that frame a blob: nonce, then ciphertext, then tag. Values already stored
// depend on both sizes and on that order.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kDecryptionFailed = "Decryption failed (wrong machine or tampered data)";

// Takes the oldest queued error as the reason and drops the rest, so that a later failure does not
// report a leftover of this one.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

// Reads errno as it stands, so call it before any other call that may change it.
std::string errno_text() { return std::strerror(errno); }

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

using platform::UniqueFd;

// Three outcomes: true with `key` filled, false when the file does not exist, and an error for
// everything else. Only the false result lets load_or_create_key make a new key; an unreadable or
// damaged file must never lead there. `key` is written only on success.
Result<bool> read_key_file(const std::filesystem::path& path, Key& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return fail(AppError::io(fmt::format("Failed to read secret key file {}: {}", path.string(), errno_text())));
  }
  // Larger than the key, so that a file that is too long shows up as a wrong size instead of being
  // cut to fit. A longer file is read only up to 64 bytes, and the error then says 64 were found.
  std::array<std::uint8_t, 64> buffer{};
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(AppError::io(fmt::format("Failed to read secret key file {}: {}", path.string(), errno_text())));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total != key.size()) {
    return fail(AppError::io(
        fmt::format("Secret key file {} is damaged: expected {} bytes, found {}", path.string(), key.size(), total)));
  }
  std::memcpy(key.data(), buffer.data(), key.size());
  return true;
}

// A new key goes to a private temporary file first and is then linked under
// the final name. link() fails when the name exists, so a second creator
// (another thread or process) never replaces a key that may already seal
// values; it reads the winner's key instead.
Result<void> create_key_file(const std::filesystem::path& path) {
  // Missing ancestors get default permissions; only the last directory is made with 0700, and one
  // that already exists keeps its mode. A failure to make the ancestors is not checked here
  // because the mkdir below then fails and reports it.
  const auto dir = path.parent_path();
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(AppError::io(fmt::format("Failed to create data dir {}: {}", dir.string(), errno_text())));
  }
  const auto fresh = ids::random_bytes(Key{}.size());
  // The temporary file sits in the same directory as the key because link() cannot cross file
  // systems.
  const auto temp = dir / fmt::format(".{}.{}.tmp", kKeyFileName, ids::random_alnum_id(12));
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail(AppError::io(fmt::format("Failed to create secret key file {}: {}", temp.string(), errno_text())));
    }
    if (::write(fd.get(), fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()) || ::fsync(fd.get()) != 0) {
      // Saved before unlink, which may overwrite errno.
      const std::string reason = errno_text();
      ::unlink(temp.c_str());
      return fail(AppError::io(fmt::format("Failed to write secret key file {}: {}", temp.string(), reason)));
    }
  }
  // The contents were synced before this point, so the final name never refers to a half-written
  // key.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  // EEXIST counts as success: another creator's key is in place, and the caller reads it from the
  // file.
  if (linked != 0 && link_errno != EEXIST) {
    return fail(AppError::io(
        fmt::format("Failed to create secret key file {}: {}", path.string(), std::strerror(link_errno))));
  }
  // Syncs the directory so that the new name itself survives a crash. This is best effort, and a
  // failure is not reported.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::filesystem::path key_file_path(const std::filesystem::path& data_dir) { return data_dir / kKeyFileName; }

Result<Key> load_key(const std::filesystem::path& data_dir) {
  const auto path = key_file_path(data_dir);
  Key key{};
  auto found = read_key_file(path, key);
  if (!found) return fail(found.error());
  if (!*found) {
    return fail(AppError::io(fmt::format(
        "Secret key file {} is missing: values sealed on this machine cannot be opened without it", path.string())));
  }
  return key;
}

Result<Key> load_or_create_key(const std::filesystem::path& data_dir) {
  const auto path = key_file_path(data_dir);
  Key key{};
  auto found = read_key_file(path, key);
  if (!found) return fail(found.error());
  if (*found) return key;
  if (auto made = create_key_file(path); !made) return fail(made.error());
  // Read back instead of returning the bytes just generated, since another creator's key may have
  // won the name.
  found = read_key_file(path, key);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::io(fmt::format("Secret key file {} vanished after creation", path.string())));
  return key;
}

// The result is 28 bytes longer than the plaintext: 5 bytes give 33, with the nonce at 0, the
// ciphertext at 12 and the tag at 17. Empty text gives a blob of nonce and tag alone.
Result<std::string> seal_blob(const Key& key, std::string_view plaintext) {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each blob: repeating one under the same key breaks GCM's secrecy and its
  // tamper check.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return fail(AppError::internal("Failed to generate nonce: " + openssl_reason()));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
    return fail(AppError::internal("Failed to create AES key: " + openssl_reason()));
  }
  int written = 0;
  auto* cipher = nonce + kNonceSize;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail(AppError::internal("Encryption failed: " + openssl_reason()));
  }
  int final_written = 0;
  // The tag exists only once the final step has run, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + plaintext.size()) != 1) {
    return fail(AppError::internal("Encryption failed: " + openssl_reason()));
  }
  return out;
}

Result<std::string> open_blob(const Key& key, std::string_view blob) {
  if (blob.size() < kNonceSize) return fail(AppError::internal("Encrypted blob too short"));
  if (blob.size() < kNonceSize + kTagSize) return fail(AppError::internal(std::string(kDecryptionFailed)));
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  // Cannot wrap below zero after the size checks above; a 33-byte blob gives 5, a 28-byte one 0.
  const std::size_t cipher_size = blob.size() - kNonceSize - kTagSize;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
    return fail(AppError::internal("Failed to create AES key: " + openssl_reason()));
  }
  std::string plain(cipher_size, '\0');
  int written = 0;
  if (cipher_size > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                                           nonce + kNonceSize, static_cast<int>(cipher_size)) != 1) {
    // The caller gets one fixed message, so the queued details are dropped lest a later
    // openssl_reason pick them up.
    ERR_clear_error();
    return fail(AppError::internal(std::string(kDecryptionFailed)));
  }
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), nonce + kNonceSize + cipher_size, kTagSize);
  int final_written = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds `plain` is
  // unverified, and it is returned only afterwards.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) != 1) {
    ERR_clear_error();
    return fail(AppError::internal(std::string(kDecryptionFailed)));
  }
  return plain;
}

Result<std::string> seal_to_base64(std::string_view plaintext, const std::filesystem::path& data_dir) {
  auto key = load_or_create_key(data_dir);
  if (!key) return fail(key.error());
  auto blob = seal_blob(*key, plaintext);
  if (!blob) return fail(blob.error());
  return text::encode_base64(*blob);
}

Result<std::string> open_from_base64(std::string_view text, const std::filesystem::path& data_dir) {
  auto blob = text::decode_base64(text);
  if (!blob) return fail(blob.error());
  // Opening never makes a key: a fresh one opens nothing, and values sealed
  // under it afterwards would stop opening once the old key file is put back.
  auto key = load_key(data_dir);
  if (!key) return fail(key.error());
  return open_blob(*key, *blob);
}

// Does not look for an existing prefix: sealing a sealed value wraps it twice, and one unseal
// removes one layer.
Result<std::string> seal(std::string_view plaintext, const std::filesystem::path& data_dir) {
  auto text = seal_to_base64(plaintext, data_dir);
  if (!text) return fail(text.error());
  return std::string(kSealedPrefix) + *text;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> unseal(std::string_view stored, const std::filesystem::path& data_dir) {
  // A value without the prefix is taken as plain text and returned unchanged, without touching the
  // key file.
  if (!is_sealed(stored)) return std::string(stored);
  return open_from_base64(stored.substr(kSealedPrefix.size()), data_dir);
}

}  // namespace quaverlin::secrets

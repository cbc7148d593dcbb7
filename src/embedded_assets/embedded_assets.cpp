#include "embedded_assets/embedded_assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace quaverlin::embedded_assets {

namespace {

std::array<unsigned char, 32> sha256_of(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> decode(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = asset.size;
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail(AppError::internal(fmt::format("Built-in file {} could not be decompressed", asset.path)));
  }
  if (hex(sha256_of(out)) != asset.sha256) {
    return fail(AppError::internal(fmt::format("Built-in file {} does not match its recorded hash", asset.path)));
  }
  return out;
}

struct Cache {
  std::mutex mutex;
  std::map<std::string_view, std::shared_ptr<const std::string>> decoded;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

const EmbeddedAsset* find(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto table = all();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& entry, std::string_view key) { return entry.path < key; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::shared_ptr<const std::string>> bytes(const EmbeddedAsset& asset) {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.decoded.find(asset.path); it != c.decoded.end()) return it->second;
  }
  // Decoded outside the lock; two first readers may both decode, one result is kept.
  auto decoded = decode(asset);
  if (!decoded) return fail(decoded.error());
  auto shared = std::make_shared<const std::string>(std::move(*decoded));
  std::lock_guard lock(c.mutex);
  return c.decoded.try_emplace(asset.path, std::move(shared)).first->second;
}

std::string script_hash_source(std::string_view script) {
  return "'sha256-" + base64(sha256_of(script)) + "'";
}

std::string content_security_policy_with_scripts(std::span<const std::string_view> inline_scripts) {
  std::string policy(content_security_policy());
  constexpr std::string_view kScriptSrc = "script-src 'self'";
  const auto at = policy.find(kScriptSrc);
  if (at == std::string::npos) return policy;
  std::string added;
  for (auto script : inline_scripts) added.append(" ").append(script_hash_source(script));
  policy.insert(at + kScriptSrc.size(), added);
  return policy;
}

}  // namespace quaverlin::embedded_assets

/*
 * Hands out compiled-in files from a sorted table and builds the content security policy that goes
 * with them. A lookup through find yields a table entry, and bytes turns that entry into
 * decompressed, hash-checked content held in one process-wide cache. The policy side is text work:
 * script bodies are hashed into source expressions, and each policy is assembled by
 * policy_with_script_sources, so a directive changed there changes for all callers.
 */
#include "embedded_assets/embedded_assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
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
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator. A
  // 32-byte digest gives 4 * (34 / 3) = 44 characters.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> decode(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A recorded size that is too
  // small makes the decoder fail; one that is too large is caught by the comparison.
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
  // The keys are views of the assets' paths, not copies, so the path text of an asset given to
  // bytes must live as long as this map.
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
  // Failures are not cached: the next call for the same asset decodes again.
  if (!decoded) return fail(decoded.error());
  auto shared = std::make_shared<const std::string>(std::move(*decoded));
  std::lock_guard lock(c.mutex);
  // try_emplace leaves an existing entry alone, so the slower of two decoders drops its copy and
  // both callers share one string.
  return c.decoded.try_emplace(asset.path, std::move(shared)).first->second;
}

std::string script_hash_source(std::string_view script) {
  return "'sha256-" + base64(sha256_of(script)) + "'";
}

std::vector<std::string> inline_script_sources(std::string_view page) {
  constexpr std::string_view kOpen = "<script";
  constexpr std::string_view kClose = "</script>";
  std::vector<std::string> sources;
  for (auto at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at + 1)) {
    const auto tag_end = page.find('>', at + kOpen.size());
    if (tag_end == std::string_view::npos) break;
    const std::string_view attributes = page.substr(at + kOpen.size(), tag_end - at - kOpen.size());
    // "src=" as a word of its own: the script comes from a file.
    bool from_file = false;
    for (auto src = attributes.find("src="); src != std::string_view::npos; src = attributes.find("src=", src + 1)) {
      const unsigned char before = static_cast<unsigned char>(src == 0 ? kOpen.back() : attributes[src - 1]);
      if (!std::isalnum(before) && before != '_') from_file = true;
    }
    const auto close = page.find(kClose, tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!from_file) {
      // The hash covers every character between the tags, spaces and line breaks included, because
      // the browser hashes that same text.
      std::string source = script_hash_source(page.substr(tag_end + 1, close - tag_end - 1));
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(std::move(source));
    }
    // Lands on the '>' of the closing tag, and the loop's at + 1 resumes right after it. A
    // "<script" inside a script's own text is therefore not taken for another tag.
    at = close + kClose.size() - 1;
  }
  return sources;
}

std::string policy_with_script_sources(std::span<const std::string_view> script_sources) {
  std::string scripts = "script-src 'self'";
  for (auto source : script_sources) scripts.append(" ").append(source);
  // In a browser base-uri, form-action and frame-ancestors do not fall back to default-src, so
  // leaving one out would lift that limit, not inherit 'self'.
  return "default-src 'self'; " + scripts +
         // The terminal sets its colours and sizes through style elements of its own.
         "; style-src 'self' 'unsafe-inline'"
         "; img-src 'self' data: blob: https:"
         "; font-src 'self' data:"
         "; connect-src 'self'"
         "; frame-src 'none'; child-src 'none'; object-src 'none'"
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string_view content_security_policy() {
  static const std::string policy = policy_with_script_sources(inline_script_hashes());
  return policy;
}

std::string content_security_policy_with_scripts(std::span<const std::string_view> inline_scripts) {
  std::vector<std::string> added;
  for (auto script : inline_scripts) added.push_back(script_hash_source(script));
  // These views point into the strings of added, which is therefore filled completely first and
  // lives until the policy is built.
  std::vector<std::string_view> sources(added.begin(), added.end());
  sources.insert(sources.end(), inline_script_hashes().begin(), inline_script_hashes().end());
  return policy_with_script_sources(sources);
}

}  // namespace quaverlin::embedded_assets

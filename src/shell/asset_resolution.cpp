#include "shell/asset_resolution.hpp"

#include <array>
#include <utility>

#include "logging/logger.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace quaverlin::shell {
namespace {

std::optional<ResolvedAsset> try_key(const std::string& path, const AssetReader& read) {
  std::string key = normalise_asset_key(path);
  auto bytes = read(key);
  if (!bytes) return std::nullopt;
  ResolvedAsset asset;
  asset.mime_type = std::string(mime_type_for(key));
  asset.is_document = key.ends_with(".html");
  asset.key = std::move(key);
  asset.bytes = std::move(*bytes);
  return asset;
}

}  // namespace

std::string normalise_asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string decode_request_path(std::string_view path) {
  return text::lossy_utf8(text::decode_percent_escapes(path));
}

std::optional<ResolvedAsset> resolve_asset(std::string_view request_path, const AssetReader& read) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = decode_request_path(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  if (auto asset = try_key(path, read)) return asset;
  auto log = logging::logger("quaverlin_lib::shell::assets");
  for (const std::string& fallback : {path + ".html", path + "/index.html", std::string("index.html")}) {
    log->debug("Asset {} not found, trying {}", path, fallback);
    if (auto asset = try_key(fallback, read)) return asset;
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quaverlin::shell

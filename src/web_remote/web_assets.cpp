#include "web_remote/web_assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "embedded_assets/embedded_assets.hpp"
#include "logging/logger.hpp"

namespace quaverlin::web_remote {

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"dark light\">\n"
    "<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;"
    "line-height:1.5}</style>\n"
    "<title>Quaverlin web remote</title>\n</head>\n<body>\n"
    "<h1>Quaverlin web remote</h1>\n"
    "<p>The web remote of this Quaverlin workspace is running and you are signed in.</p>\n"
    "<p>This build carries no front end yet; clients drive the workspace through the websocket at "
    "<code>/ws</code>.</p>\n</body>\n</html>\n";

constexpr std::array<WebAsset, 1> kPlaceholder = {{{"index.html", kPlaceholderPage}}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMediaTypes = {{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
}};

}  // namespace

const WebAsset* SortedWebAssets::find(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const WebAsset& entry, const std::string& k) { return entry.path < k; });
  if (it == entries_.end() || it->path != key) return nullptr;
  return &*it;
}

std::shared_ptr<const WebAssets> placeholder_web_assets() {
  static const auto table = std::make_shared<const SortedWebAssets>(kPlaceholder);
  return table;
}

std::shared_ptr<const WebAssets> built_in_web_assets() {
  // The table and the decoded bytes live as long as the process.
  struct BuiltIn final : WebAssets {
    std::vector<WebAsset> entries;
    SortedWebAssets sorted{std::span<const WebAsset>{}};
    BuiltIn() {
      for (const auto& asset : embedded_assets::all()) {
        auto decoded = embedded_assets::bytes(asset);
        if (!decoded) {
          logging::logger("quaverlin_lib::web_remote::server")->error("{}", decoded.error().display());
          continue;
        }
        entries.push_back({asset.path, **decoded, asset.content_type, asset.brotli, asset.sha256});
      }
      sorted = SortedWebAssets(entries);
    }
    [[nodiscard]] const WebAsset* find(std::string_view path) const override { return sorted.find(path); }
  };
  static const auto table = std::make_shared<const BuiltIn>();
  return table;
}

std::string_view media_type_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot + 1));
  for (auto& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "woff") return "font/woff";
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace quaverlin::web_remote

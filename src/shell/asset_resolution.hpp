#pragma once
// Turning a request of the web view into an asset of the front end: the path
// is percent-decoded and normalised to a key, then tried as itself, with
// ".html", with "/index.html", and finally the entry document stands in (the
// front end routes on its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::shell {

// Shared and never changed: a file kept decoded is served without a copy.
using AssetBytes = std::shared_ptr<const std::string>;
// Reads one asset by its exact key ("/index.html"); none when there is no such asset.
using AssetReader = std::function<std::optional<AssetBytes>(std::string_view key)>;

struct ResolvedAsset {
  std::string key;  // the key that matched
  AssetBytes bytes;
  std::string mime_type;
  bool is_document = false;  // served as an HTML document
};

// "/" and "\" separate segments; empty and "." segments are dropped; the key
// begins with "/" and has no trailing "/".
std::string normalise_asset_key(std::string_view path);

// Percent-decoding of a request path; sequences that are not valid UTF-8
// become U+FFFD.
std::string decode_request_path(std::string_view path);

// The whole resolution; none when not even the entry document exists.
std::optional<ResolvedAsset> resolve_asset(std::string_view request_path, const AssetReader& read);

// The MIME type served for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace quaverlin::shell

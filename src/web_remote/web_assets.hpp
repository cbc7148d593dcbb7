#pragma once
// The front end's files as the web remote serves them: from memory, by their
// relative path ("index.html", "app.js"). The program's own front end comes
// from the built-in table (`built_in_web_assets`); a server may be given
// another table, such as the small stand-in page.

#include <memory>
#include <span>
#include <string_view>

namespace quaverlin::web_remote {

struct WebAsset {
  std::string_view path;  // relative, with forward slashes
  std::string_view bytes;
  std::string_view content_type;  // empty: by the path's extension
  std::string_view brotli;        // the same bytes brotli-compressed, when stored so
  std::string_view sha256;        // hex of `bytes`, when known (the entity tag)
};

class WebAssets {
 public:
  virtual ~WebAssets() = default;
  // Exact, case-sensitive lookup; backslashes count as forward slashes.
  [[nodiscard]] virtual const WebAsset* find(std::string_view path) const = 0;
};

// A table over entries sorted by path (binary search); the entries must
// outlive it.
class SortedWebAssets final : public WebAssets {
 public:
  explicit SortedWebAssets(std::span<const WebAsset> sorted) : entries_(sorted) {}
  [[nodiscard]] const WebAsset* find(std::string_view path) const override;

 private:
  std::span<const WebAsset> entries_;
};

// A small page that says the web remote is running, for servers given no front end.
std::shared_ptr<const WebAssets> placeholder_web_assets();

// The program's front end, decoded from the built-in table on first use.
std::shared_ptr<const WebAssets> built_in_web_assets();

// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string_view media_type_of(std::string_view path);

}  // namespace quaverlin::web_remote

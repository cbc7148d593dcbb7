#pragma once
// The front end's files as the web remote serves them: from memory, by their
// relative path ("index.html", "assets/app.js"). The front end's build fills
// a table of its own; until it exists the server serves a small page that
// says what is running.

#include <memory>
#include <span>
#include <string_view>

namespace quaverlin::web_remote {

struct WebAsset {
  std::string_view path;  // relative, with forward slashes
  std::string_view bytes;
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

// The page served while the program carries no front end.
std::shared_ptr<const WebAssets> placeholder_web_assets();

// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string_view media_type_of(std::string_view path);

}  // namespace quaverlin::web_remote

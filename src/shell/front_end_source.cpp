#include "shell/front_end_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "embedded_assets/embedded_assets.hpp"
#include "platform/unique_fd.hpp"
#include "shell/clerk_plugin.hpp"
#include "shell/content_policy.hpp"

namespace quaverlin::shell {
namespace {

constexpr off_t kMaxAssetBytes = 64 * 1024 * 1024;

constexpr std::string_view kStandInPage = R"(<!doctype html>
<html lang="en" style="color-scheme: dark light">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quaverlin</title>
<link rel="stylesheet" href="/stand-in.css">
<script type="module" src="/stand-in.js"></script>
</head>
<body>
<main>
<h1>Quaverlin</h1>
<p id="status">Starting&hellip;</p>
</main>
</body>
</html>
)";

constexpr std::string_view kStandInStyle = R"(body { font-family: system-ui, sans-serif; margin: 0; min-height: 100vh;
  display: grid; place-items: center; background: #09090b; color: #fafafa; }
main { text-align: center; }
h1 { font-size: 2.5rem; letter-spacing: 0.02em; color: #4d86e6; margin: 0 0 0.5rem; }
p { color: #a1a1aa; }
)";

constexpr std::string_view kStandInScript = R"(const status = document.getElementById("status");
try {
  const version = await window.__QUAVERLIN_DESKTOP__.invoke("plugin:app|version", {});
  status.textContent = "Version " + version + " \u2014 the desktop shell is running.";
} catch (error) {
  status.textContent = String(error);
}
)";

AssetBytes bytes_of(std::string_view text) { return std::make_shared<const std::string>(text); }

}  // namespace

AssetReader stand_in_reader() {
  return [](std::string_view key) -> std::optional<AssetBytes> {
    if (key == "/index.html") return bytes_of(kStandInPage);
    if (key == "/stand-in.css") return bytes_of(kStandInStyle);
    if (key == "/stand-in.js") return bytes_of(kStandInScript);
    return std::nullopt;
  };
}

AssetReader folder_reader(std::filesystem::path folder) {
  return [folder = std::move(folder)](std::string_view key) -> std::optional<AssetBytes> {
    // Keys are normalised; a ".." segment could still leave the folder.
    if (key.find("/../") != std::string_view::npos || key.ends_with("/..")) return std::nullopt;
    // The leading slash is dropped because joining an absolute path would discard `folder`:
    // "/assets/app.js" under "/srv/ui" becomes "/srv/ui/assets/app.js".
    const auto path = folder / std::filesystem::path(key.substr(1));
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat info {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read. A
    // folder can be opened for reading too, hence the test for a regular file.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxAssetBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    // A read may return less than asked for, so it repeats until the measured size is reached. A
    // file that shrinks meanwhile ends early and counts as missing, rather than being served with
    // a tail of zero bytes.
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return std::make_shared<const std::string>(std::move(bytes));
  };
}

AssetReader embedded_reader() {
  return [](std::string_view key) -> std::optional<AssetBytes> {
    const auto* asset = embedded_assets::find(key);
    if (asset == nullptr) return std::nullopt;
    auto bytes = embedded_assets::bytes(*asset);
    if (!bytes) return std::nullopt;  // a stream that does not decode reads as missing
    return std::move(*bytes);
  };
}

FrontEnd front_end() {
  FrontEnd chosen = [] {
    if (const char* folder = std::getenv("QUAVERLIN_FRONTEND_DIR"); folder != nullptr && *folder != '\0') {
      // The page's own inline scripts (the theme script) run as they do from
      // the built-in files: their hashes are taken once, from the page as it
      // is when the window opens.
      AssetReader read = folder_reader(folder);
      std::vector<std::string> scripts;
      // A folder without a readable page is still chosen; its policy is then built with no inline
      // scripts.
      if (auto page = read("/index.html")) scripts = embedded_assets::inline_script_sources(**page);
      return FrontEnd{std::move(read), content_security_policy(scripts)};
    }
    if (embedded_assets::find("index.html") != nullptr) {
      return FrontEnd{embedded_reader(), std::string(embedded_assets::content_security_policy())};
    }
    return FrontEnd{stand_in_reader(), content_security_policy({})};
  }();
  if (auto api = configured_frontend_api()) chosen.policy = allow_connect_origin(std::move(chosen.policy), api->origin);
  return chosen;
}

}  // namespace quaverlin::shell

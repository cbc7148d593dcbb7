#pragma once
// The front end's files, built into the program: the desktop window's URI
// scheme and the web remote serve them from here. Each file is stored
// brotli-compressed with the SHA-256 of its bytes; `bytes` decodes it once,
// checks the hash and keeps the result for the life of the process.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::embedded_assets {

struct EmbeddedAsset {
  std::string_view path;          // relative, forward slashes: "index.html", "app.js"
  std::string_view content_type;  // the Content-Type header value
  std::string_view sha256;        // lower-case hex of the decoded bytes
  std::string_view brotli;        // the stored, compressed bytes
  std::size_t size = 0;           // decoded size
};

// Every file, sorted by path.
std::span<const EmbeddedAsset> all();

// Exact, case-sensitive lookup; one leading '/' is ignored. nullptr when absent.
const EmbeddedAsset* find(std::string_view path);

// The decoded bytes, shared and never freed while the process runs.
Result<std::shared_ptr<const std::string>> bytes(const EmbeddedAsset& asset);

// The one content security policy of the front end's documents, wherever
// they are served from (these files, a development folder, the desktop
// shell's stand-in page, the web remote), with `script_sources`
// ("'sha256-<base64>'") admitted as inline scripts. Scripts only from the
// page's origin or by hash, no eval; images from the page, data: and blob:
// addresses and the web over HTTPS (the Markdown view shows the images of
// issue bodies and catalogue READMEs); no plug-ins, frames, form posts,
// <base> rewrite or foreign connections.
std::string policy_with_script_sources(std::span<const std::string_view> script_sources);

// That policy with the built-in pages' own inline scripts admitted.
std::string_view content_security_policy();

// The source expressions ("'sha256-<base64>'") of the pages' own inline
// scripts, for a server that writes its own policy.
std::span<const std::string_view> inline_script_hashes();

// The policy with more inline scripts admitted, such as a script a server
// writes into the page: each is added to script-src by its SHA-256.
std::string content_security_policy_with_scripts(std::span<const std::string_view> inline_scripts);

// "'sha256-<base64>'" of one inline script's text.
std::string script_hash_source(std::string_view script);

// The sources of an HTML page's inline scripts (those without a src
// attribute), in the page's order and each once: what its policy admits for
// a page served from a folder. The built-in pages are read the same way when
// they are written into the program (generate_table.mjs).
std::vector<std::string> inline_script_sources(std::string_view page);

}  // namespace quaverlin::embedded_assets

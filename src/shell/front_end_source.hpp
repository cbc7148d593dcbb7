#pragma once
// Where the web view's files come from: the front end built into the
// program, or, for front-end development, a folder named by
// QUAVERLIN_FRONTEND_DIR. Until the built front end is linked in, a small
// stand-in page is served.

#include <filesystem>

#include "shell/asset_resolution.hpp"

namespace quaverlin::shell {

// The reader the shell serves from (decided once per process).
AssetReader front_end_reader();

// Reads keys from a folder: "..", symlinks and files over 64 MiB are refused.
AssetReader folder_reader(std::filesystem::path folder);

// The built-in stand-in page and its script.
AssetReader stand_in_reader();

}  // namespace quaverlin::shell

#pragma once
// Where the web view's files come from: the front end built into the
// program, or, for front-end development, a folder named by
// QUAVERLIN_FRONTEND_DIR. A small stand-in page serves when a build carries
// no front end.

#include <filesystem>
#include <string>

#include "shell/asset_resolution.hpp"

namespace quaverlin::shell {

struct FrontEnd {
  AssetReader read;
  // The content security policy of its documents.
  std::string policy;
};

// What the shell serves (decided once per process).
FrontEnd front_end();

// The files built into the program.
AssetReader embedded_reader();

// Reads keys from a folder: "..", symlinks and files over 64 MiB are refused.
AssetReader folder_reader(std::filesystem::path folder);

// The built-in stand-in page and its script.
AssetReader stand_in_reader();

}  // namespace quaverlin::shell

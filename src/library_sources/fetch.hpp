#pragma once
// The source of a library an agent depends on, found through the package
// registries (the project's own ecosystems first) and cloned shallowly into
// the cache; a version fetched before through the same ecosystem comes from
// the cache, asking only the registries ahead of that ecosystem.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "library_sources/registry.hpp"

namespace quaverlin::library_sources {

struct LibrarySource {
  std::filesystem::path checkout;
  bool fresh = false;  // cloned now (the cache may need an eviction)
};

// The checkout folder below <data>/library-sources, or the error text.
// Fetches of one library version wait for each other, so a second caller
// finds the first one's checkout instead of removing it half-made, and an
// eviction leaves the version alone meanwhile (VersionFolderLock). The
// clone ends when its remote went silent or `stop` (the program's) asks.
std::expected<LibrarySource, std::string> fetch_library_source(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& project_root,
                                                               std::string_view library, std::string_view version,
                                                               const RegistryEndpoints& endpoints,
                                                               std::stop_token stop);

}  // namespace quaverlin::library_sources

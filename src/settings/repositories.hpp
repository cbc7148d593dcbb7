#pragma once
// The `repositories` section: the folder below which new clones are placed.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::settings {

// `.quaverlin/repos` in the user's home folder, computed afresh at each call;
// "~/.quaverlin/repos" (not expanded) when there is no home folder. It ignores
// QUAVERLIN_HOME on purpose: the clone folder is the user's, not the system's.
std::string default_clone_directory();

// The folder a `clone_directory` setting names, as every user of it takes
// it: "~" and "~/..." in the user's home folder, a relative path below the
// home folder too (a clone must never land below whatever folder the
// program happened to start in), an empty one the default.
std::filesystem::path clone_directory_path(std::string_view setting);

struct RepositoriesConfig {
  std::string clone_directory = default_clone_directory();
  friend bool operator==(const RepositoriesConfig&, const RepositoriesConfig&) = default;
};

constexpr auto describe(records::tag<RepositoriesConfig>) {
  using R = RepositoriesConfig;
  return records::record<R>("RepositoriesConfig",
      records::field("clone_directory", &R::clone_directory).defaulted_by(&default_clone_directory));
}

}  // namespace quaverlin::settings

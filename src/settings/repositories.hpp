#pragma once
// The `repositories` section: the folder below which new clones are placed.

#include <string>

#include "records/record.hpp"

namespace quaverlin::settings {

// `.quaverlin/repos` in the user's home folder, computed afresh at each call;
// "~/.quaverlin/repos" (not expanded) when there is no home folder. It ignores
// QUAVERLIN_HOME on purpose: the clone folder is the user's, not the system's.
std::string default_clone_directory();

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

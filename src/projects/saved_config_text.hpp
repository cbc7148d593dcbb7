#pragma once
// The text every writer of the configuration branch commits for a project's
// configuration.

#include <string>

#include "project_config/project_config.hpp"

namespace quaverlin::projects {

// The document's text for `config`, its git section in the current form: an
// older single branch prefix, which is never written, is folded into the
// branch strategies first, so that saving never drops it.
std::string project_config_text_for_saving(const project_config::ProjectConfig& config);

}  // namespace quaverlin::projects

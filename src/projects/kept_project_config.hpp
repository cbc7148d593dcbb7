#pragma once
// A project's configuration as last read, kept per project folder while what
// it was read from stays as it was: the working folder's document by its
// stamps, else the configuration branch of the repository found there by the
// branch's tip (and the stamps of the files that tip is read from). Starting
// or stopping an environment, listing sessions and resynchronising MCP servers
// all read it, and reading it from the branch opens the repository and
// decodes the document each time.
//
// A stamp is compared with ctime included (setting a file's time back shows),
// and a file that changed within the second before the read is not kept: a
// change within the same tick of the clock may not show in its stamp.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "error/app_error.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::projects {

using KeptProjectConfig = std::shared_ptr<const project_config::ProjectConfig>;

// How many projects' configurations are kept; the one kept longest ago
// gives way to a new one.
inline constexpr std::size_t kKeptProjectConfigs = 256;

// What `load_project_config` answers, shared with every caller while it
// holds (none: the project has no document). The same object is answered
// while nothing it was read from changed; so is the error of a working
// document that does not parse.
Result<KeptProjectConfig> read_kept_project_config(const std::filesystem::path& project_path);

// The same, with the default configuration when there is none (never none).
Result<KeptProjectConfig> read_kept_project_config_or_default(const std::filesystem::path& project_path);

// Fails when the configuration branch holds a document that does not decode
// (a teammate's mistake, a newer version's keys), which every reader takes
// for no document: nothing the program writes for itself may replace it
// with the defaults plus its own change. Origin's copy counts too when the
// local branch is missing or behind it (a write starts from it then).
Result<void> require_decodable_branch_config(const std::filesystem::path& project_path);

// Lets go of what is kept for the folder, after the program itself wrote its
// configuration.
void forget_kept_project_config(const std::filesystem::path& project_path);

// Whether an answer for the folder is kept and still holds, so that the next
// read gives it without reading anything again (a look for tests).
bool project_config_is_kept(const std::filesystem::path& project_path);

}  // namespace quaverlin::projects

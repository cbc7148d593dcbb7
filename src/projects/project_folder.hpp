#pragma once
// Where a project may live and what it may be called. A project's folder
// becomes a place clients may point git commands at, so it must be a git
// repository of its own, and never a folder that holds the user's whole
// home (or the whole disk).

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::projects {

// The resolved form of `path` (links and ".." resolved) when it may be a
// project's folder: an absolute path to an existing folder that is a git
// repository itself (a working folder with its ".git", or a bare
// repository), other than "/", the home folder or a folder above the home
// folder. Else the invalid operation that says why.
Result<std::filesystem::path> check_project_folder(std::string_view path);

// Whether an already resolved folder is one that can hold a project: not
// "/", not the home folder, not a folder above it.
[[nodiscard]] bool may_be_project_folder(const std::filesystem::path& resolved);

// A project's name: not blank, without control characters (no NUL, no line
// breaks), which would break the lists and files it is written to.
Result<void> check_project_name(std::string_view name);

}  // namespace quaverlin::projects

#pragma once
// Reference writes that follow a read of the reference: they succeed only
// when the reference still holds what was read, so a commit someone made in
// between is never overwritten.

#include <string>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// Moves the direct reference `name` from `expected` to `target`; the
// library's return code (GIT_EMODIFIED when it moved meanwhile).
int move_reference(git_repository* repo, const std::string& name, const git_oid& target, const git_oid& expected,
                   const char* log_message);

// Creates `name` at `target`; fails (GIT_EEXISTS) when it exists meanwhile.
int create_reference(git_repository* repo, const std::string& name, const git_oid& target, const char* log_message);

// Deletes the direct reference `name` only while it holds `expected`;
// GIT_EMODIFIED when it moved meanwhile, GIT_ENOTFOUND when it is gone.
int delete_reference(git_repository* repo, const std::string& name, const git_oid& expected);

}  // namespace quaverlin::environment

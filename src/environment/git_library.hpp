#pragma once
// The git library (libgit2) as the rest of the git operations see it: one
// start-up of the library per process, owning handles for its objects, and
// the one conversion of its errors into AppError.

#include <memory>
#include <string>
#include <string_view>

#include <git2.h>

#include "error/app_error.hpp"

namespace quaverlin::environment {

// The log target of the git operations.
inline constexpr std::string_view kGitLogTarget = "quaverlin_lib::environment::git";

// Starts the library once per process and points its TLS at the system's
// certificate authorities: SSL_CERT_FILE and SSL_CERT_DIR when set, else
// Debian's bundle. Every entry point that reaches the library calls it.
void ensure_git_library();

// True: the replacement of the library's configuration glob iterator is linked
// in (see config_glob_iterator.cpp).
bool config_glob_iterator_installed();

// Frees any object of the library; one overload per handle kind.
struct GitFree {
  void operator()(git_repository* p) const noexcept { git_repository_free(p); }
  void operator()(git_reference* p) const noexcept { git_reference_free(p); }
  void operator()(git_object* p) const noexcept { git_object_free(p); }
  void operator()(git_commit* p) const noexcept { git_commit_free(p); }
  void operator()(git_tree* p) const noexcept { git_tree_free(p); }
  void operator()(git_tree_entry* p) const noexcept { git_tree_entry_free(p); }
  void operator()(git_treebuilder* p) const noexcept { git_treebuilder_free(p); }
  void operator()(git_blob* p) const noexcept { git_blob_free(p); }
  void operator()(git_tag* p) const noexcept { git_tag_free(p); }
  void operator()(git_index* p) const noexcept { git_index_free(p); }
  void operator()(git_index_conflict_iterator* p) const noexcept { git_index_conflict_iterator_free(p); }
  void operator()(git_remote* p) const noexcept { git_remote_free(p); }
  void operator()(git_config* p) const noexcept { git_config_free(p); }
  void operator()(git_signature* p) const noexcept { git_signature_free(p); }
  void operator()(git_revwalk* p) const noexcept { git_revwalk_free(p); }
  void operator()(git_status_list* p) const noexcept { git_status_list_free(p); }
  void operator()(git_diff* p) const noexcept { git_diff_free(p); }
  void operator()(git_patch* p) const noexcept { git_patch_free(p); }
  void operator()(git_branch_iterator* p) const noexcept { git_branch_iterator_free(p); }
  void operator()(git_reference_iterator* p) const noexcept { git_reference_iterator_free(p); }
  void operator()(git_annotated_commit* p) const noexcept { git_annotated_commit_free(p); }
  void operator()(git_worktree* p) const noexcept { git_worktree_free(p); }
  void operator()(git_odb* p) const noexcept { git_odb_free(p); }
};

template <class T>
using GitPtr = std::unique_ptr<T, GitFree>;

// An open repository, owned by the caller and used by one thread at a time.
using Repository = GitPtr<git_repository>;

// Takes the library's last error (thread-local) after a call returned `rc`.
// The one conversion of a library error into AppError: kind git2, carrying the
// library's message, class and code.
AppError git2_error(int rc);

// The same error as text for embedding in a message of our own: the library's
// message, then "; class=… (n)" unless the class is none and "; code=… (n)"
// unless the code is the generic error.
std::string git2_error_text(int rc);

// A git-kind error naming the failed step: "<step>: <library error text>".
AppError git_step_error(std::string_view step, int rc);

// Object ids as the system shows them: 40 lowercase hexadecimal characters.
std::string oid_hex(const git_oid& oid);
// The first 7 characters of `oid_hex`.
std::string short_oid_hex(const git_oid& oid);
// A submodule's entry as git shows it in a diff: "Subproject commit <hex>\n".
std::string gitlink_text(const git_oid& oid);

// Text of a library string that may be null.
inline std::string_view git_text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace quaverlin::environment

#pragma once
// Names of new session branches: rendered from a strategy's prefix template
// and the session's naming inputs, unique among the branches the repository
// and the project's sessions already use.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "environment/branch_strategies.hpp"

namespace quaverlin::environment {

// ASCII letters and digits kept (with their case); every run of other
// characters one '-'; no '-' at either end. "Fix: Login page!" → "Fix-Login-page".
std::string slugify_branch_segment(std::string_view text);

// An adjective and a noun drawn at random, joined by '-' ("amber-anchor").
std::string random_branch_words();

// For "quaverlin/deleted/<stamp>/<branch>", the branch it stood for.
std::optional<std::string> original_branch_from_deleted_ref(std::string_view name);

// Adds a session's branch name to the set of reserved names: blank names are
// ignored and a deleted-branch name reserves the branch it stood for.
void add_session_branch_name(std::set<std::string>& names, std::string_view branch);

// git keeps a branch as a file per '/'-separated part, which the file
// system allows 255 bytes: a slug made of a title is cut to this many bytes
// (at a '-' where it can), and every part of a name to the second bound, which
// leaves room for a uniqueness suffix.
inline constexpr std::size_t kMaxBranchSlugBytes = 64;
inline constexpr std::size_t kMaxBranchPartBytes = 200;

// The strategy's prefix (else "<key>/") followed by "{issue_or_slug}", with
// the placeholders {issue_key}, {issue_or_slug}, {slug}, {source_branch},
// {pr_head_branch} and {version} filled, every '/'-separated part slugified
// (the title's slug and each part cut to the bounds above);
// then "-2" … "-999" (else a random hexadecimal suffix) until it is taken by
// no local branch, no remote-tracking branch (without its remote's name) and
// no reserved name. Never fails: an unreadable repository only takes fewer
// names.
std::string render_branch_name(const std::filesystem::path& repo_path, const std::string& key,
                               const std::optional<std::string>& branch_prefix, const BranchNameContext& context,
                               const std::set<std::string>& reserved);

}  // namespace quaverlin::environment

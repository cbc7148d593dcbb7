#pragma once
// Tags: walking them for the history viewer, and creating and pushing one.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "environment/repo_refs.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Commit id → the labels shown beside it.
using RefLabels = std::unordered_map<std::string, std::vector<std::string>>;

// Calls `visit` with each tag's full reference name and object id, in the
// library's order.
void for_each_tag(git_repository* repo, const std::function<void(std::string_view, const git_oid&)>& visit);

// Adds "tag: <name>" to the labels of the commit the tag stands for (the
// peeled commit, else the tag's own target).
void collect_tag_decoration(git_repository* repo, std::string_view ref_name, const git_oid& id, RefLabels& labels);

// Appends the tag as a RefInfo of type tag.
void collect_tag_ref(git_repository* repo, std::string_view ref_name, const git_oid& id, std::vector<RefInfo>& refs);

// Fails, saying what git takes, when `refs/tags/<tag_name>` is no valid
// reference name.
Result<void> check_tag_name(const std::string& tag_name);

// Fails, before anything of a release is written or pushed, when
// check_tag_name does or when a tag of the name marks a commit other than
// `commit` (any commit, when none is given: the release commit is still to
// be made).
Result<void> check_release_tag(git_repository* repo, const std::string& tag_name,
                               const std::optional<git_oid>& commit);

// Creates the annotated tag `tag_name` on `branch`'s tip (read in the
// branch's turn; else HEAD's commit) with the identity commits get, never replacing a tag (one of
// the name on that same commit, left by a failed push, is pushed as it is),
// then pushes it to origin with the account the lookup has for origin's
// host. Without one the push is tried as it is; when origin refuses it: "No
// saved account is available, so the tag could not be pushed to the remote"
// (the tag stays). A tag the remote refuses is reported.
Result<void> create_and_push_tag(const std::string& repo_path, const std::string& tag_name, const std::string& message,
                                 const std::optional<std::string>& branch, const ForgeTokenLookup& tokens,
                                 std::stop_token stop = {});

}  // namespace quaverlin::environment
